#include "Shared/CoordinateMath.h"

#include <cmath>

CoordinateMath::PixelSize CoordinateMath::pixelSize(QSizeF pointSize, double scale) {
    // std::llround rounds halves away from zero (2.5 -> 3, -2.5 -> -3).
    return {std::llround(pointSize.width() * scale), std::llround(pointSize.height() * scale)};
}
