/*
 * Turns a snapshot of the desktop's windows into the targets a user can pick, and finds the one
 * under a point. The filter keeps the order of the snapshot, and the hit test relies on it: the
 * first match wins, so a window in front hides those behind it.
 */
#include "Capture/WindowIndex.h"

#include "Platform/DesktopEntries.h"

#include <QCoreApplication>

namespace {

constexpr std::uint32_t allDesktops = 0xFFFFFFFF;
constexpr double minimumSide = 40;

// Missing information counts as a match, so a window is not lost where the desktop is not
// reported. With desktop 1 current, a window on 2 is dropped and one on all desktops stays.
bool isOnCurrentDesktop(const WindowList::Entry& entry, std::optional<std::uint32_t> current) {
    if (!current || !entry.desktop)
        return true;
    return *entry.desktop == *current || *entry.desktop == allDesktops;
}

} // namespace

QList<WindowTarget> WindowIndex::onScreen() {
    const auto snapshot = WindowList::shared().read();
    if (!snapshot)
        return {};
    return targets(*snapshot, QCoreApplication::applicationPid(), ScreenSpace::current(),
                   [](const QString& id) { return DesktopEntries::applicationName(id); });
}

QList<WindowTarget> WindowIndex::targets(const WindowList::Snapshot& snapshot, qint64 ownPid,
                                         const ScreenSpace& space,
                                         const std::function<QString(const QString&)>& applicationName) {
    QList<WindowTarget> result;
    for (const WindowList::Entry& entry : snapshot.windows) {
        if (entry.type == WindowList::Type::other || entry.hidden)
            continue;
        if (!isOnCurrentDesktop(entry, snapshot.currentDesktop))
            continue;
        if (entry.pid <= 0 || entry.pid == ownPid || entry.window == 0)
            continue;
        // Normalised before the size test, so the width and height compared are not negative
        // whichever way the conversion runs. A side of exactly 40 passes.
        const QRectF rect = space.toGlobal(entry.frame).normalized();
        if (rect.width() < minimumSide || rect.height() < minimumSide)
            continue;
        WindowTarget target;
        target.id = entry.window;
        target.owner = entry.applicationId ? applicationName(*entry.applicationId) : QString();
        target.title = entry.title;
        target.appKitRect = rect;
        target.pid = entry.pid;
        result.append(std::move(target));
    }
    return result;
}

std::optional<WindowTarget> WindowIndex::hit(QPointF point, const QList<WindowTarget>& targets) {
    for (const WindowTarget& target : targets) {
        const QRectF& r = target.appKitRect;
        // Half-open on purpose: of two windows meeting at x = 500, only the right one holds that
        // point.
        if (point.x() >= r.left() && point.x() < r.left() + r.width() && point.y() >= r.top() &&
            point.y() < r.top() + r.height())
            return target;
    }
    return std::nullopt;
}
