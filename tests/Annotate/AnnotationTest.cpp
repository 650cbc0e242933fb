/*
 * Pins down the values and geometry that annotations are built from: the ink palette, the width
 * and font size steps, the raw numbers of the tools, and the bounds and minimum sizes of shapes.
 * Most tests are tables of inputs and expected results run through one loop, with a label or index
 * printed on failure. They need no window, store or event loop.
 */
#include "Annotate/Annotation.h"

#include <gtest/gtest.h>

namespace {

// Fixes the ink, width and font size, so the tables vary only the kind and the two points. The 6
// and 18 equal the middle entries of AnnotationMetrics.
Annotation make(Annotation::Kind kind, QPointF start, QPointF end) {
    return Annotation::make(std::move(kind), start, end, Ink::palette[0], 6, 18);
}

} // namespace

TEST(Ink, PaletteHoldsSevenInksInSavedOrder) {
    // Fatal on purpose: with a shorter palette the lines below would index past its end.
    ASSERT_EQ(Ink::palette.size(), 7u);
    EXPECT_EQ(Ink::palette[0], (Ink{0.95, 0.21, 0.19}));
    EXPECT_EQ(Ink::palette[1], (Ink{1.0, 0.58, 0.10}));
    EXPECT_EQ(Ink::palette[2], (Ink{0.99, 0.79, 0.11}));
    EXPECT_EQ(Ink::palette[3], (Ink{0.20, 0.78, 0.35}));
    EXPECT_EQ(Ink::palette[4], (Ink{0.15, 0.49, 0.98}));
    EXPECT_EQ(Ink::palette[5], (Ink{1.0, 1.0, 1.0}));
    EXPECT_EQ(Ink::palette[6], (Ink{0.11, 0.11, 0.12}));
    EXPECT_NE(Ink::palette[0], Ink::palette[1]);
}

// The arrays are parallel, so one index has to mean the same step in each: index 1 gives width 6,
// font size 18 and the middle title of both lists. Changing the length or order of one means
// changing the others.
TEST(AnnotationMetrics, OneIndexChoosesWidthAndFontSize) {
    EXPECT_EQ(AnnotationMetrics::defaultIndex, 1);
    EXPECT_EQ(AnnotationMetrics::widths, (std::array<double, 3>{3, 6, 11}));
    EXPECT_EQ(AnnotationMetrics::fontSizes, (std::array<double, 3>{14, 18, 28}));
    EXPECT_EQ(AnnotationMetrics::widthTitles, (std::array<QString, 3>{"细", "中", "粗"}));
    EXPECT_EQ(AnnotationMetrics::fontSizeTitles, (std::array<QString, 3>{"小", "中", "大"}));
}

TEST(AnnotationTool, RawValuesAndTitles) {
    struct Case {
        int raw;
        std::optional<AnnotationTool> tool;
        QString title;
    };
    // Numbers outside 0 to 5, negative ones included, give no tool instead of a nearby one. Those
    // rows leave the title empty, and the loop does not compare it.
    const Case cases[] = {
        {0, AnnotationTool::rectangle, "矩形"},
        {1, AnnotationTool::arrow, "箭头"},
        {2, AnnotationTool::text, "文字"},
        {3, AnnotationTool::mosaic, "马赛克"},
        {4, AnnotationTool::number, "序号"},
        {5, AnnotationTool::brush, "画笔"},
        {6, std::nullopt, {}},
        {-1, std::nullopt, {}},
        {100, std::nullopt, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AnnotationTools::fromRawValue(c.raw), c.tool) << c.raw;
        if (c.tool) {
            EXPECT_EQ(AnnotationTools::rawValue(*c.tool), c.raw);
            EXPECT_EQ(AnnotationTools::title(*c.tool), c.title);
        }
    }
    // The position in allCases must equal the raw value, so reordering the list without
    // renumbering fails here.
    for (std::size_t i = 0; i < AnnotationTools::allCases.size(); ++i)
        EXPECT_EQ(AnnotationTools::rawValue(AnnotationTools::allCases[i]), int(i));
}

// Both are made from identical arguments, so the ids cannot be derived from the contents.
TEST(Annotation, EachHasItsOwnId) {
    const Annotation a = make(Annotation::Rectangle{}, {0, 0}, {1, 1});
    const Annotation b = make(Annotation::Rectangle{}, {0, 0}, {1, 1});
    EXPECT_FALSE(a.id.isNull());
    EXPECT_NE(a.id, b.id);
}

TEST(Annotation, Bounds) {
    struct Case {
        Annotation annotation;
        QRectF bounds;
    };
    // Corners are normalised: dragging from (50, 50) to (20, 30) gives origin (20, 30) and size 30
    // × 20. A brush is measured over its points, x from 1 to 7 and y from 2 to 9 in the third row;
    // start and end alone would miss the point at x 1. The line width of 6 adds nothing to the
    // bounds.
    const Case cases[] = {
        // Dragged up and to the left.
        {make(Annotation::Rectangle{}, {50, 50}, {20, 30}), QRectF(20, 30, 30, 20)},
        {make(Annotation::Arrow{}, {5, 40}, {25, 10}), QRectF(5, 10, 20, 30)},
        {make(Annotation::Brush{{{3, 9}, {1, 4}, {7, 2}}}, {3, 9}, {7, 2}), QRectF(1, 2, 6, 7)},
        {make(Annotation::Brush{{{4, 5}}}, {4, 5}, {4, 5}), QRectF(4, 5, 0, 0)},
        // A brush without points falls back to start and end.
        {make(Annotation::Brush{}, {8, 8}, {2, 4}), QRectF(2, 4, 6, 4)},
        {make(Annotation::Text{"a"}, {7, 7}, {7, 7}), QRectF(7, 7, 0, 0)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.annotation.bounds(), c.bounds) << c.annotation.kind.index();
}

TEST(Annotation, IsDegenerate) {
    struct Case {
        const char* what;
        Annotation annotation;
        bool degenerate;
    };
    // The rows sit on both sides of each limit. A rectangle is kept if either side reaches 3, so 2
    // × 30 stays and 2.9 × 2.9 goes, while a mosaic needs 6 on both sides, so 90 × 5.9 goes. An
    // arrow counts by straight length: (6, 8) is √(36 + 64) = 10 and just enough. A brush counts
    // by the length of its path, where 3 is enough and 2 is not. Text and badges are kept even
    // when start and end coincide.
    const Case cases[] = {
        {"text", make(Annotation::Text{"x"}, {1, 1}, {1, 1}), false},
        {"badge", make(Annotation::Number{1}, {1, 1}, {1, 1}), false},
        {"brush length 3", make(Annotation::Brush{{{0, 0}, {1, 0}, {2, 0}, {3, 0}}}, {0, 0}, {3, 0}), false},
        {"brush length 2", make(Annotation::Brush{{{0, 0}, {1, 0}, {2, 0}}}, {0, 0}, {2, 0}), true},
        {"brush one point", make(Annotation::Brush{{{0, 0}}}, {0, 0}, {0, 0}), true},
        {"rectangle height 30", make(Annotation::Rectangle{}, {10, 10}, {12, 40}), false},
        {"rectangle line", make(Annotation::Rectangle{}, {10, 10}, {60, 11}), false},
        {"rectangle both thin", make(Annotation::Rectangle{}, {10, 10}, {12.9, 12.9}), true},
        {"rectangle 3 x 0", make(Annotation::Rectangle{}, {10, 10}, {13, 10}), false},
        {"mosaic width 2", make(Annotation::Mosaic{}, {10, 10}, {12, 40}), true},
        {"mosaic 6 x 6", make(Annotation::Mosaic{}, {10, 10}, {16, 16}), false},
        {"mosaic 5.9 high", make(Annotation::Mosaic{}, {10, 10}, {100, 15.9}), true},
        {"arrow length 10", make(Annotation::Arrow{}, {0, 0}, {6, 8}), false},
        {"arrow length 9.9", make(Annotation::Arrow{}, {0, 0}, {9.9, 0}), true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.annotation.isDegenerate(), c.degenerate) << c.what;
}
