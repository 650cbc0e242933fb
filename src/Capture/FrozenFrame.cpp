/*
 * Maps global logical coordinates to pixels of a stored screen image. pixelColor() and crop()
 * first test against the frame, then against the image, because scaling and rounding happen in
 * between. Both use scales derived from the two sizes, so a fractional factor works too.
 */
#include "Capture/FrozenFrame.h"

#include <algorithm>
#include <cmath>

// A null screen leaves an empty frame, for which pixelColor() and crop() give none everywhere.
FrozenFrame::FrozenFrame(QScreen* screen, QImage image)
    : FrozenFrame(screen, screen ? QRectF(screen->geometry()) : QRectF(), std::move(image)) {}

FrozenFrame::FrozenFrame(QScreen* screen, QRectF frame, QImage image)
    : screen(screen), frame(frame), image(std::move(image)) {}

// The floor of 1 keeps an empty frame from dividing by zero.
double FrozenFrame::scaleX() const { return image.width() / std::max<qreal>(1, frame.width()); }

double FrozenFrame::scaleY() const { return image.height() / std::max<qreal>(1, frame.height()); }

std::optional<PixelColor> FrozenFrame::pixelColor(QPointF global) const {
    const qreal lx = global.x() - frame.x();
    const qreal ly = global.y() - frame.y();
    if (lx < 0 || lx >= frame.width() || ly < 0 || ly >= frame.height())
        return std::nullopt;
    const double column = std::floor(lx * scaleX());
    const double row = std::floor(ly * scaleY());
    // A null image has scale 0 and gives column 0, which this check turns away.
    if (column < 0 || column >= image.width() || row < 0 || row >= image.height())
        return std::nullopt;
    return PixelColor::read(image.copy(int(column), int(row), 1, 1));
}

QRect FrozenFrame::pixelRect(const QRectF& global) const {
    const QRectF r = global.translated(-frame.topLeft());
    const auto x = qint64(std::floor(r.x() * scaleX()));
    const auto y = qint64(std::floor(r.y() * scaleY()));
    // std::llround: halves away from zero.
    const qint64 width = std::max<qint64>(1, std::llround(r.width() * scaleX()));
    const qint64 height = std::max<qint64>(1, std::llround(r.height() * scaleY()));
    return QRect(int(x), int(y), int(width), int(height));
}

std::optional<QImage> FrozenFrame::crop(const QRectF& global) const {
    // Normalizing lets a rectangle dragged up or to the left, with negative sizes, be cropped like
    // any other.
    const QRectF onScreen = global.normalized().intersected(frame);
    if (onScreen.width() < 1 || onScreen.height() < 1)
        return std::nullopt;
    const QRect pixels = pixelRect(onScreen).intersected(image.rect());
    if (pixels.width() < 1 || pixels.height() < 1)
        return std::nullopt;
    QImage cropped = image.copy(pixels);
    if (cropped.isNull())
        return std::nullopt;
    return cropped;
}
