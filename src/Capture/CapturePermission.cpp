/*
 * Checks whether screen capture is allowed, polls until it is, and restarts the program through a
 * detached shell. The old process passes its process number and start time to the new one as an
 * argument; there waitForPredecessor() reads it with predecessor() and waits for the old process
 * to end. Writer and reader share one prefix, and the format after it has to change on both sides
 * together.
 */
#include "Capture/CapturePermission.h"

#include "Capture/PermissionPoll.h"
#include "Platform/Bundle.h"
#include "Platform/Displays.h"
#include "Platform/Log.h"
#include "Platform/WindowSystem.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>
#include <QTimer>

namespace {

const QString kRelaunchAfter = QStringLiteral("--relaunch-after=");

PermissionPoll& sharedPoll() {
    // Built on first use, when the application object must already exist, since its instance is
    // passed in.
    static auto* poll = new PermissionPoll(
        {[] { return CapturePermission::isGranted(); }, [] { return std::chrono::steady_clock::now(); },
         [](int ms, QObject* context, std::function<void()> call) { QTimer::singleShot(ms, context, std::move(call)); }},
        QCoreApplication::instance());
    return *poll;
}

} // namespace

bool CapturePermission::isGranted() { return Displays::isCaptureAllowed(); }

void CapturePermission::openSystemSettings() {}

void CapturePermission::pollUntilGranted(std::chrono::milliseconds timeout, std::function<void()> onGranted) {
    sharedPoll().pollUntilGranted(timeout, std::move(onGranted));
}

void CapturePermission::stopPolling() { sharedPoll().stopPolling(); }

// The "sh" argument fills $0, so the executable becomes $1 and the identity $2: process 4321 with
// start time 98765 gives "--relaunch-after=4321:98765".
CapturePermission::Command CapturePermission::relaunchCommand(const QString& executable, qint64 pid,
                                                              quint64 startTime) {
    // $1 and $2 are data: quoted, and never pasted into the text.
    return {QStringLiteral("/bin/sh"),
            {QStringLiteral("-c"), QStringLiteral("sleep 0.8; exec \"$1\" \"$2\""), QStringLiteral("sh"), executable,
             kRelaunchAfter + QString::number(pid) + u':' + QString::number(startTime)}};
}

void CapturePermission::relaunch() {
    const qint64 pid = QCoreApplication::applicationPid();
    // A start time that cannot be read becomes 0, which waitForPredecessor() treats as not known,
    // leaving only the process number to compare.
    relaunch(relaunchCommand(Bundle::executablePath(), pid, ProcessInfo::startTime(pid).value_or(0)));
}

void CapturePermission::relaunch(const Command& command) {
    stopPolling();
    // Runs from the event loop after the caller has returned, so the command is captured by copy.
    QTimer::singleShot(0, QCoreApplication::instance(), [command] {
        QProcess shell;
        shell.setProgram(command.program);
        shell.setArguments(command.arguments);
        if (!shell.startDetached()) {
            Log::write(QStringLiteral("[Larkspan] 重启失败：") + shell.errorString());
            return;
        }
        // The new process waits for this one to end: nothing may hold the quit up.
        QCoreApplication::exit(0);
    });
}

std::optional<CapturePermission::Predecessor> CapturePermission::predecessor(const QStringList& arguments) {
    // The first argument with the prefix decides: a malformed one ends the search instead of
    // moving on to the next.
    for (const QString& argument : arguments) {
        if (!argument.startsWith(kRelaunchAfter))
            continue;
        const QStringList parts = argument.mid(kRelaunchAfter.size()).split(u':');
        if (parts.size() != 2)
            return std::nullopt;
        bool pidOk = false, startOk = false;
        const qint64 pid = parts[0].toLongLong(&pidOk);
        const quint64 start = parts[1].toULongLong(&startOk);
        if (!pidOk || !startOk || pid <= 0)
            return std::nullopt;
        return Predecessor{pid, start};
    }
    return std::nullopt;
}

bool CapturePermission::waitForPredecessor(const QStringList& arguments, std::chrono::milliseconds limit) {
    const auto previous = predecessor(arguments);
    if (!previous)
        return true;
    // The start time tells the predecessor from a later process that got its number.
    const std::optional<quint64> start = previous->startTime ? std::optional(previous->startTime) : std::nullopt;
    QElapsedTimer waited;
    waited.start();
    while (ProcessInfo::isAlive(previous->pid, start)) {
        // Checked after the process, so even a limit of 0 looks once; the 50 ms sleeps can overrun
        // the limit a little.
        if (waited.elapsed() >= limit.count())
            return false;
        QThread::msleep(50);
    }
    return true;
}
