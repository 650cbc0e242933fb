/*
 * Runs xdotool twice, one after the other: a search turns the process id and name pattern into a
 * window id, then a geometry query on that id prints KEY=value lines that become the QRect. Each
 * wait blocks the caller for at most 3 seconds.
 */
#pragma once

#include <QProcess>
#include <QRect>
#include <QString>
#include <QStringList>

#include <optional>

// The frame of the process's first visible window whose name matches, as xdotool sees it.
inline std::optional<QRect> visibleWindowFrame(qint64 pid, const QString& namePattern,
                                               QString* windowId = nullptr) {
    QProcess search;
    search.start(QStringLiteral("xdotool"),
                 {"search", "--all", "--onlyvisible", "--pid", QString::number(pid), "--name", namePattern});
    search.waitForFinished(3000);
    // value(0) of an empty list is an empty string, so no match and an xdotool that could not
    // start both end in nullopt below.
    const QString window =
        QString::fromUtf8(search.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts).value(0);
    if (window.isEmpty())
        return std::nullopt;
    QProcess geometry;
    geometry.start(QStringLiteral("xdotool"), {"getwindowgeometry", "--shell", window});
    geometry.waitForFinished(3000);
    int x = 0, y = 0, w = 0, h = 0;
    for (const QString& line : QString::fromUtf8(geometry.readAllStandardOutput()).split('\n')) {
        // A line such as WIDTH=800 gives 800.
        const int value = line.section('=', 1).toInt();
        if (line.startsWith("X="))
            x = value;
        else if (line.startsWith("Y="))
            y = value;
        else if (line.startsWith("WIDTH="))
            w = value;
        else if (line.startsWith("HEIGHT="))
            h = value;
    }
    if (windowId)
        *windowId = window;
    return QRect(x, y, w, h);
}
