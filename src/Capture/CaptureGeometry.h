#pragma once

#include <QImage>
#include <QPointer>
#include <QRectF>
#include <QScreen>

// Where a capture lies: a screen, and the captured area in global coordinates (Qt's, logical
// pixels, y down).
struct CaptureGeometry {
    QPointer<QScreen> screen;
    QRectF globalRect;
    // The frozen image of the whole screen. Without a compositor a translucent window shows
    // black, so the stage draws its dimmed surroundings over this image instead.
    QImage screenImage;
};
