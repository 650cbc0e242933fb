/*
 * Looks points up in a fixed layout of four screens and expects the index of the first frame that
 * holds them, or no value. A frame includes its left and top edges and excludes its right and
 * bottom ones, so neighbouring screens never both claim a border.
 */
#include "Shared/ScreenChoice.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

// Side by side, a third screen stacked below the first, a smaller fourth one to the right of
// the second and 140 lower.
const QList<QRectF> layout{QRectF(0, 0, 1920, 1080), QRectF(1920, 0, 1920, 1080), QRectF(0, 1080, 1920, 1080),
                           QRectF(3840, 140, 1280, 800)};

// The expected screen is an index into layout, empty where no frame holds the point.
struct PointCase {
    const char* name;
    QPointF point;
    std::optional<qsizetype> screen;
};

} // namespace

TEST(ScreenChoiceTest, APointOnTheBorderBelongsToTheScreenThatStartsThere) {
    // At (1920, 300) the first frame has ended and the second begins, giving 1. At (4000, 940) the
    // offset screen has ended, as 140 + 800 = 940.
    const PointCase cases[] = {
        {"origin", {0, 0}, 0},
        {"last pixel of the first screen", {1919, 1079}, 0},
        {"fraction before the right edge", {1919.999, 500}, 0},
        {"right edge of the first screen", {1920, 0}, 1},
        {"a region dragged from the second screen's left edge", {1920, 300}, 1},
        {"one past it", {1921, 300}, 1},
        {"bottom edge of the first screen", {0, 1080}, 2},
        {"bottom edge of the second screen, over nothing", {1920, 1080}, std::nullopt},
        {"right edge of the second screen, above the offset one", {3840, 0}, std::nullopt},
        {"top-left corner of the offset screen", {3840, 140}, 3},
        {"bottom edge of the offset screen", {4000, 940}, std::nullopt},
        {"left of everything", {-1, 10}, std::nullopt},
    };
    for (const PointCase& c : cases)
        EXPECT_EQ(ScreenChoice::firstHolding(layout, c.point), c.screen) << c.name;
}

TEST(ScreenChoiceTest, OverlappingFramesGoToTheFirstInOrder) {
    // The point lies in both frames, so list order decides.
    const QList<QRectF> mirrored{QRectF(0, 0, 1920, 1080), QRectF(0, 0, 1280, 800)};
    EXPECT_EQ(ScreenChoice::firstHolding(mirrored, QPointF(100, 100)), 0);
    EXPECT_EQ(ScreenChoice::firstHolding({}, QPointF(100, 100)), std::nullopt);
}

TEST(ScreenChoiceTest, AnEmptyFrameHoldsNothing) {
    // With no width, no x satisfies 10 <= x < 10.
    EXPECT_FALSE(ScreenChoice::holds(QRectF(10, 10, 0, 0), QPointF(10, 10)));
    EXPECT_TRUE(ScreenChoice::holds(QRectF(10, 10, 1, 1), QPointF(10, 10)));
    EXPECT_FALSE(ScreenChoice::holds(QRectF(10, 10, 1, 1), QPointF(11, 10)));
}
