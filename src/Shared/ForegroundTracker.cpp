/*
 * Remembers the last application other than this one that had the active window, and picks from it
 * where to paste and what to bring back to the front. After start(), window changes reach
 * activated(), which updates m_lastExternal. The queries look at the current active window first
 * where that matters and fall back to that record. Before start() nothing fills the record.
 */
#include "Shared/ForegroundTracker.h"

#include "Platform/Bundle.h"
#include "Platform/WindowSystem.h"

#include <QCoreApplication>

bool RunningApplication::isTerminated() const {
    // Without a pid nothing tells that it ended; its window is what was seen.
    if (pid <= 0)
        return false;
    // The system can give a freed pid to a new process, so the start time is checked along with
    // it.
    return !ProcessInfo::isAlive(pid, startTime);
}

ForegroundTracker& ForegroundTracker::shared() {
    // Allocated once and not deleted, so the handler that start() installs, which captures this,
    // stays valid until the process ends.
    static ForegroundTracker* instance = [] {
        const QString id = Bundle::identifier();
        return new ForegroundTracker(WindowSystem::shared(),
                                     id.isEmpty() ? std::nullopt : std::optional<QString>(id),
                                     QCoreApplication::applicationPid());
    }();
    return *instance;
}

ForegroundTracker::ForegroundTracker(WindowSystem& windows, std::optional<QString> ownBundleID, qint64 ownPID)
    : m_windows(windows), m_ownBundleID(std::move(ownBundleID)), m_ownPID(ownPID) {}

void ForegroundTracker::start() {
    if (m_started)
        return;
    m_started = true;
    // The handler is in place before watching begins, so that no early change is missed; a second
    // start() does nothing.
    m_windows.onActiveWindowChanged = [this](std::uint32_t window) { activated(window); };
    m_windows.startWatching();
}

bool ForegroundTracker::isOwn(const std::optional<QString>& bundleIdentifier) const {
    return bundleIdentifier == m_ownBundleID;
}

std::optional<RunningApplication> ForegroundTracker::application(std::uint32_t window) const {
    const auto owner = m_windows.owner(window);
    if (!owner)
        return std::nullopt;
    return RunningApplication{owner->pid, owner->window, owner->applicationId,
                              ProcessInfo::startTime(owner->pid)};
}

void ForegroundTracker::activated(std::uint32_t window) {
    if (window == 0)
        return;
    const auto app = application(window);
    // Skipping our own windows keeps the earlier record: going from an editor to Larkspan leaves
    // the editor as the last external application.
    if (!app || app->pid == m_ownPID || isOwn(app->bundleIdentifier))
        return;
    m_lastExternal = *app;
}

std::optional<RunningApplication> ForegroundTracker::frontmostApplication() const {
    const auto window = m_windows.activeWindow();
    if (!window)
        return std::nullopt;
    return application(*window);
}

std::optional<RunningApplication> ForegroundTracker::externalApp() const {
    if (m_lastExternal.pid == 0)
        return std::nullopt;
    if (m_lastExternal.isTerminated() || isOwn(m_lastExternal.bundleIdentifier))
        return std::nullopt;
    // Only the copy gets a new window; the record stays as seen at activation. A window of 0 means
    // that none was found for the process.
    RunningApplication app = m_lastExternal;
    // The window seen at activation may have closed while the application goes on.
    if (!m_windows.owner(app.window))
        app.window = m_windows.windowOfProcess(app.pid).value_or(0);
    return app;
}

std::optional<RunningApplication> ForegroundTracker::pasteTarget() const {
    const auto front = frontmostApplication();
    // Larkspan's own process never is a target, whatever its windows call themselves.
    if (front && !front->isTerminated() && front->pid != m_ownPID && !isOwn(front->bundleIdentifier))
        return front;
    // Reached when nothing is active, or when the front window is our own or its process has
    // ended.
    return externalApp();
}

qint64 ForegroundTracker::restoreTargetPID() const {
    const auto front = frontmostApplication();
    // With our own window in front, the recorded pid is the one to return to. It may be 0 or less,
    // which activate() refuses.
    if (!front || front->pid == m_ownPID || isOwn(front->bundleIdentifier))
        return m_lastExternal.pid;
    return front->pid;
}

bool ForegroundTracker::activate(qint64 pid) const {
    if (pid <= 0)
        return false;
    std::optional<std::uint32_t> window;
    // A process can have several windows, so the one last seen active is preferred while it still
    // exists.
    if (pid == m_lastExternal.pid && m_windows.owner(m_lastExternal.window))
        window = m_lastExternal.window;
    else
        window = m_windows.windowOfProcess(pid);
    return window && m_windows.activate(*window);
}
