/*
 * Checks the pin's view by itself, with no controller behind it: real key, mouse, wheel and hover
 * events go in, and callbacks, painted pixels and child widgets come out. Calls turns the
 * callbacks into one ordered list of text, so a single comparison catches missing, extra and
 * misplaced calls. The view reports a wish such as a zoom or a resize through its callbacks, and
 * the recorder does not act on it, so the tests set each size themselves. Where callbacks matter,
 * the recorder is attached before the first event.
 */
#include "Annotate/PinImageView.h"

#include <QMenu>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <cmath>

namespace {

using Key = PinImageView::KeyCommand;

// Every callback of a view, recorded as a line of text.
struct Calls {
    QStringList log;

    // The lambdas hold this object's address, so it must stay in place for as long as events are
    // sent to the view.
    void attach(PinImageView& view) {
        view.onClose = [this] { log << "close"; };
        view.onCopy = [this] { log << "copy"; };
        view.onSave = [this] { log << "save"; };
        // A missing anchor is written as -1,-1, which differs from the centre and pointer
        // positions used in these tests.
        view.onZoomStep = [this](double step, std::optional<QPointF> anchor) {
            log << QStringLiteral("zoom %1 at %2,%3")
                       .arg(step)
                       .arg(anchor ? anchor->x() : -1)
                       .arg(anchor ? anchor->y() : -1);
        };
        view.onResetZoom = [this] { log << "resetZoom"; };
        // The start size and the fixed point are left out of the text. The corner appears as its
        // enum number, 3 for bottomRight.
        view.onResize = [this](double k, PinCorner c, QSizeF, QPointF) {
            log << QStringLiteral("resize %1 %2").arg(k).arg(int(c));
        };
        view.onRecognize = [this] { log << "recognize"; };
        view.onRotate = [this](bool cw) { log << (cw ? "rotate cw" : "rotate ccw"); };
        view.onFlip = [this](bool h) { log << (h ? "flip h" : "flip v"); };
        view.onAlphaStep = [this](double step) { log << QStringLiteral("alphaStep %1").arg(step); };
        view.onSetAlpha = [this](double a) { log << QStringLiteral("alpha %1").arg(a); };
        view.onToggleClickThrough = [this] { log << "clickThrough"; };
        view.onToggleThumbnail = [this] { log << "thumbnail"; };
        view.onResetAll = [this] { log << "resetAll"; };
    }
};

// The split names the axis that is cut: Qt::Vertical puts the first colour above the second,
// Qt::Horizontal puts it to the left. The uneven look of the halves is what lets a painted turn or
// mirror be told from the plain image.
QImage halves(QSize size, Qt::Orientation split, QRgb first, QRgb second) {
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x) {
            const bool isFirst = split == Qt::Vertical ? y < size.height() / 2 : x < size.width() / 2;
            image.setPixel(x, y, isFirst ? first : second);
        }
    return image;
}

} // namespace

TEST(PinImageViewTest, KeyTable) {
    const auto C = Qt::ControlModifier;
    const auto S = Qt::ShiftModifier;
    const auto A = Qt::AltModifier;
    const auto M = Qt::MetaModifier;
    const auto none = Qt::NoModifier;
    const struct {
        int key;
        Qt::KeyboardModifiers modifiers;
        Key expected;
    } rows[] = {
        {Qt::Key_Equal, C, Key::zoomIn},
        {Qt::Key_Plus, C | S, Key::zoomIn},
        {Qt::Key_Minus, C, Key::zoomOut},
        {Qt::Key_Underscore, C | S, Key::zoomOut},
        {Qt::Key_0, C, Key::resetZoom},
        {Qt::Key_0, none, Key::resetAll},
        {Qt::Key_X, none, Key::toggleClickThrough},
        {Qt::Key_X, S, Key::toggleClickThrough},
        {Qt::Key_X, C, Key::none},
        {Qt::Key_1, none, Key::rotateClockwise},
        {Qt::Key_2, none, Key::rotateBack},
        {Qt::Key_3, none, Key::flipHorizontal},
        {Qt::Key_4, none, Key::flipVertical},
        {Qt::Key_1, M, Key::none},
        {Qt::Key_1, A, Key::none},
        {Qt::Key_Equal, none, Key::none},
        {Qt::Key_Escape, none, Key::close},
        {Qt::Key_Backspace, none, Key::close},
        {Qt::Key_Backspace, C, Key::close},
        {Qt::Key_Delete, C | S, Key::close},
        {Qt::Key_A, none, Key::none},
    };
    for (const auto& row : rows)
        EXPECT_EQ(PinImageView::keyCommand(row.key, row.modifiers), row.expected) << row.key;

    // The table covers only the static mapping; two real key presses show that the view acts on
    // it. A keyboard zoom has no pointer position, so it is anchored at the centre: 200 / 2 and
    // 100 / 2.
    PinImageView view(QImage(20, 20, QImage::Format_RGB32));
    view.resize(200, 100);
    Calls calls;
    calls.attach(view);
    QTest::keyClick(&view, Qt::Key_Equal, Qt::ControlModifier);
    QTest::keyClick(&view, Qt::Key_Escape);
    EXPECT_EQ(calls.log, (QStringList{"zoom 1.25 at 100,50", "close"}));
}

TEST(PinImageViewTest, ContextMenuListsEveryItemWithItsChecks) {
    PinImageView view(QImage(20, 20, QImage::Format_RGB32));
    view.resize(200, 100);
    Calls calls;
    calls.attach(view);
    // The check mark tolerates a small difference: 0.805 is 0.005 from the 80% preset and still
    // ticks it, while 0.7, set further down, is 0.1 from both neighbours and ticks none.
    view.setCurrentAlpha(0.805);
    view.setClickThrough(true);
    const auto menu = view.makeMenu();
    QStringList titles;
    for (QAction* action : menu->actions())
        titles << (action->isSeparator() ? QStringLiteral("—") : action->text());
    // Separators are actions too and count in the indexes used below: 6 is the opacity submenu and
    // 11 the click-through item. Adding or moving an item means changing those numbers as well.
    EXPECT_EQ(titles, (QStringList{"识别文字并复制",
                                   "—",
                                   "放大",
                                   "缩小",
                                   "实际大小",
                                   "—",
                                   "不透明度",
                                   "旋转 90°（顺时针）",
                                   "旋转 90°（逆时针）",
                                   "水平翻转",
                                   "垂直翻转",
                                   "鼠标穿透",
                                   "缩略图模式",
                                   "—",
                                   "复位大小与透明度",
                                   "—",
                                   "复制图片",
                                   "存储为 PNG…",
                                   "—",
                                   "取消钉图"}));
    // Keys are answered through keyCommand, so the items carry no shortcuts of their own.
    for (QAction* action : menu->actions())
        EXPECT_TRUE(action->shortcut().isEmpty());
    EXPECT_TRUE(menu->actions()[11]->isChecked());
    QMenu* opacity = menu->actions()[6]->menu();
    ASSERT_TRUE(opacity);
    QStringList presets;
    QStringList checked;
    for (QAction* action : opacity->actions()) {
        presets << action->text();
        if (action->isChecked())
            checked << action->text();
    }
    EXPECT_EQ(presets, (QStringList{"100%", "80%", "60%", "40%"}));
    EXPECT_EQ(checked, QStringList{"80%"});
    view.setCurrentAlpha(0.7);
    const auto later = view.makeMenu();
    for (QAction* action : later->actions()[6]->menu()->actions())
        EXPECT_FALSE(action->isChecked()) << action->text().toStdString();

    // Each item calls its callback.
    for (QAction* action : menu->actions())
        if (!action->isSeparator() && !action->menu())
            action->trigger();
    // The loop passes over the submenu, so one preset is triggered by hand. Index 3 is 40%,
    // recorded last as alpha 0.4.
    opacity->actions()[3]->trigger();
    // The lines follow the order of the menu. Zooming out is 1 / 1.25 = 0.8, so one step in and
    // one out cancel, and both are anchored at the centre and not at the pointer.
    EXPECT_EQ(calls.log, (QStringList{"recognize", "zoom 1.25 at 100,50", "zoom 0.8 at 100,50", "resetZoom",
                                      "rotate cw", "rotate ccw", "flip h", "flip v", "clickThrough",
                                      "thumbnail", "resetAll", "copy", "save", "close", "alpha 0.4"}));
}

TEST(PinImageViewTest, ClicksCornersAndDoubleClicks) {
    PinImageView view(QImage(20, 20, QImage::Format_RGB32));
    view.resize(200, 100);
    view.show();
    Calls calls;
    calls.attach(view);
    // A press 4 points inside the bottom-right corner starts a corner drag there.
    QTest::mousePress(&view, Qt::LeftButton, {}, QPoint(196, 96));
    EXPECT_EQ(view.dragCorner(), PinCorner::bottomRight);
    // The pointer moves 50 right and 10 down from the press: 250 / 200 = 1.25 across and 110 / 100
    // = 1.1 down. The axis that moved more decides, so 1.25 is reported.
    QTest::mouseMove(&view, QPoint(246, 106));
    QTest::mouseRelease(&view, Qt::LeftButton, {}, QPoint(246, 106));
    EXPECT_FALSE(view.dragCorner());
    EXPECT_EQ(calls.log, QStringList{"resize 1.25 3"});
    calls.log.clear();

    // The middle: double click resets the zoom, with Shift toggles the thumbnail; middle button
    // resets everything.
    QTest::mouseDClick(&view, Qt::LeftButton, {}, QPoint(100, 50));
    QTest::mouseDClick(&view, Qt::LeftButton, Qt::ShiftModifier, QPoint(100, 50));
    QTest::mouseClick(&view, Qt::MiddleButton, {}, QPoint(100, 50));
    // QTest sends plain presses and releases as part of a double click; none of them may add a
    // line here.
    EXPECT_EQ(calls.log, (QStringList{"resetZoom", "thumbnail", "resetAll"}));
    calls.log.clear();

    // 60 points wide: no corners, a double click at the corner still resets the zoom.
    view.resize(60, 100);
    QTest::mousePress(&view, Qt::LeftButton, {}, QPoint(2, 2));
    // Corners need both sides above 60, so a width of exactly 60 rules them out although the
    // height is 100.
    EXPECT_FALSE(view.dragCorner());
    QTest::mouseRelease(&view, Qt::LeftButton, {}, QPoint(2, 2));
    QTest::mouseDClick(&view, Qt::LeftButton, {}, QPoint(2, 2));
    EXPECT_EQ(calls.log, QStringList{"resetZoom"});
}

TEST(PinImageViewTest, WheelZoomsAroundThePointerAndWithAltFades) {
    PinImageView view(QImage(20, 20, QImage::Format_RGB32));
    view.resize(200, 100);
    Calls calls;
    calls.attach(view);
    // Builds the event by hand to choose both deltas. A pixel delta stands for precise scrolling
    // such as a trackpad's; with a null one the angle counts, where 120 is one wheel notch. The
    // position (40, 30) is what must come back as the zoom anchor.
    const auto wheel = [&](QPoint pixel, QPoint angle, Qt::KeyboardModifiers modifiers) {
        QWheelEvent event(QPointF(40, 30), view.mapToGlobal(QPointF(40, 30)), pixel, angle, Qt::NoButton,
                          modifiers, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(&view, &event);
    };
    wheel({0, 10}, {0, 10}, Qt::AltModifier);
    // A wheel notch, turned horizontal by the toolkit while Alt is held.
    wheel({}, {120, 0}, Qt::AltModifier);
    // One notch back gives exp(-0.08), about 0.923, and so shrinks the pin.
    wheel({}, {0, -120}, {});
    // Both texts are made by QString::arg, which keeps six significant digits, so the comparison
    // needs no tolerance.
    EXPECT_EQ(calls.log, (QStringList{"alphaStep 0.04", "alphaStep 0.02",
                                      QStringLiteral("zoom %1 at 40,30").arg(std::exp(-0.08))}));
}

TEST(PinImageViewTest, DrawsTurnedAndMirroredImages) {
    const QRgb red = qRgb(255, 0, 0);
    const QRgb blue = qRgb(0, 0, 255);
    // One quarter turn: the image's top edge along the pin's right edge.
    PinImageView turned(halves({40, 20}, Qt::Vertical, red, blue));
    // The base size describes the image before the turn; the widget itself gets the exchanged
    // sides, 20 × 40.
    turned.setBasePointSize({40, 20});
    turned.resize(20, 40);
    turned.setQuarterTurns(1);
    QImage shot = turned.grab().toImage();
    // After the turn the colours meet at x = 10. Both samples keep well away from it, so smoothing
    // along the seam cannot change them.
    EXPECT_EQ(shot.pixel(15, 20), red);
    EXPECT_EQ(shot.pixel(4, 20), blue);
    // Mirrored left to right.
    PinImageView mirrored(halves({40, 20}, Qt::Horizontal, red, blue));
    mirrored.setBasePointSize({40, 20});
    mirrored.resize(40, 20);
    mirrored.setFlips(true, false);
    shot = mirrored.grab().toImage();
    // Red was on the left, so blue must be there now; the seam is at x = 20.
    EXPECT_EQ(shot.pixel(8, 10), blue);
    EXPECT_EQ(shot.pixel(32, 10), red);
}

TEST(PinImageViewTest, NewerBadgeReplacesTheOlderAndKeepsItsOwnTime) {
    // Collects the delayed calls with their delays in place of real timers, so the test decides
    // when each one runs. It is declared before the view because the view's scheduler refers to
    // it.
    std::vector<std::pair<int, std::function<void()>>> pending;
    PinImageView view(
        QImage(20, 20, QImage::Format_RGB32),
        [&](int ms, QObject*, std::function<void()> call) { pending.emplace_back(ms, std::move(call)); });
    view.resize(200, 100);
    view.showBadge("125%");
    view.showBadge("156%");
    EXPECT_EQ(view.badgeText(), "156%");
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0].first, 900);
    // The older badge's timer runs while the newer badge is showing. It must notice that its badge
    // is gone, or "156%" would vanish early.
    pending[0].second();
    EXPECT_EQ(view.badgeText(), "156%");
    pending[1].second();
    EXPECT_FALSE(view.badgeText());
}

TEST(PinImageViewTest, CloseButtonOnLargeEnoughPinsShowsOnHover) {
    PinImageView view(QImage(20, 20, QImage::Format_RGB32));
    view.resize(40, 100);
    view.show();
    EXPECT_EQ(view.closeButton(), nullptr);
    view.resize(200, 100);
    // At 40 points wide there was no button at all, so the pointer is checked before it is used.
    ASSERT_NE(view.closeButton(), nullptr);
    // The button is 18 wide and 6 from the right edge: 200 - 6 - 18 = 176.
    EXPECT_EQ(view.closeButton()->geometry(), QRect(176, 6, 18, 18));
    EXPECT_EQ(view.closeButton()->toolTip(), "取消钉图 ⎋");
    // isVisibleTo asks about the button relative to the view, so the answer does not depend on the
    // window being on screen.
    EXPECT_FALSE(view.closeButton()->isVisibleTo(&view));
    QEnterEvent enter(QPointF(50, 50), QPointF(50, 50), QPointF(50, 50));
    QCoreApplication::sendEvent(&view, &enter);
    EXPECT_TRUE(view.isHovering());
    EXPECT_TRUE(view.closeButton()->isVisibleTo(&view));
    // A smaller pin leaves the button where it was.
    view.resize(30, 30);
    // At x = 176 the button now lies outside the 30-point view, which clips it.
    EXPECT_EQ(view.closeButton()->geometry(), QRect(176, 6, 18, 18));
}
