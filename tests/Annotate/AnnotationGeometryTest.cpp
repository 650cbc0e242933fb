/*
 * Pins down the arithmetic behind drawing and dragging annotations with values worked out by hand.
 * One group covers shapes: badge circles, arrow heads, rectangle insets and the mosaic grid. The
 * other covers interaction: fitting the image into a view, converting points between view and
 * image, constraining a drag and spacing brush points. The functions share no state, so each test
 * stands alone, and the fitted rectangle from imageRect is fed into the conversion and brush
 * checks.
 */
#include "Annotate/AnnotationGeometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace AnnotationGeometry;

namespace {

// Compares the axes separately with room for floating-point rounding only; the label tells apart
// calls that differ just in an angle.
void expectNear(QPointF actual, QPointF expected, const char* what = "") {
    EXPECT_NEAR(actual.x(), expected.x(), 1e-9) << what;
    EXPECT_NEAR(actual.y(), expected.y(), 1e-9) << what;
}

} // namespace

TEST(AnnotationGeometry, BadgeRadius) {
    // Both results fit the larger of 0.9 × font size and 3 × line width: 16.2 beats 9 here, and 33
    // beats 16.2 below.
    EXPECT_NEAR(badgeRadius(18, 3), 16.2, 1e-12);
    EXPECT_EQ(badgeRadius(18, 11), 33);
}

TEST(AnnotationGeometry, BadgeCentreKeepsTheCircleInside) {
    const QSizeF image(200, 100);
    expectNear(badgeCentre({0, 0}, 16.2, image), {16.2, 16.2});
    // The corner is pulled in by one radius on each axis: 200 - 16.2 = 183.8 and 100 - 16.2 =
    // 83.8.
    expectNear(badgeCentre({200, 100}, 16.2, image), {183.8, 83.8});
    expectNear(badgeCentre({50, 40}, 16.2, image), {50, 40});
}

TEST(AnnotationGeometry, BadgeOnImageSmallerThanItsDiameterIsCentredOnThatSide) {
    // Clamping into [r, W - r] would give a negative centre here.
    expectNear(badgeCentre({2, 90}, 16.2, QSizeF(20, 100)), {10, 83.8});
    // The diameter of 66 exceeds both sides, so both axes fall back to the middle. Above, 32.4
    // exceeds only the width of 20, and y is still clamped.
    expectNear(badgeCentre({2, 3}, 33, QSizeF(40, 30)), {20, 15});
}

TEST(AnnotationGeometry, ArrowHeadAndShaft) {
    const auto arrow = arrowShape({0, 0}, {100, 0}, 5);
    ASSERT_TRUE(arrow);
    // The head is 3.4 × 5 = 17 long and its half width is 0.44 × 17 = 7.48, which puts the base at
    // 100 - 17 = 83. The shaft ends 0.6 × 5 = 3 beyond the base, so it overlaps the head.
    EXPECT_DOUBLE_EQ(arrow->head, 17);
    EXPECT_DOUBLE_EQ(arrow->half, 7.48);
    expectNear(arrow->base, {83, 0});
    expectNear(arrow->shaftEnd, {86, 0});
    ASSERT_EQ(arrow->triangle.size(), 3);
    expectNear(arrow->triangle[0], {100, 0});
    expectNear(arrow->triangle[1], {83, 7.48});
    expectNear(arrow->triangle[2], {83, -7.48});

    // Diagonal, downwards in image space: (30, 40) has length 50, u = (0.6, 0.8).
    const auto diagonal = arrowShape({10, 10}, {40, 50}, 2);
    ASSERT_TRUE(diagonal);
    EXPECT_DOUBLE_EQ(diagonal->head, 10); // floor of 10 beats 3.4 x 2
    expectNear(diagonal->base, {34, 42});
    expectNear(diagonal->shaftEnd, {34 + 0.72, 42 + 0.96});
    // The corners lie 0.44 × 10 = 4.4 from the base along the normal (-0.8, 0.6); the tip comes
    // first in the triangle.
    expectNear(diagonal->triangle[1], {34 - 0.8 * 4.4, 42 + 0.6 * 4.4});
}

TEST(AnnotationGeometry, ShortArrowHeadIsPartOfItsLength) {
    const auto arrow = arrowShape({0, 0}, {20, 0}, 5);
    ASSERT_TRUE(arrow);
    EXPECT_DOUBLE_EQ(arrow->head, 9); // 0.45 x 20
    // A length of exactly 1 gives no arrow. The next line has the same length on a slant, (0.6,
    // 0.8), so it is the distance that counts and not either axis.
    EXPECT_FALSE(arrowShape({0, 0}, {1, 0}, 5));
    EXPECT_FALSE(arrowShape({3, 3}, {3.6, 3.8}, 5));
    EXPECT_TRUE(arrowShape({0, 0}, {1.01, 0}, 5));
}

TEST(AnnotationGeometry, RectangleInset) {
    // The inset is half the line width but at most half the shorter side: min(6, 1) = 1 here, and
    // zero height gives 0.
    EXPECT_EQ(rectangleInset(QRectF(0, 0, 100, 2), 12), 1);
    EXPECT_EQ(rectangleInset(QRectF(0, 0, 100, 50), 12), 6);
    EXPECT_EQ(rectangleInset(QRectF(0, 0, 100, 0), 12), 0);
}

TEST(AnnotationGeometry, MosaicBlock) {
    // The block is 2.6 × line width held between 6 and 64: 2 gives 5.2 and is raised, 30 gives 78
    // and is cut.
    EXPECT_EQ(mosaicBlock(2), 6);
    EXPECT_EQ(mosaicBlock(30), 64);
    EXPECT_DOUBLE_EQ(mosaicBlock(10), 26);
    EXPECT_DOUBLE_EQ(mosaicBlock(6), 15.6);
}

TEST(AnnotationGeometry, MosaicGrid) {
    struct Case {
        QSizeF rect;
        double block;
        QSize grid;
    };
    // Each side is divided by the block and rounded to the nearest count, but not below 1: 2160 /
    // 64 = 33.75 gives 34, and 7 / 64 still gives one block.
    const Case cases[] = {
        {{100, 30}, 16, {6, 2}},       {{40, 40}, 16, {3, 3}}, // 2.5 rounds away from zero
        {{7, 7}, 64, {1, 1}},          {{3840, 2160}, 64, {60, 34}},
        {{3840, 2160}, 6, {640, 360}}, {{24, 8}, 16, {2, 1}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mosaicGrid(c.rect, c.block), c.grid) << c.rect.width() << "x" << c.rect.height();
}

TEST(AnnotationGeometry, MosaicRectIsIntegralAndClipped) {
    const QSize image(100, 50);
    // Edges are rounded outwards so that partly covered pixels are included: x from 10.5 to 30.5
    // becomes 10 to 31, a width of 21.
    EXPECT_EQ(mosaicRect(QRectF(10.5, 10.2, 20, 10), image), QRect(10, 10, 21, 11));
    EXPECT_EQ(mosaicRect(QRectF(-5.5, 10.2, 20, 10), image), QRect(0, 10, 15, 11));
    EXPECT_EQ(mosaicRect(QRectF(90, 40, 30, 30), image), QRect(90, 40, 10, 10));
    EXPECT_TRUE(mosaicRect(QRectF(120, 10, 30, 30), image).isEmpty());
}

TEST(AnnotationGeometry, BlockEdgesCoverEveryPixelOnce) {
    EXPECT_EQ(blockEdge(0, 6, 100), 0);
    // Edges are rounded down: 100 / 6 = 16.67 gives 16 and 200 / 6 gives 33. A block ends where
    // the next begins, so widths vary by a pixel but leave no gap or overlap.
    EXPECT_EQ(blockEdge(1, 6, 100), 16);
    EXPECT_EQ(blockEdge(2, 6, 100), 33);
    EXPECT_EQ(blockEdge(6, 6, 100), 100);
}

TEST(AnnotationGeometry, FitTable) {
    struct Case {
        QSize image;
        QSizeF bounds;
        QRectF rect;
        double perPoint;
    };
    // In the first case the width limits the scale to 0.5, so the image is 500 high and gets a
    // margin of (800 - 500) / 2 = 150. An empty image or view gives an empty rectangle and the
    // neutral factor 1.
    const Case cases[] = {
        {{2000, 1000}, {1000, 800}, QRectF(0, 150, 1000, 500), 2},
        // Never enlarged: shown at its own size, centred.
        {{200, 100}, {1000, 800}, QRectF(400, 350, 200, 100), 1},
        {{1000, 2000}, {800, 1000}, QRectF(150, 0, 500, 1000), 2},
        {{0, 100}, {1000, 800}, QRectF(), 1},
        {{200, 100}, {0, 0}, QRectF(), 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(imageRect(c.image, c.bounds), c.rect) << c.image.width() << "x" << c.image.height();
        EXPECT_DOUBLE_EQ(pixelsPerPoint(imageRect(c.image, c.bounds), c.image), c.perPoint);
    }
}

TEST(AnnotationGeometry, ViewAndImageCoordinates) {
    const QSize image(2000, 1000);
    const QRectF rect = imageRect(image, {1000, 800});
    // The margin comes off before scaling: (400 - 150) × 2 = 500.
    expectNear(viewToImage({500, 400}, rect, image), {1000, 500});
    expectNear(viewToImage({0, 150}, rect, image), {0, 0});
    // Outside the shown image: clamped onto its edge.
    expectNear(viewToImage({1200, 900}, rect, image), {2000, 1000});
    expectNear(viewToImage({-10, 10}, rect, image), {0, 0});
    expectNear(imageToView({1000, 500}, rect, image), {500, 400});
}

TEST(AnnotationGeometry, ShiftMakesSquares) {
    const QSizeF image(1000, 1000);
    struct Case {
        QPointF start, point, result;
    };
    // The longer offset sets the side and each axis keeps its own sign: (-30, 80) becomes (-80,
    // 80), hence (20, 180). Clamping comes last, so the final case ends 100 wide and 200 high, no
    // longer a square.
    const Case cases[] = {
        {{100, 100}, {130, 180}, {180, 180}}, {{100, 100}, {70, 180}, {20, 180}},
        {{100, 100}, {60, 90}, {60, 60}},     {{100, 100}, {100, 130}, {130, 130}}, // zero counts as positive
        {{100, 100}, {100, 100}, {100, 100}}, {{900, 900}, {950, 700}, {1000, 700}}, // clamped to the image
    };
    for (AnnotationTool tool : {AnnotationTool::rectangle, AnnotationTool::mosaic})
        for (const Case& c : cases)
            expectNear(constrained(tool, c.start, c.point, image), c.result);
}

TEST(AnnotationGeometry, ShiftSnapsArrowsTo45Degrees) {
    const QSizeF image(1000, 1000);
    const QPointF s(500, 500);
    const double deg = std::numbers::pi / 180;
    // Image y grows downwards, so positive angles point below the start.
    auto at = [&](double degrees, double length) {
        return s + QPointF(length * std::cos(degrees * deg), length * std::sin(degrees * deg));
    };
    expectNear(constrained(AnnotationTool::arrow, s, at(30, 100), image), at(45, 100), "30");
    // Halfway between two directions, the angle rounds away from zero on both sides, so 22.5 gives
    // 45 and -22.5 gives -45. The length of 100 is kept.
    expectNear(constrained(AnnotationTool::arrow, s, at(22.5, 100), image), at(45, 100), "22.5");
    expectNear(constrained(AnnotationTool::arrow, s, at(-22.5, 100), image), at(-45, 100), "-22.5");
    expectNear(constrained(AnnotationTool::arrow, s, at(10, 100), image), at(0, 100), "10");
    expectNear(constrained(AnnotationTool::arrow, s, at(170, 100), image), at(180, 100), "170");
    expectNear(constrained(AnnotationTool::arrow, s, at(100, 100), image), at(90, 100), "100");
    // Clamped to the image after snapping.
    expectNear(constrained(AnnotationTool::arrow, {990, 500}, {1100, 520}, image), {1000, 500}, "clamp");
}

TEST(AnnotationGeometry, OtherToolsAreOnlyClamped) {
    for (AnnotationTool tool : {AnnotationTool::brush, AnnotationTool::text, AnnotationTool::number})
        expectNear(constrained(tool, {10, 10}, {37, -4}, QSizeF(100, 100)), {37, 0});
}

TEST(AnnotationGeometry, BrushStep) {
    const QSize image(2000, 1000);
    EXPECT_DOUBLE_EQ(brushStep(imageRect(image, {1000, 800}), image), 1.0);
    // The step is half a view point in image pixels, with a floor of 0.75. An image shown at its
    // own size would give 0.5, and so would the empty rectangle below; at 8 pixels per point the
    // step is 4.
    EXPECT_DOUBLE_EQ(brushStep(imageRect(image, {4000, 4000}), image), 0.75);
    EXPECT_DOUBLE_EQ(brushStep(QRectF(), image), 0.75);
    EXPECT_DOUBLE_EQ(brushStep(imageRect({8000, 1000}, {1000, 800}), {8000, 1000}), 4.0);
}
