#pragma once

#include "Capture/ScreenSpace.h"
#include "Capture/WindowTarget.h"
#include "Platform/WindowList.h"

#include <QList>
#include <QPointF>
#include <QString>

#include <functional>
#include <optional>

// The windows of other applications now on screen, read once per overlay, and which of them
// lies under a point.
class WindowIndex {
public:
    WindowIndex() = delete;

    // Front to back; empty when the list cannot be read.
    static QList<WindowTarget> onScreen();
    // The first target whose rectangle holds the point (minimum edges in, maximum edges out).
    static std::optional<WindowTarget> hit(QPointF point, const QList<WindowTarget>& targets);

    // The targets of a window list: normal and dialog windows that are shown on the current
    // desktop, belong to a known process other than ownPid and are at least 40 × 40.
    static QList<WindowTarget> targets(const WindowList::Snapshot& snapshot, qint64 ownPid,
                                       const ScreenSpace& space,
                                       const std::function<QString(const QString&)>& applicationName);
};
