#include "Capture/CaptureOverlayView.h"

#include "Capture/OverlayChrome.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

QImage white(QSize size) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::white);
    return image;
}

struct ViewFixture {
    // A widget can be constructed only once a QApplication exists, so one must be running before a
    // test builds this fixture.
    CaptureOverlayView view;
    ViewFixture(QSize size = QSize(400, 300)) {
        view.resize(size);
        view.frozenImage = white(size);
    }
    // grab() paints a widget that was never shown, straight from its current fields. Its pixmap
    // scales with the device pixel ratio, so the fixed pixel positions in these tests count on a
    // ratio of 1.
    QImage render() { return view.grab().toImage(); }
};

} // namespace

// White keeps about 82% of its 255 at rest (209) and about 70% during a drag (179). A non-empty
// regionLocal is what switches the view to the deeper dimming. The selection covers x 200 to 300
// and y 100 to 180, so (10, 10) samples the shade and (250, 140) the hole.
TEST(CaptureOverlayViewTest, DimsWhiteTo209AtRestAnd179WhileDragging) {
    ViewFixture f;
    EXPECT_EQ(f.render().pixelColor(10, 10), QColor(209, 209, 209));
    f.view.regionLocal = QRectF(200, 100, 100, 80);
    const QImage dragging = f.render();
    EXPECT_EQ(dragging.pixelColor(10, 10), QColor(179, 179, 179));
    EXPECT_EQ(dragging.pixelColor(250, 140), QColor(Qt::white)) << "the selection is the hole";
}

TEST(CaptureOverlayViewTest, HoleAroundTheHighlightWithOrWithoutItsLabel) {
    ViewFixture f;
    const QRectF highlight(100, 100, 80, 40);
    f.view.hoverLocal = highlight;
    // No label: no accent fill or outline, but the hole is cut: 30 left, right and above, 42 below.
    QImage image = f.render();
    // The highlight spans 100 to 180 by 100 to 140, so with its margins the hole spans x 70 to 210
    // and y 70 to 182. The samples sit just inside and just outside those edges; y 182 is already
    // the first dimmed row below.
    EXPECT_EQ(image.pixelColor(140, 120), QColor(Qt::white));
    EXPECT_EQ(image.pixelColor(100, 100), QColor(Qt::white));
    EXPECT_EQ(image.pixelColor(71, 71), QColor(Qt::white));
    EXPECT_EQ(image.pixelColor(209, 181), QColor(Qt::white));
    EXPECT_EQ(image.pixelColor(69, 120), QColor(209, 209, 209));
    EXPECT_EQ(image.pixelColor(140, 69), QColor(209, 209, 209));
    EXPECT_EQ(image.pixelColor(140, 182), QColor(209, 209, 209));
    EXPECT_EQ(image.pixelColor(211, 120), QColor(209, 209, 209));

    f.view.hoverLabel = QStringLiteral("Editor");
    image = f.render();
    // The label starts 8 inside the highlight and is 24 high, so it ends at y 132. Sampling at y
    // 135 therefore reads the accent tint and not the label.
    EXPECT_NE(image.pixelColor(170, 135), QColor(Qt::white)) << "tinted with the accent";
    EXPECT_NE(image.pixelColor(100, 120), QColor(Qt::white)) << "outlined";
    EXPECT_EQ(image.pixelColor(71, 71), QColor(Qt::white));
}

TEST(CaptureOverlayViewTest, SizeLabelOnlyAbove40By30WithPixelsAtTheScale) {
    // Both sides must exceed their limit: 41 × 30 still shows nothing because the height only
    // equals 30.
    EXPECT_FALSE(OverlayChrome::showsSize(QSizeF(40, 30)));
    EXPECT_FALSE(OverlayChrome::showsSize(QSizeF(41, 30)));
    EXPECT_TRUE(OverlayChrome::showsSize(QSizeF(41, 31)));
    EXPECT_EQ(OverlayChrome::sizeText(QSizeF(41, 31), 2), QStringLiteral("41 × 31   82 × 62 px"));
    // Pixels are scaled from the unrounded size: 100.5 × 1.5 = 150.75 gives 151, and 30.4 × 1.5 =
    // 45.6 gives 46. Scaling the already rounded 101 × 30 would give 152 × 45.
    EXPECT_EQ(OverlayChrome::sizeText(QSizeF(100.5, 30.4), 1.5), QStringLiteral("101 × 30   151 × 46 px"));
}

TEST(CaptureOverlayViewTest, SizeLabelPlacementNearTheEdges) {
    const QRectF bounds(0, 0, 1000, 600);
    const QSizeF text(100, 14); // label 116 × 22
    struct Row {
        const char* name;
        QRectF selection;
        QPointF origin;
    };
    // The gap is 8 on whichever side is used. Above: 200 - 8 - 22 = 170. With the top at 10 that
    // would be -20, so the label goes below at 110 + 8 = 118. A selection of full height leaves no
    // room on either side, hence 600 - 8 - 22 = 570. The x always follows the selection's left
    // edge, even where 950 + 116 runs past 1000.
    const Row rows[] = {
        {"above the selection", QRectF(200, 200, 300, 100), QPointF(200, 170)},
        {"below it at the top edge", QRectF(200, 10, 300, 100), QPointF(200, 118)},
        {"inside its bottom when it fills the height", QRectF(200, 0, 300, 600), QPointF(200, 570)},
        {"not clamped at the right edge", QRectF(950, 200, 50, 100), QPointF(950, 170)},
    };
    for (const Row& row : rows) {
        const QRectF badge = OverlayChrome::badgeRect(text, row.selection, bounds);
        EXPECT_EQ(badge.topLeft(), row.origin) << row.name;
        EXPECT_EQ(badge.size(), QSizeF(116, 22)) << row.name;
    }
}

TEST(CaptureOverlayViewTest, ColourPanelPlacementNearTheCorners) {
    const QRectF bounds(0, 0, 1000, 600);
    const QSizeF text(60, 14); // panel 100 × 28
    struct Row {
        const char* name;
        QPointF pointer;
        QPointF origin;
    };
    // The panel keeps 18 from the pointer on both axes: 500 + 18 = 518 and 300 - 18 - 28 = 254. At
    // x 950 it would end at 1068, so it flips to 950 - 18 - 100 = 832; at y 10 it flips down to
    // 28. The limit of 8 from the edges comes last: y 654 becomes 600 - 8 - 28 = 564.
    const Row rows[] = {
        {"up and to the right", QPointF(500, 300), QPointF(518, 254)},
        {"top right: down and to the left", QPointF(950, 10), QPointF(832, 28)},
        {"top left: down only", QPointF(10, 10), QPointF(28, 28)},
        {"left edge with room above: never closer than 8", QPointF(-50, 300), QPointF(8, 254)},
        {"bottom edge: never closer than 8", QPointF(500, 700), QPointF(518, 564)},
    };
    for (const Row& row : rows)
        EXPECT_EQ(OverlayChrome::colorPanelRect(text, row.pointer, bounds).topLeft(), row.origin) << row.name;
}

TEST(CaptureOverlayViewTest, HighlightLabelInsideTheTopOrAboveTheBottomNearTheScreensBottom) {
    const QRectF bounds(0, 0, 1000, 600);
    const QSizeF text(60, 14); // label 76 × 24
    // The label sits 8 in from the highlight's left and top as long as it fits the screen. In the
    // next case it would end at 588 + 24 = 612, past 600, so it is placed from the bottom edge
    // instead: 596 - 8 - 24 = 564.
    EXPECT_EQ(OverlayChrome::labelRect(text, QRectF(100, 0, 400, 300), bounds), QRectF(108, 8, 76, 24));
    // An element shorter than the label at the bottom: 8 above its bottom edge.
    EXPECT_EQ(OverlayChrome::labelRect(text, QRectF(100, 580, 50, 16), bounds), QRectF(108, 564, 76, 24));
    // A long text is cut to the view's width less 24.
    EXPECT_EQ(OverlayChrome::labelRect(QSizeF(5000, 14), QRectF(0, 0, 100, 100), bounds).width(), 976);
}

TEST(CaptureOverlayViewTest, HintPillIsCentredAndFiftySixAboveTheBottom) {
    // The padding adds 28 to the width and 14 to the height, giving 328 × 30. Then x = (1000 -
    // 328) / 2 = 336 and y = 600 - 56 - 30 = 514.
    const QRectF pill = OverlayChrome::hintRect(QSizeF(300, 16), QRectF(0, 0, 1000, 600));
    EXPECT_EQ(pill, QRectF(336, 514, 328, 30));
}

TEST(CaptureOverlayViewTest, PointerMoveRepaintsOnlyTheCrosshairAndPanel) {
    ViewFixture f(QSize(3840, 2160));
    f.view.showsHint = true;
    f.view.hintText = QStringLiteral("hint");
    f.view.cursorLocal = QPointF(1000, 800);
    f.view.colorSwatch = QColor(Qt::red);
    f.view.colorText = QStringLiteral("#FF0000");
    // Makes the present state the baseline; without it the hint, the panel and the first crosshair
    // would count as changes too.
    f.view.redraw();
    EXPECT_TRUE(f.view.changedRegion().isEmpty());
    f.view.cursorLocal = QPointF(1010, 805);
    const QRegion changed = f.view.changedRegion();
    qint64 area = 0;
    // The rectangles of a QRegion do not overlap, so their areas can simply be added. The limit is
    // 2% of the view.
    for (const QRect& r : changed)
        area += qint64(r.width()) * r.height();
    EXPECT_LT(area, 3840 * 2160 / 50);
    // The region must hold the new lines at y 805 and x 1010 as well as the old one at x 1000, or
    // the previous crosshair would stay on screen.
    EXPECT_TRUE(changed.contains(QPoint(3000, 805)));
    EXPECT_TRUE(changed.contains(QPoint(1010, 2000)));
    EXPECT_TRUE(changed.contains(QPoint(1000, 100)));
    EXPECT_FALSE(changed.contains(QPoint(3000, 1500)));

    // Starting a drag changes the dimming everywhere.
    f.view.redraw();
    f.view.regionLocal = QRectF(100, 100, 50, 50);
    EXPECT_EQ(f.view.changedRegion(), QRegion(0, 0, 3840, 2160));
}

TEST(CaptureOverlayViewTest, EventsBecomeCallbacksInGlobalCoordinates) {
    ViewFixture f;
    std::vector<std::string> calls;
    std::optional<QPointF> last;
    f.view.onMove = [&](QPointF p) { calls.push_back("move"); last = p; };
    f.view.onDown = [&](QPointF p) { calls.push_back("down"); last = p; };
    f.view.onDrag = [&](QPointF p) { calls.push_back("drag"); last = p; };
    f.view.onUp = [&](QPointF p) { calls.push_back("up"); last = p; };
    f.view.onCancel = [&] { calls.push_back("cancel"); };

    auto mouse = [&](QEvent::Type type, QPointF local, Qt::MouseButton button, Qt::MouseButtons buttons) {
        // The global position is shifted by 1000 from the local one, so a callback that passed on
        // local coordinates would fail the check for (1020, 20).
        QMouseEvent event(type, local, local + QPointF(1000, 0), button, buttons, Qt::NoModifier);
        QApplication::sendEvent(&f.view, &event);
    };
    mouse(QEvent::MouseMove, {10, 10}, Qt::NoButton, Qt::NoButton);
    mouse(QEvent::MouseButtonPress, {10, 10}, Qt::LeftButton, Qt::LeftButton);
    // A move event carries no button of its own; the held left button in the last argument is what
    // turns it from a move into a drag.
    mouse(QEvent::MouseMove, {20, 20}, Qt::NoButton, Qt::LeftButton);
    mouse(QEvent::MouseButtonRelease, {20, 20}, Qt::LeftButton, Qt::NoButton);
    EXPECT_EQ(last, QPointF(1020, 20));
    // A right press and Escape each report a cancel, which accounts for the two at the end of the
    // expected list.
    mouse(QEvent::MouseButtonPress, {20, 20}, Qt::RightButton, Qt::RightButton);
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier, 9, 0, 0);
    QApplication::sendEvent(&f.view, &escape);
    EXPECT_EQ(calls, (std::vector<std::string>{"move", "down", "drag", "up", "cancel", "cancel"}));
}

TEST(CaptureOverlayViewTest, CrosshairShadowLiesOneBelowNotBeside) {
    ViewFixture f;
    f.view.cursorLocal = QPointF(200, 150);
    const QImage image = f.render();
    const QColor dimmed(209, 209, 209);
    // Far from the pointer along each line: the light line, and a darker one only below it.
    const auto column = [&](int x) { return image.pixelColor(x, 40); };
    const auto row = [&](int y) { return image.pixelColor(40, y); };
    EXPECT_NE(column(200), dimmed) << "the vertical line";
    EXPECT_EQ(column(199), dimmed);
    EXPECT_EQ(column(201), dimmed) << "no shadow to the right of the vertical line";
    EXPECT_NE(row(150), dimmed) << "the horizontal line";
    EXPECT_LT(row(151).red(), dimmed.red()) << "the shadow below the horizontal line";
    EXPECT_EQ(row(149), dimmed);
    EXPECT_EQ(row(152), dimmed);
}

namespace {

// Every value of every channel, in a picture no fill could stand in for.
QImage noisy(QSize size) {
    QImage image(size, QImage::Format_RGB32);
    // The fixed seed gives the same picture on each run, so a failure can be repeated.
    std::uint32_t state = 12345;
    for (int y = 0; y < size.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            state = state * 1664525u + 1013904223u;
            // Drops the lowest 8 bits, which repeat after short cycles in a generator that wraps
            // at 2^32, and sets the alpha byte to 0xff as Format_RGB32 expects.
            line[x] = 0xff000000u | (state >> 8);
        }
    }
    return image;
}

// A backdrop as the X server would hold it: the picture through the shade.
class ShadedBackdrop : public ScreenGrabber::Backdrop {
public:
    // Copies the picture before changing it, then looks up each of the three channels separately
    // in the same table, indexed by the channel's value from 0 to 255.
    ShadedBackdrop(const QImage& picture, const ScreenGrabber::Shade& shade) : m_image(picture.copy()) {
        for (int y = 0; y < m_image.height(); ++y) {
            auto* line = reinterpret_cast<QRgb*>(m_image.scanLine(y));
            for (int x = 0; x < m_image.width(); ++x)
                line[x] = qRgb(shade[qRed(line[x])], shade[qGreen(line[x])], shade[qBlue(line[x])]);
        }
    }
    QImage image() const override { return m_image; }
    // Reports success without touching any window; these tests only use the image.
    bool setAsBackground(std::uint32_t) override { return true; }

private:
    QImage m_image;
};

} // namespace

TEST(CaptureOverlayViewTest, ShadeIsThePaintedDimmingOfEveryChannelValue) {
    const QImage picture = noisy(QSize(512, 64));
    for (const double dim : {CaptureOverlayView::restDim, CaptureOverlayView::dragDim}) {
        QImage painted = picture.copy();
        // The temporary painter is destroyed at the end of this statement, so painting has
        // finished before the image is compared.
        QPainter(&painted).fillRect(painted.rect(), CaptureOverlayView::dimColor(dim));
        // The images must match exactly, so a table that rounds even one channel value differently
        // from QPainter's blending fails here.
        EXPECT_EQ(ShadedBackdrop(picture, CaptureOverlayView::shade(dim)).image(), painted) << dim;
    }
    EXPECT_EQ(CaptureOverlayView::shade(CaptureOverlayView::restDim)[255], 209);
    EXPECT_EQ(CaptureOverlayView::shade(CaptureOverlayView::restDim)[0], 0);
}

TEST(CaptureOverlayViewTest, BackdropPaintsExactlyWhatTheDimmingPaints) {
    const QSize size(400, 300);
    const QImage picture = noisy(size);
    struct Row {
        const char* name;
        // std::function lets lambdas of different types share one array, and the same setter runs
        // on both views so that they differ only in the backdrop.
        std::function<void(CaptureOverlayView&)> set;
    };
    const Row rows[] = {
        {"at rest", [](CaptureOverlayView&) {}},
        {"with a highlight, its label and hole",
         [](CaptureOverlayView& v) {
             v.hoverLocal = QRectF(100, 100, 80, 40);
             v.hoverLabel = QStringLiteral("Editor");
         }},
        {"with the pointer, the colour and the hint",
         [](CaptureOverlayView& v) {
             v.cursorLocal = QPointF(200, 150);
             v.colorSwatch = QColor(Qt::red);
             v.colorText = QStringLiteral("#FF0000");
             v.showsHint = true;
             v.hintText = QStringLiteral("hint");
         }},
        {"while dragging (the backdrop is not the deeper dimming)",
         [](CaptureOverlayView& v) { v.regionLocal = QRectF(50, 60, 120, 90); }},
    };
    for (const Row& row : rows) {
        CaptureOverlayView plain;
        plain.resize(size);
        plain.frozenImage = picture;
        row.set(plain);
        CaptureOverlayView backed;
        backed.resize(size);
        backed.frozenImage = picture;
        // The backdrop is shaded for rest in each row, including the drag. There it holds white as
        // 209 where 179 is needed, so a view that used it unchanged would not match the plain one.
        backed.backdrop = std::make_shared<ShadedBackdrop>(picture, CaptureOverlayView::shade(CaptureOverlayView::restDim));
        row.set(backed);
        EXPECT_EQ(backed.grab().toImage(), plain.grab().toImage()) << row.name;
    }
}
