#include "Capture/ScreenSpace.h"

#include <gtest/gtest.h>

namespace {

// A screen at scale 1 and, to its right, one at scale 2 of the same logical size.
const ScreenSpace mixed({{QRect(0, 0, 1920, 1080), QRectF(0, 0, 1920, 1080)},
                         {QRect(1920, 0, 3840, 2160), QRectF(1920, 0, 1920, 1080)}});

} // namespace

TEST(ScreenSpaceTest, APointOnTheBorderIsMappedByTheScreenThatStartsThere) {
    EXPECT_EQ(mixed.toNative(QPointF(1919, 100)), QPoint(1919, 100));
    EXPECT_EQ(mixed.toNative(QPointF(1920, 100)), QPoint(1920, 200));
    EXPECT_EQ(mixed.toNative(QPointF(1921, 100)), QPoint(1922, 200));
    // Back again from native pixels.
    EXPECT_EQ(mixed.toGlobal(QPointF(1920, 200)), QPointF(1920, 100));
}
