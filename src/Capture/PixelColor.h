#pragma once

#include "Shared/ColorFormat.h"

#include <QImage>
#include <QString>

#include <optional>

// The colour of one frozen pixel: 8-bit sRGB components, alpha not kept.
struct PixelColor {
    int red = 0;
    int green = 0;
    int blue = 0;

    // The first pixel of the image, converted to sRGB when the image says it is in another
    // colour space and premultiplied like a draw onto a cleared RGBA pixel. None for a null image.
    static std::optional<PixelColor> read(const QImage& image);

    // "#FF0080".
    QString hexText() const;
    // "rgb(255, 0, 128)".
    QString rgbText() const;
    // rgbText() for rgb, hexText() otherwise.
    QString text(ColorFormat format) const;

    friend bool operator==(const PixelColor&, const PixelColor&) = default;
};
