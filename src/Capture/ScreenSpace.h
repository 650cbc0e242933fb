#pragma once

#include <QList>
#include <QPointF>
#include <QRect>
#include <QRectF>

// Where the root window's pixels lie in Qt's global coordinates. Each screen keeps its native
// top-left corner and divides its size by its scale, as Qt lays out screens; a native point or
// rectangle is mapped by the screen it lies on.
class ScreenSpace {
public:
    struct Screen {
        QRect native;
        QRectF global;
    };

    ScreenSpace() = default;
    explicit ScreenSpace(QList<Screen> screens) : m_screens(std::move(screens)) {}

    // The screens of the application now.
    static ScreenSpace current();

    QPointF toGlobal(QPointF native) const;
    // By the screen that holds the largest part of it (the first screen when none does).
    QRectF toGlobal(const QRect& native) const;
    QPoint toNative(QPointF global) const;

private:
    const Screen* screenOfNative(const QRect& native) const;

    QList<Screen> m_screens;
};
