/*
 * Converts between native pixels and Qt's global coordinates, screen by screen, as each screen can
 * have its own scale. Both directions keep the screen's top-left corner fixed and scale only the
 * offset from it. current() takes a snapshot, so a changed screen arrangement needs a new one.
 */
#include "Capture/ScreenSpace.h"

#include "Shared/ScreenChoice.h"

#include <QGuiApplication>
#include <QScreen>

#include <cmath>

namespace {

// 3840 native over 1920 global gives 2. A screen without width counts as 1, which avoids a
// division by zero.
double scaleOf(const ScreenSpace::Screen& screen) {
    return screen.global.width() > 0 ? screen.native.width() / screen.global.width() : 1.0;
}

} // namespace

ScreenSpace ScreenSpace::current() {
    QList<Screen> screens;
    for (QScreen* screen : QGuiApplication::screens()) {
        const QRect global = screen->geometry();
        const double scale = screen->devicePixelRatio();
        // Only the size is scaled, not the origin: 1920 × 1080 at (1920, 0) with ratio 2 becomes
        // 3840 × 2160 at (1920, 0).
        screens.append({QRect(global.topLeft(), QSize(int(std::lround(global.width() * scale)),
                                                      int(std::lround(global.height() * scale)))),
                        QRectF(global)});
    }
    return ScreenSpace(std::move(screens));
}

const ScreenSpace::Screen* ScreenSpace::screenOfNative(const QRect& native) const {
    const Screen* best = nullptr;
    qint64 bestArea = 0;
    for (const Screen& screen : m_screens) {
        const QRect shared = screen.native.intersected(native);
        const qint64 area = shared.isEmpty() ? 0 : qint64(shared.width()) * shared.height();
        // Strictly greater, so of two equal overlaps the earlier screen wins.
        if (area > bestArea) {
            best = &screen;
            bestArea = area;
        }
    }
    // Reached when nothing overlaps, as with an empty rectangle, whose corner then decides.
    // Failing that the first screen is used; null comes back only when there are no screens.
    if (!best) {
        for (const Screen& screen : m_screens) {
            if (screen.native.contains(native.topLeft()))
                return &screen;
        }
    }
    return best ? best : (m_screens.isEmpty() ? nullptr : &m_screens.front());
}

QPointF ScreenSpace::toGlobal(QPointF native) const {
    const Screen* screen = screenOfNative(QRect(QPoint(int(std::floor(native.x())), int(std::floor(native.y()))), QSize(1, 1)));
    if (!screen)
        return native;
    const double scale = scaleOf(*screen);
    return screen->global.topLeft() + (native - QPointF(screen->native.topLeft())) / scale;
}

QRectF ScreenSpace::toGlobal(const QRect& native) const {
    const Screen* screen = screenOfNative(native);
    if (!screen)
        return QRectF(native);
    const double scale = scaleOf(*screen);
    // For a screen at (1920, 0) with scale 2, native (2020, 50) has the offset (100, 50) and
    // becomes (1970, 25).
    const QPointF origin = screen->global.topLeft() + QPointF(native.topLeft() - screen->native.topLeft()) / scale;
    return QRectF(origin, QSizeF(native.size()) / scale);
}

QPoint ScreenSpace::toNative(QPointF global) const {
    for (const Screen& screen : m_screens) {
        if (ScreenChoice::holds(screen.global, global)) {
            const QPointF native = QPointF(screen.native.topLeft()) + (global - screen.global.topLeft()) * scaleOf(screen);
            return QPoint(int(std::floor(native.x())), int(std::floor(native.y())));
        }
    }
    // A point on no screen is taken at scale 1; floor() puts -0.5 in pixel -1, where a plain cast
    // would give 0.
    return QPoint(int(std::floor(global.x())), int(std::floor(global.y())));
}
