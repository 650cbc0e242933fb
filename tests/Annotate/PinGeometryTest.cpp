#include "Annotate/PinGeometry.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace PinGeometry;

// Coordinates here are the platform's: origin top left, y down. Examples written for y up are
// restated with "bottom" and "top" kept.

TEST(PinGeometryTest, BaseSizeDividesByTheScaleAndKeepsOnePointAtLeast) {
    const struct {
        QSizeF pixels;
        double scale;
        QSizeF expected;
    } rows[] = {
        {{200, 100}, 2, {100, 50}},
        {{200, 100}, 0, {200, 100}},
        {{200, 100}, -1, {200, 100}},
        {{1, 1}, 2, {1, 1}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(baseSize(row.pixels, row.scale), row.expected) << row.scale;
}

TEST(PinGeometryTest, PlacementKeepsTheCapturedCornerAndAnEightPointMargin) {
    const QRectF visible(0, 24, 1920, 1056);
    const struct {
        QSizeF size;
        QRectF captured;
        std::optional<QRectF> frame;
        QPointF expected;
    } rows[] = {
        // Inside: the pin's top-left corner on the captured area's.
        {{300, 200}, {400, 300, 300, 200}, visible, {400, 300}},
        // Near the bottom-right corner: pushed in with 8 points to spare.
        {{100, 50}, {1900, 1060, 100, 50}, visible, {1812, 1022}},
        // Near the top-left corner.
        {{100, 50}, {0, 0, 100, 50}, visible, {8, 32}},
        // Larger than the frame: 8 points from its right and top edges.
        {{2000, 1200}, {0, 0, 2000, 1200}, visible, {-88, 32}},
        // No screen at all: unclamped.
        {{100, 50}, {1900, 1060, 100, 50}, std::nullopt, {1900, 1060}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(placement(row.size, row.captured, row.frame), row.expected) << row.captured.x();
}

TEST(PinGeometryTest, ZoomedFrameKeepsTheAnchoredPointOrTheCentre) {
    // Anchor (50, 25) on a 200 × 100 pin at (100, 100), zoom 1 → 2: fractions 0.25 and 0.25.
    EXPECT_EQ(zoomedFrame({100, 100, 200, 100}, {200, 100}, 2, QPointF(50, 25)), QRectF(50, 75, 400, 200));
    EXPECT_EQ(zoomedFrame({100, 100, 200, 100}, {200, 100}, 2, std::nullopt), QRectF(0, 50, 400, 200));
    // Anchors outside the view: the fractions stop at the edges.
    EXPECT_EQ(zoomedFrame({100, 100, 200, 100}, {200, 100}, 2, QPointF(-10, 500)), QRectF(90, 400, 400, 200));
    // Sides are whole numbers, halves away from zero, at least 1.
    EXPECT_EQ(zoomedFrame({0, 0, 3, 3}, {3, 3}, 0.5, std::nullopt).size(), QSizeF(2, 2));
    EXPECT_EQ(zoomedFrame({0, 0, 3, 3}, {3, 3}, 0.1, std::nullopt).size(), QSizeF(1, 1));
    // A turned base keeps the turned aspect: 300 × 100 turned once, zoom 2.
    EXPECT_EQ(zoomedFrame({0, 0, 100, 300}, turnedBase({300, 100}, 1), 2, std::nullopt).size(),
              QSizeF(200, 600));
}

TEST(PinGeometryTest, CornerResizeKeepsTheOppositeCornerAndTheLimits) {
    const QRectF start(100, 100, 200, 100);
    const struct {
        PinCorner corner;
        double k;
        QRectF expected;
    } rows[] = {
        {PinCorner::topLeft, 1.5, {0, 50, 300, 150}},
        {PinCorner::topRight, 1.5, {100, 50, 300, 150}},
        {PinCorner::bottomLeft, 1.5, {0, 100, 300, 150}},
        {PinCorner::bottomRight, 1.5, {100, 100, 300, 150}},
        // Never past 8 times the start frame, never below a 48-point larger side.
        {PinCorner::bottomRight, 20, {100, 100, 1600, 800}},
        {PinCorner::bottomRight, 0.01, {100, 100, 48, 24}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(resizedFrame(row.k, row.corner, start.size(), fixedPoint(row.corner, start)), row.expected)
            << int(row.corner) << " " << row.k;
    }
    // 300 × 200 shrunk by 0.1: k becomes 0.16, 48 × 32, not rounded.
    EXPECT_DOUBLE_EQ(clampedResizeFactor(0.1, {300, 200}), 0.16);
    EXPECT_EQ(resizedFrame(0.1, PinCorner::bottomRight, {300, 200}, {0, 0}).size(), QSizeF(48, 32));
}

TEST(PinGeometryTest, TurnExchangesTheSidesAroundTheCentre) {
    EXPECT_EQ(turnedFrame({0, 0, 300, 100}), QRectF(100, -100, 100, 300));
}

TEST(PinGeometryTest, ThumbnailFitsIn140WithA48PointShortSide) {
    const struct {
        QSizeF size;
        QSizeF expected;
    } rows[] = {
        {{600, 300}, {140, 70}},
        {{1000, 50}, {140, 48}},
        {{100, 80}, {100, 80}},
        {{140, 20}, {140, 48}},
    };
    for (const auto& row : rows) {
        const QRectF frame(QPointF(500, 400), row.size);
        const QRectF thumbnail = thumbnailFrame(frame);
        EXPECT_EQ(thumbnail.size(), row.expected) << row.size.width();
        EXPECT_EQ(thumbnail.center(), frame.center());
    }
}

TEST(PinGeometryTest, PercentTextRoundsHalvesAwayFromZero) {
    const std::pair<double, const char*> rows[] = {
        {1.25, "125%"}, {8, "800%"}, {0.1, "10%"}, {0.125, "13%"}, {1, "100%"}, {0.15, "15%"},
    };
    for (const auto& [factor, text] : rows)
        EXPECT_EQ(percentText(factor), QString::fromUtf8(text)) << factor;
}

TEST(PinGeometryTest, CornerHitSquaresOnlyOnPinsLargerThan60) {
    const struct {
        QSizeF bounds;
        QPointF point;
        std::optional<PinCorner> expected;
    } rows[] = {
        // A 200 × 100 pin: 4 points above its bottom edge is the bottom-right corner, 4 below its
        // top edge the top-right one, the middle none.
        {{200, 100}, {196, 96}, PinCorner::bottomRight},
        {{200, 100}, {196, 4}, PinCorner::topRight},
        {{200, 100}, {100, 50}, std::nullopt},
        {{200, 100}, {13, 13}, PinCorner::topLeft},
        {{200, 100}, {14, 13}, std::nullopt},
        {{200, 100}, {2, 98}, PinCorner::bottomLeft},
        // 60 points or less on either side: no corners.
        {{60, 200}, {2, 2}, std::nullopt},
        {{200, 60}, {2, 2}, std::nullopt},
        {{61, 61}, {2, 2}, PinCorner::topLeft},
        // The middle of a small pin.
        {{61, 61}, {30, 30}, std::nullopt},
    };
    for (const auto& row : rows)
        EXPECT_EQ(corner(row.point, row.bounds), row.expected) << row.point.x() << "," << row.point.y();
}

TEST(PinGeometryTest, DragFactorFollowsTheAxisThatMovedMore) {
    // Bottom-right 50 right and 10 down on 200 × 100: fx 1.25, fy 1.1.
    EXPECT_DOUBLE_EQ(*dragFactor(PinCorner::bottomRight, {200, 100}, {0, 0}, {50, 10}), 1.25);
    // Top-left 20 to the left.
    EXPECT_DOUBLE_EQ(*dragFactor(PinCorner::topLeft, {200, 100}, {0, 0}, {-20, 0}), 1.1);
    // Top-right 30 up: fy 1.3 beats fx 1.
    EXPECT_DOUBLE_EQ(*dragFactor(PinCorner::topRight, {200, 100}, {0, 0}, {0, -30}), 1.3);
    // Bottom-left 25 right and 12.5 down: fx 0.875, fy 1.125, a tie goes to the horizontal axis.
    EXPECT_DOUBLE_EQ(*dragFactor(PinCorner::bottomLeft, {200, 100}, {0, 0}, {25, 12.5}), 0.875);
    EXPECT_FALSE(dragFactor(PinCorner::bottomLeft, {0, 100}, {0, 0}, {20, 10}));
}

TEST(PinGeometryTest, HandlesBadgeCloseButtonAndCursorPlaces) {
    const QList<QRectF> handles = handleRects({200, 100});
    EXPECT_EQ(handles,
              (QList<QRectF>{{2.5, 2.5, 7, 7}, {190.5, 2.5, 7, 7}, {2.5, 90.5, 7, 7}, {190.5, 90.5, 7, 7}}));
    // 8 points from the right and bottom edges, 14 and 6 wider and higher than its text.
    EXPECT_EQ(badgeRect({40, 14}, {200, 100}), QRectF(138, 72, 54, 20));
    EXPECT_EQ(closeButtonRect({200, 100}), QRectF(176, 6, 18, 18));
    EXPECT_EQ(cursorCorner({-5, -5}, {200, 100}), PinCorner::topLeft);
    EXPECT_EQ(cursorCorner({195, 95}, {200, 100}), PinCorner::bottomRight);
    EXPECT_EQ(cursorCorner({100, 50}, {200, 100}), std::nullopt);
}

TEST(PinGeometryTest, EnlargedBeyond2Point2TimesDrawsWithoutInterpolation) {
    EXPECT_TRUE(interpolates({100, 50}, {220, 110}));
    EXPECT_FALSE(interpolates({100, 50}, {221, 110}));
    EXPECT_TRUE(interpolates({0, 0}, {900, 110}));
}

TEST(PinGeometryTest, ScrollStepsScaleByDeviceAndIgnoreTinyDeltas) {
    EXPECT_DOUBLE_EQ(*alphaStep(10, true), 0.04);
    EXPECT_DOUBLE_EQ(*alphaStep(1, false), 0.02);
    EXPECT_FALSE(alphaStep(0.1, true));
    EXPECT_DOUBLE_EQ(*scrollZoomStep(1, false), std::exp(0.08));
    EXPECT_DOUBLE_EQ(*scrollZoomStep(-10, true), std::exp(-0.12));
    // 0.04 × 0.012 = 0.00048: nothing.
    EXPECT_FALSE(scrollZoomStep(0.04, true));
}
