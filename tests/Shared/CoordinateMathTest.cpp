/*
 * Checks the conversion of a size in points to whole pixels: each side is multiplied by the scale
 * and then rounded on its own.
 */
#include "Shared/CoordinateMath.h"

#include <gtest/gtest.h>

struct PixelSizeCase {
    QSizeF points;
    double scale;
    qint64 width;
    qint64 height;
};

class PixelSizeTest : public ::testing::TestWithParam<PixelSizeCase> {};

TEST_P(PixelSizeTest, RoundsEachSideHalvesAwayFromZero) {
    const auto& c = GetParam();
    EXPECT_EQ(CoordinateMath::pixelSize(c.points, c.scale), (CoordinateMath::PixelSize{c.width, c.height}));
}

// The halves tell rounding rules apart: 2.5 gives 3 and -2.5 gives -3, where rounding to even
// would give 2 and -2.
INSTANTIATE_TEST_SUITE_P(
    Sizes, PixelSizeTest,
    ::testing::Values(PixelSizeCase{{333.3, 100.25}, 2, 667, 201}, // 666.6 and 200.5
                      PixelSizeCase{{1920, 1080}, 1, 1920, 1080}, PixelSizeCase{{1920, 1080}, 2, 3840, 2160},
                      PixelSizeCase{{1.25, 2.5}, 1, 1, 3}, PixelSizeCase{{-1.25, -2.5}, 1, -1, -3},
                      PixelSizeCase{{1280, 720}, 1.5, 1920, 1080}, PixelSizeCase{{0, 0}, 2, 0, 0},
                      PixelSizeCase{{100.5, 0.4999}, 1, 101, 0}));
