/*
 * Finds the screen for a point by testing frames in list order; every lookup here ends in holds()
 * or the main screen as fallback.
 */
#include "Shared/ScreenChoice.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>

namespace ScreenChoice {

// A frame from x 0 with width 1920 holds 1919.5 but not 1920, and an empty frame holds nothing.
bool holds(const QRectF& frame, QPointF point) {
    return point.x() >= frame.left() && point.x() < frame.left() + frame.width() &&
           point.y() >= frame.top() && point.y() < frame.top() + frame.height();
}

std::optional<qsizetype> firstHolding(const QList<QRectF>& frames, QPointF point) {
    for (qsizetype i = 0; i < frames.size(); ++i) {
        if (holds(frames[i], point))
            return i;
    }
    return std::nullopt;
}

QScreen* screenAt(const QList<QScreen*>& screens, QPointF point) {
    // Null entries are skipped, so a list may contain them.
    for (QScreen* screen : screens) {
        if (screen && holds(QRectF(screen->geometry()), point))
            return screen;
    }
    return nullptr;
}

QScreen* screenAtOrMain(QPointF point) {
    if (QScreen* screen = screenAt(QGuiApplication::screens(), point))
        return screen;
    return QGuiApplication::primaryScreen();
}

QScreen* screenUnderPointer() {
    return screenAtOrMain(QPointF(QCursor::pos()));
}

} // namespace ScreenChoice
