#pragma once

#include <QString>

#include <cstdint>
#include <optional>

class WindowSystem;

// An application that was in front: its process, the window that was active and its identity.
struct RunningApplication {
    qint64 pid = 0;
    std::uint32_t window = 0;
    // Desktop-file id; none when the window carries no identity.
    std::optional<QString> bundleIdentifier;
    // Kernel start time of pid when it was seen; guards against a reused pid.
    std::optional<quint64> startTime;

    bool isTerminated() const;
};

// Remembers the application other than Larkspan that was activated last. Main thread only.
class ForegroundTracker {
public:
    static ForegroundTracker& shared();

    ForegroundTracker(WindowSystem& windows, std::optional<QString> ownBundleID, qint64 ownPID);
    ForegroundTracker(const ForegroundTracker&) = delete;
    ForegroundTracker& operator=(const ForegroundTracker&) = delete;

    // Installs the activation observer once.
    void start();

    // The application to paste into: the front one unless it is Larkspan, else externalApp().
    std::optional<RunningApplication> pasteTarget() const;
    // The pid to re-activate; 0 when none is known. Does not test for termination.
    qint64 restoreTargetPID() const;
    // The last activated other application while it still runs.
    std::optional<RunningApplication> externalApp() const;

    // The front application (the owner of the active window), if any.
    std::optional<RunningApplication> frontmostApplication() const;
    // Activates an application by pid: its remembered window, else its topmost window.
    bool activate(qint64 pid) const;

    bool isOwn(const std::optional<QString>& bundleIdentifier) const;
    qint64 lastExternalPID() const { return m_lastExternal.pid; }

private:
    std::optional<RunningApplication> application(std::uint32_t window) const;
    void activated(std::uint32_t window);

    WindowSystem& m_windows;
    const std::optional<QString> m_ownBundleID;
    const qint64 m_ownPID;
    bool m_started = false;
    RunningApplication m_lastExternal;
};
