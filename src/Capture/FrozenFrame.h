#pragma once

#include "Capture/PixelColor.h"
#include "Platform/ScreenGrabber.h"

#include <QImage>
#include <QPointF>
#include <QPointer>
#include <QRect>
#include <QRectF>
#include <QScreen>

#include <memory>
#include <optional>

// One screen with the image of its display taken at the start of a screenshot. Everything
// picked on the overlay is read from here, never from the live screen. Coordinates are Qt's
// global ones (logical pixels, y down); the image's pixel (0, 0) is its top-left corner.
// The image and the frame need not differ by a whole factor: both scales come from the sizes.
struct FrozenFrame {
    QPointer<QScreen> screen;
    // The screen's geometry when it was frozen.
    QRectF frame;
    QImage image;
    // The image dimmed as the overlay rests, held by the X server as well; may be none.
    std::shared_ptr<ScreenGrabber::Backdrop> backdrop;

    FrozenFrame() = default;
    FrozenFrame(QScreen* screen, QImage image);
    FrozenFrame(QScreen* screen, QRectF frame, QImage image);

    // Image pixels per logical pixel, across and down.
    double scaleX() const;
    double scaleY() const;

    // The frozen colour under a global point; none off this screen.
    std::optional<PixelColor> pixelColor(QPointF global) const;
    // The image pixels of a global rectangle, not clipped to the image.
    QRect pixelRect(const QRectF& global) const;
    // The frozen pixels of a global rectangle, clipped to the screen; none when less than one
    // logical or image pixel remains. No resampling.
    std::optional<QImage> crop(const QRectF& global) const;
};
