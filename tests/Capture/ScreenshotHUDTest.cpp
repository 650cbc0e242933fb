/*
 * Checks the brief message panel: how long it lives, how it treats input, its size and position,
 * and what it draws. The HUD receives its delay function from outside, so the tests hold each hide
 * call and decide when it runs; once it has run, panel() is null. Expected widths are measured
 * with the same fonts, since they depend on the machine, and placement is computed from plain
 * rectangles. The last two tests render widgets to images and look for particular colours.
 */
#include "Capture/ScreenshotHUD.h"

#include "support/PlainText.h"
#include "support/TestEnvironment.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QScreen>

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Holds every scheduled call until the test runs it.
struct ManualQueue {
    struct Call {
        int ms;
        QPointer<QObject> context;
        std::function<void()> call;
    };
    std::vector<Call> calls;

    // The returned function points back to this queue, so the queue has to outlive the HUD; each
    // test declares it first.
    ScreenshotHUD::Schedule schedule() {
        return [this](int ms, QObject* context, std::function<void()> call) {
            calls.push_back({ms, context, std::move(call)});
        };
    }
    void run(std::size_t index) {
        // The context pointer clears itself when its object is destroyed, and the call is then
        // skipped, as a Qt single-shot timer with a context does. An index that was never
        // scheduled throws.
        if (calls.at(index).context)
            calls.at(index).call();
    }
};

QScreen* screen() { return QGuiApplication::primaryScreen(); }

} // namespace

TEST(ScreenshotHUDTest, MessageHidesByItselfAfterOnePointEightSeconds) {
    ManualQueue queue;
    ScreenshotHUD hud(queue.schedule());
    hud.show(QStringLiteral("已复制截图"), QStringLiteral("1280 × 720"), screen());
    ASSERT_TRUE(hud.panel());
    EXPECT_TRUE(hud.panel()->isVisible());
    ASSERT_EQ(queue.calls.size(), 1u);
    EXPECT_EQ(queue.calls[0].ms, 1800);
    queue.run(0);
    EXPECT_EQ(hud.panel(), nullptr);
}

TEST(ScreenshotHUDTest, NewMessageReplacesTheOldAtOnceAndGetsItsOwnFullDelay) {
    ManualQueue queue;
    ScreenshotHUD hud(queue.schedule());
    hud.show(QStringLiteral("已复制截图"), std::nullopt, screen());
    // The second show() may delete this panel, so a guarded pointer is needed. The check below
    // accepts both a deleted panel and a hidden one.
    QPointer<QWidget> first = hud.panel();
    hud.show(QStringLiteral("已保存截图"), std::nullopt, screen());
    QPointer<QWidget> second = hud.panel();
    ASSERT_TRUE(second);
    EXPECT_NE(first, second);
    EXPECT_TRUE(!first || !first->isVisible()); // gone without a fade
    ASSERT_EQ(queue.calls.size(), 2u);
    // If the old timer closed whatever panel is current, the second message would vanish early.
    queue.run(0); // the first message's hide: stale
    EXPECT_EQ(hud.panel(), second);
    queue.run(1);
    EXPECT_EQ(hud.panel(), nullptr);
}

TEST(ScreenshotHUDTest, PanelNeverTakesFocusOrThePointer) {
    ManualQueue queue;
    ScreenshotHUD hud(queue.schedule());
    hud.show(QStringLiteral("截图完成"), std::nullopt, screen());
    QWidget* panel = hud.panel();
    ASSERT_TRUE(panel);
    // The panel lies above other windows, so clicks must pass through to them and typing must stay
    // where it was.
    EXPECT_TRUE(panel->windowFlags().testFlag(Qt::WindowTransparentForInput));
    EXPECT_TRUE(panel->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
    EXPECT_TRUE(panel->testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_FALSE(panel->isActiveWindow());
}

struct SizeCase {
    const char* name;
    const char* title;
    std::optional<const char*> subtitle;
    int height;
};

class HUDSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(HUDSizeTest, LongerTextPlusFiftyFourAcrossAndFixedHeight) {
    const auto& c = GetParam();
    const std::optional<QString> subtitle =
        c.subtitle ? std::optional(QString::fromUtf8(*c.subtitle)) : std::nullopt;
    HUDView view(QString::fromUtf8(c.title), subtitle);
    // These sizes and the weight must match the fonts of the view, or the measured width says
    // nothing about it.
    QFont title = QGuiApplication::font();
    title.setPixelSize(13);
    title.setWeight(QFont::Medium);
    QFont small = QGuiApplication::font();
    small.setPixelSize(11);
    const qreal longest = std::max(QFontMetricsF(title).horizontalAdvance(QString::fromUtf8(c.title)),
                                   subtitle ? QFontMetricsF(small).horizontalAdvance(*subtitle) : 0.0);
    // The width is rounded up so that no fraction of a letter is cut. Of the 54 extra pixels, 34
    // lie before the text column and 14 after it, which leaves the column 6 wider than the text: a
    // longest line of 99.2 gives 100 + 54 = 154 and a column of 106.
    EXPECT_EQ(view.fittingSize(), QSize(int(std::ceil(longest)) + 54, c.height));
    EXPECT_EQ(view.hasSubtitle(), c.subtitle.has_value());
    // The view is never shown, so isVisible() would be false for any child; isVisibleTo() asks
    // whether the label would appear along with its parent.
    EXPECT_EQ(view.subtitleLabel()->isVisibleTo(&view), c.subtitle.has_value());

    // Laid out at that size: the icon centred, the texts at the left edge of the text column.
    view.resize(view.fittingSize());
    // Whole-number halves: the icon's top is 11 at height 38 and 17 at height 50.
    EXPECT_EQ(view.iconView()->geometry(), QRect(12, (c.height - 15) / 2, 15, 15));
    EXPECT_EQ(view.titleLabel()->geometry().left(), 34);
    EXPECT_EQ(view.titleLabel()->geometry().top(), c.subtitle ? 11 : (38 - 16) / 2);
    if (c.subtitle) {
        EXPECT_EQ(view.subtitleLabel()->geometry(), QRect(34, 25, view.width() - 48, 14));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Messages, HUDSizeTest,
    ::testing::Values(SizeCase{"TitleAlone", "截图完成", std::nullopt, 38},
                      SizeCase{"WithSubtitle", "已复制截图", "1280 × 720", 50},
                      SizeCase{"SubtitleLongerThanTitle", "已保存截图",
                               "截屏 2026-12-17 08.10.11.png\u30001920 × 1080", 50},
                      SizeCase{"VeryLongTitleHasNoUpperLimit",
                               "屏幕正在休眠，唤醒后再按一次屏幕正在休眠，唤醒后再按一次屏幕正在休眠，唤醒后再按一次",
                               std::nullopt, 38}),
    [](const auto& info) { return info.param.name; });

struct PlacementCase {
    const char* name;
    QRect available;
    QSize size;
    QPoint topLeft;
};

class HUDPlacementTest : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(HUDPlacementTest, CentredAcrossAndNinetySixAboveTheBottom) {
    EXPECT_EQ(ScreenshotHUD::placement(GetParam().available, GetParam().size), GetParam().topLeft);
}

// Coordinates are global, so each screen's origin counts: the screen above the primary one ends at
// y = 0 and its HUD starts at -96 - 38 = -134. An odd remainder rounds up: (1366 - 101) / 2 is
// 632.5 and gives 633.
INSTANTIATE_TEST_SUITE_P(
    Screens, HUDPlacementTest,
    ::testing::Values(
        // A panel of 40 at the bottom: the HUD sits 96 above its top edge.
        PlacementCase{"PanelAtTheBottom", {0, 0, 1920, 1040}, {200, 50}, {860, 1040 - 96 - 50}},
        PlacementCase{"SecondScreenToTheRight", {1920, 0, 1280, 800}, {154, 38}, {1920 + 563, 800 - 96 - 38}},
        PlacementCase{"ScreenAboveThePrimary", {0, -1080, 1920, 1080}, {100, 38}, {910, -96 - 38}},
        PlacementCase{"OddWidthRoundsToTheNearestPixel", {0, 24, 1366, 744}, {101, 50}, {633, 24 + 744 - 96 - 50}}),
    [](const auto& info) { return info.param.name; });

TEST(ScreenshotHUDTest, OutsideTextShowsAsPlainText) {
    const QString picture = PlainText::redPicture(TestEnvironment::makeFolder(QStringLiteral("hud-picture")));
    for (const PlainText::Hostile& hostile : PlainText::hostileStrings(picture)) {
        SCOPED_TRACE(hostile.name);
        ManualQueue queue;
        ScreenshotHUD hud(queue.schedule());
        hud.show(hostile.text, hostile.text, screen());
        ASSERT_TRUE(hud.panel());
        // The same text is passed as title and as subtitle, hence two labels.
        EXPECT_EQ(PlainText::plainLabelsShowing(hud.panel(), hostile.text, 4), 2);
        // Were the text taken as markup, the picture it refers to would be drawn and its red would
        // show.
        EXPECT_FALSE(PlainText::contains(hud.panel()->grab().toImage(), PlainText::red));
    }
}

namespace {

// Pixels of the colour, give or take the antialiasing of the disc's rim.
int pixelsNear(const QImage& image, const QColor& colour) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Pixels that are not almost opaque are left out, and each channel may differ by 8, so
            // blended edge pixels are mostly not counted.
            if (c.alpha() > 250 && std::abs(c.red() - colour.red()) <= 8 &&
                std::abs(c.green() - colour.green()) <= 8 && std::abs(c.blue() - colour.blue()) <= 8)
                ++count;
        }
    return count;
}

struct SymbolCase {
    const char* name;
    const char* title;
    HUDSymbol symbol;
};

class HUDSymbolTest : public ::testing::TestWithParam<SymbolCase> {};

} // namespace

// A failure never wears the success tick: its disc is the failure colour, never the accent.
TEST_P(HUDSymbolTest, IconDiscIsTheAccentOnlyForSuccess) {
    const SymbolCase& c = GetParam();
    ManualQueue queue;
    ScreenshotHUD hud(queue.schedule());
    // The symbol is passed explicitly and is not derived from the title.
    hud.show(QString::fromUtf8(c.title), QStringLiteral("无法创建文件夹“/tmp/x”：不是文件夹"), screen(),
             c.symbol);
    ASSERT_TRUE(hud.panel());
    auto* view = hud.panel()->findChild<HUDView*>();
    ASSERT_TRUE(view);
    EXPECT_EQ(view->symbol(), c.symbol);

    const QImage icon = view->grab(view->iconView()->geometry()).toImage();
    // The accent belongs to the desktop's palette and is read from the view. The zero counts below
    // hold only while it differs from the failure colour by more than 8 in some channel.
    const QColor accent = view->palette().color(QPalette::Highlight);
    const int accentPixels = pixelsNear(icon, accent);
    const int failurePixels = pixelsNear(icon, HUDView::failureColour());
    // The disc fills most of its 15 × 15 box, around the white mark.
    constexpr int disc = 100;
    if (c.symbol == HUDSymbol::done) {
        // A full disc 15 across covers about 177 pixels, so 100 leaves room for the mark and the
        // soft rim.
        EXPECT_GE(accentPixels, disc);
        EXPECT_EQ(failurePixels, 0);
    } else {
        EXPECT_GE(failurePixels, disc);
        EXPECT_EQ(accentPixels, 0);
    }
    // The white mark on the disc.
    EXPECT_GE(pixelsNear(icon, Qt::white), 4);
}

// The third case succeeded only in part: the copy worked but the file was not saved, and that must
// look like a failure.
INSTANTIATE_TEST_SUITE_P(Messages, HUDSymbolTest,
                         ::testing::Values(SymbolCase{"Copied", "已复制截图", HUDSymbol::done},
                                           SymbolCase{"NotSaved", "截图未能保存", HUDSymbol::failure},
                                           SymbolCase{"CopiedButNotSaved", "已复制截图，但未能保存文件",
                                                      HUDSymbol::failure}),
                         [](const auto& info) { return info.param.name; });
