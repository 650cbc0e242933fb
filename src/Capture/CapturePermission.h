#pragma once

#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>

// The screen-recording permission and what hangs on it: polling until it is granted, and
// starting Larkspan again. On X11 the permission is the session itself: granted in an X11
// session, not under Wayland. Main thread only.
class CapturePermission {
public:
    CapturePermission() = delete;

    // The preflight: never asks the user anything.
    static bool isGranted();
    // There are no privacy settings to open on X11; the operation exists for its callers.
    static void openSystemSettings();
    // Calls onGranted once when the preflight says yes, checking at once and then every 0.6 s
    // until the timeout; replaces a running poll.
    static void pollUntilGranted(std::chrono::milliseconds timeout, std::function<void()> onGranted);
    static void stopPolling();
    // Stops the poll, starts a new Larkspan that waits for this one to end, and quits.
    // When the new process cannot be started: one log line, and Larkspan keeps running.
    static void relaunch();

    struct Command {
        QString program;
        QStringList arguments;
    };
    // "/bin/sh" with a fixed command text that waits 0.8 s and then becomes the executable.
    // The executable and the predecessor's identity are separate arguments, never part of the
    // command text, so no path is ever read by the shell.
    static Command relaunchCommand(const QString& executable, qint64 pid, quint64 startTime);
    // relaunch() with the command given: stops the poll, starts the command detached and quits.
    static void relaunch(const Command& command);

    // The process that relaunched this one, named by "--relaunch-after=PID:START".
    struct Predecessor {
        qint64 pid = 0;
        quint64 startTime = 0;
        friend bool operator==(const Predecessor&, const Predecessor&) = default;
    };
    static std::optional<Predecessor> predecessor(const QStringList& arguments);
    // Waits until the predecessor has ended (at most the limit), so that it no longer holds
    // the single-instance lock when this process looks. True when it has ended.
    static bool waitForPredecessor(const QStringList& arguments,
                                   std::chrono::milliseconds limit = std::chrono::seconds(10));
};
