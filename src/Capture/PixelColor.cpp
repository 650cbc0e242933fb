/*
 * Reads the first pixel of an image as sRGB components and formats them as text.
 */
#include "Capture/PixelColor.h"

#include <QColorSpace>

std::optional<PixelColor> PixelColor::read(const QImage& image) {
    if (image.isNull())
        return std::nullopt;
    // Copying one pixel first keeps the conversions below from running over the whole image.
    QImage pixel = image.copy(0, 0, 1, 1);
    if (pixel.isNull())
        return std::nullopt;
    const QColorSpace space = pixel.colorSpace();
    if (space.isValid() && space != QColorSpace(QColorSpace::SRgb))
        pixel.convertToColorSpace(QColorSpace(QColorSpace::SRgb));
    // Byte order red, green, blue, alpha, premultiplied: the draw of one pixel onto zeroes.
    pixel = pixel.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    // The components are premultiplied: a red of 255 at alpha 128 reads as 128.
    const uchar* bytes = pixel.constBits();
    return PixelColor{bytes[0], bytes[1], bytes[2]};
}

QString PixelColor::hexText() const {
    // Two digits each, padded with a zero: 255, 0, 128 gives "#ff0080", then upper case.
    return QStringLiteral("#%1%2%3")
        .arg(red, 2, 16, QLatin1Char('0'))
        .arg(green, 2, 16, QLatin1Char('0'))
        .arg(blue, 2, 16, QLatin1Char('0'))
        .toUpper();
}

QString PixelColor::rgbText() const {
    return QStringLiteral("rgb(%1, %2, %3)").arg(red).arg(green).arg(blue);
}

QString PixelColor::text(ColorFormat format) const {
    return format == ColorFormat::rgb ? rgbText() : hexText();
}
