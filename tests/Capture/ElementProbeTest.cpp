/*
 * Checks how a chain of accessible elements under the pointer becomes one hover rectangle with a
 * label. The first two tests call the static steps directly with tables: one picks the rectangle
 * from a chain ordered from the innermost element outwards, the other builds the label. The last
 * test goes through a probe object with a fake element source, which records the process it was
 * asked about and how often it was asked.
 */
#include "Capture/ElementProbe.h"

#include "Capture/FakeAccessibleElements.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace {

using Element = AccessibleElements::Element;

Element element(QRect extents, QString name = {}, bool isWindow = false) {
    Element e;
    e.extents = extents;
    e.name = std::move(name);
    e.isWindow = isWindow;
    return e;
}

// Both rectangles are equal, so an element's extents come back unchanged and the tables can give
// expected results in the same numbers.
const ScreenSpace identity({{QRect(0, 0, 1920, 1080), QRectF(0, 0, 1920, 1080)}});

// Keeps an empty hover empty, so one comparison covers both a wrong rectangle and a missing one.
std::optional<QRectF> rectOf(const std::optional<HoverRect>& hover) {
    return hover ? std::optional<QRectF>(hover->rect) : std::nullopt;
}

} // namespace

TEST(ElementProbeTest, WalkTable) {
    const Element window = element(QRect(0, 0, 800, 600), "Main", true);
    struct Row {
        const char* name;
        AccessibleElements::Chain chain;
        std::optional<QRectF> expected;
    };
    std::vector<Row> rows = {
        {"an icon too small goes on to its toolbar",
         {element(QRect(10, 10, 16, 16), "icon"), element(QRect(0, 0, 200, 30), "toolbar"), window},
         QRectF(0, 0, 200, 30)},
        {"a large element is taken at once", {element(QRect(5, 5, 300, 200), "text"), window}, QRectF(5, 5, 300, 200)},
        {"small ancestors up to the window give none",
         {element(QRect(10, 10, 16, 16)), element(QRect(10, 10, 20, 20)), window},
         std::nullopt},
        {"a window first gives none", {window}, std::nullopt},
        {"an element without extents is passed over",
         {Element{}, element(QRect(3, 3, 50, 50), "panel"), window},
         QRectF(3, 3, 50, 50)},
        {"nothing found", {}, std::nullopt},
    };
    // Eight small elements below the window: the walk stops before the window and takes the
    // first larger than 1 × 1, which is at least 8 × 8.
    AccessibleElements::Chain small{element(QRect(0, 0, 1, 1))};
    // Widths run from 10 to 16, so the expected 10 × 10 shows that the first candidate wins, not
    // the largest or the last.
    for (int i = 0; i < 7; ++i)
        small.push_back(element(QRect(0, 0, 10 + i, 10)));
    small.push_back(window);
    rows.push_back({"eight small elements give the first above 1 × 1", small, QRectF(0, 0, 10, 10)});
    // The 6 × 6 element is the first above 1 × 1 and so becomes the fallback. It fails the 8 × 8
    // minimum, and the 20 × 20 elements after it are not tried instead.
    AccessibleElements::Chain tooSmall{element(QRect(0, 0, 6, 6))};
    for (int i = 0; i < 7; ++i)
        tooSmall.push_back(element(QRect(0, 0, 20, 20)));
    rows.push_back({"a fallback under 8 × 8 gives none", tooSmall, std::nullopt});

    for (const Row& row : rows)
        EXPECT_EQ(rectOf(ElementProbe::hover(row.chain, "App", identity)), row.expected) << row.name;
}

TEST(ElementProbeTest, LabelTable) {
    struct Row {
        const char* application;
        const char* name;
        const char* description;
        const char* role;
        const char* label;
    };
    // The detail is the name, else the description, else the role, joined to the application by a
    // dash. A detail equal to the application is not repeated, and with every text empty a fixed
    // word stands in.
    const Row rows[] = {
        {"Editor", "Save", "", "push button", "Editor — Save"},
        {"Editor", "Editor", "", "", "Editor"},
        {"Editor", "", "Saves the file", "push button", "Editor — Saves the file"},
        {"Editor", "", "", "push button", "Editor — push button"},
        {"", "Save", "", "", "Save"},
        {"", "", "", "", "区域"},
        {"Editor", "", "", "", "Editor"},
    };
    for (const Row& row : rows) {
        Element e = element(QRect(0, 0, 30, 30), QString::fromUtf8(row.name));
        e.description = QString::fromUtf8(row.description);
        e.roleName = QString::fromUtf8(row.role);
        const auto hover = ElementProbe::makeHover(QRectF(0, 0, 30, 30), e, QString::fromUtf8(row.application));
        ASSERT_TRUE(hover);
        EXPECT_EQ(hover->label, QString::fromUtf8(row.label));
        EXPECT_FALSE(hover->window);
    }
    // One short side is enough to refuse: 7.9 is under 8 although the height is 30.
    EXPECT_FALSE(ElementProbe::makeHover(QRectF(0, 0, 7.9, 30), Element{}, "App"));
}

TEST(ElementProbeTest, AsksTheWindowsProcessButNeverLarkspansOwn) {
    FakeAccessibleElements elements;
    elements.chain = {element(QRect(10, 10, 100, 40), "Save")};
    ElementProbe probe(elements);
    // The outer optional tells whether the callback ran, the inner one whether it brought a hover.
    // The checks follow each call directly, so the callback must run before elementHover returns.
    std::optional<std::optional<HoverRect>> answer;
    probe.elementHover(QPointF(20, 20), WindowTarget{5, "Editor", "", QRectF(0, 0, 500, 500), 4242},
                       [&](std::optional<HoverRect> h) { answer = h; });
    ASSERT_TRUE(answer);
    ASSERT_TRUE(*answer);
    EXPECT_EQ((*answer)->label, QStringLiteral("Editor — Save"));
    EXPECT_EQ(elements.lastPid, 4242);

    // Cleared so that the earlier answer cannot pass for a new one.
    answer.reset();
    probe.elementHover(QPointF(20, 20),
                       WindowTarget{6, "Larkspan", "", QRectF(0, 0, 500, 500), QCoreApplication::applicationPid()},
                       [&](std::optional<HoverRect> h) { answer = h; });
    ASSERT_TRUE(answer);
    EXPECT_FALSE(*answer);
    // Still one question, from the first call: the test's own process id is answered with no hover
    // before the element source is asked.
    EXPECT_EQ(elements.questions, 1);

    answer.reset();
    probe.elementHover(QPointF(20, 20), std::nullopt, [&](std::optional<HoverRect> h) { answer = h; });
    ASSERT_TRUE(answer);
    EXPECT_FALSE(*answer);
}
