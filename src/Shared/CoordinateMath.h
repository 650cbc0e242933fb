#pragma once

#include <QSizeF>

// The one rule for turning a size in logical pixels into device pixels.
class CoordinateMath {
public:
    CoordinateMath() = delete;

    struct PixelSize {
        qint64 width = 0;
        qint64 height = 0;
        friend bool operator==(const PixelSize&, const PixelSize&) = default;
    };

    // Each side times the scale, rounded to the nearest whole number, halves away from zero.
    // The inputs are sizes of real screens and windows: finite, and far from 64-bit limits.
    static PixelSize pixelSize(QSizeF pointSize, double scale);
};
