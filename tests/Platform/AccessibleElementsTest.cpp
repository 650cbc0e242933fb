/*
 * Checks which of an application's frames is seen at a point when several overlap there. Each
 * table row gives the frames' extents, a point and the front window's rectangle, and frameSeenAt
 * must return the expected index. The same overlap is tried with different front windows, so
 * stacking has to decide before size does.
 */
#include "Platform/AccessibleElements.h"

#include <gtest/gtest.h>

namespace {

// One application's top-level frames, in the order the accessibility bus lists them.
const QRect mainWindow(100, 100, 1200, 800);
const QRect dialog(500, 400, 400, 200);
const QRect palette(150, 150, 300, 300);

// An empty entry in extents is a frame that reports no rectangle. seen is an index into extents,
// and nullopt means that no frame is hit.
struct Case {
    const char* name;
    std::vector<std::optional<QRect>> extents;
    QPoint point;
    std::optional<QRect> frontWindow;
    std::optional<std::size_t> seen;
};

} // namespace

TEST(AccessibleElementsTest, FrameSeenAtAPointFollowsTheStackingOrder) {
    // Window frames as the window manager stacks them: the inside plus a title bar and borders.
    const auto framed = [](const QRect& r) { return r.adjusted(-1, -22, 1, 1); };
    // framed(dialog) is (499, 378) with size 402 by 223, which equals no entry of extents, so
    // matching the front window to a frame has to allow for the title bar and borders.
    const Case cases[] = {
        {"a dialog in front of its main window", {mainWindow, dialog}, QPoint(600, 450), framed(dialog), 1},
        {"the main window in front of a smaller window behind it",
         {mainWindow, palette},
         QPoint(200, 200),
         framed(mainWindow),
         0},
        {"the smaller window in front", {mainWindow, palette}, QPoint(200, 200), framed(palette), 1},
        {"outside the smaller window, the main window",
         {mainWindow, palette},
         QPoint(700, 700),
         framed(mainWindow),
         0},
        {"no stacking known: the smallest", {mainWindow, palette}, QPoint(200, 200), std::nullopt, 1},
        {"a frame without extents is passed over",
         {std::nullopt, dialog},
         QPoint(600, 450),
         framed(mainWindow),
         1},
        {"no frame at the point", {mainWindow, dialog}, QPoint(10, 10), framed(mainWindow), std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AccessibleElements::frameSeenAt(c.extents, c.point, c.frontWindow), c.seen) << c.name;
}
