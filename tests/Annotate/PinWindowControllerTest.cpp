/*
 * Runs PinWindowController, and at the end PinBoard, with real Qt widgets but with the clipboard,
 * save dialog, clock, text recognition, sounds and log replaced by recorders. Outside supplies
 * those services, and the fixture builds pins on them and presents them at a known place. Tests
 * then call the controller directly or fire the view's callbacks as user input would, and read
 * back the frame, zoom, opacity and badge. The services and sinks point into Outside, so it has to
 * outlive each controller made from it.
 */
#include "Annotate/PinBoard.h"
#include "Annotate/PinImageView.h"
#include "Annotate/PinPanel.h"
#include "Annotate/PinWindowController.h"

#include "Clipboard/FakeDesktop.h"
#include "Platform/Log.h"
#include "Platform/PasteboardTypes.h"
#include "Platform/Sound.h"

#include <QCursor>
#include <QDir>
#include <QEnterEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QTemporaryDir>
#include <QToolButton>

#include <gtest/gtest.h>

namespace {

// Red follows x and green follows y, so at the small sizes whose pixels are compared a turned or
// mirrored copy cannot equal the original.
QImage gradient(int w, int h) {
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixel(x, y, qRgb(x % 256, y % 256, (x * 7 + y) % 256));
    return image;
}

// What a pin did outside itself.
struct Outside {
    FakeWindowSystem windows;
    QList<PasteboardEntries> writes;
    QList<QImage> recognized;
    std::optional<QString> savePath;
    QStringList proposedNames;
    QStringList sounds;
    QStringList logLines;
    QList<QWidget*> resigned;

    // The sinks hand back the pointer given with them, which is how these captureless lambdas
    // reach the object. It must not move while they are set.
    Outside() {
        Sound::setSink([](const QString& name, void* c) { static_cast<Outside*>(c)->sounds << name; }, this);
        Log::setSink([](const QString& line, void* c) { static_cast<Outside*>(c)->logLines << line; }, this);
    }
    // Detaches the sinks, since a later sound or log line would otherwise be written into a
    // destroyed object.
    ~Outside() {
        Sound::setSink(nullptr, nullptr);
        Log::setSink(nullptr, nullptr);
    }

    // Each call returns a new set of callbacks that all write to this one object, so several pins
    // in a test share its lists.
    PinServices services() {
        PinServices s;
        s.writePasteboard = [this](const PasteboardEntries& entries) { writes << entries; };
        s.recognize = [this](const QImage& image) { recognized << image; };
        // The name is recorded before the answer is chosen, so a cancelled dialog can be counted
        // too.
        s.chooseSavePath = [this](QWidget*, const QString& name) -> std::optional<QString> {
            proposedNames << name;
            if (!savePath)
                return std::nullopt;
            return QDir(*savePath).filePath(name);
        };
        // A fixed clock makes the proposed file name predictable.
        s.now = [] { return QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9)); };
        s.resignKey = [this](QWidget* panel) { resigned << panel; };
        s.windows = &windows;
        return s;
    }
};

class PinWindowControllerTest : public ::testing::Test {
protected:
    // Built anew for each test and destroyed after the test body's local pins, which keeps the
    // services valid for them.
    Outside outside;

    // A pin of the pixel size at scale 1, shown at (100, 100).
    std::unique_ptr<PinWindowController> pin(int w, int h, double scale = 1) {
        auto controller = std::make_unique<PinWindowController>(gradient(w, h), scale, outside.services());
        // The captured area is the pixel size in points: 200 × 100 at scale 2 gives 100 × 50.
        // Scales below 1 count as 1 here, which also avoids dividing by zero.
        controller->present(QRectF(100, 100, w / std::max(scale, 1.0), h / std::max(scale, 1.0)));
        return controller;
    }
    static QRectF frame(const PinWindowController& c) { return c.panel()->frame(); }
    // A missing badge reads as an empty string, so tests that must prove there is none ask
    // badgeText() itself.
    static QString badge(const PinWindowController& c) { return c.view()->badgeText().value_or(QString()); }
};

} // namespace

TEST_F(PinWindowControllerTest, StartsAtThePointSizeOverTheCapturedArea) {
    const auto c = pin(200, 100, 2);
    EXPECT_EQ(c->baseSize(), QSizeF(100, 50));
    EXPECT_EQ(frame(*c), QRectF(100, 100, 100, 50));
    EXPECT_EQ(c->zoom(), 1);
    EXPECT_EQ(c->alpha(), 1);
    EXPECT_FALSE(c->isClickThrough());
    EXPECT_TRUE(c->panel()->isVisible());
    // A pin appears on top without taking the focus from the window in use.
    EXPECT_TRUE(c->panel()->testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_TRUE(c->panel()->windowFlags() & Qt::WindowStaysOnTopHint);
    // The whole window takes the pointer.
    EXPECT_EQ(outside.windows.inputAreas, QList<std::optional<QRect>>{std::nullopt});
}

TEST_F(PinWindowControllerTest, ZoomClampsAnchorsAndIgnoresTinyChanges) {
    const auto c = pin(200, 100);
    c->setZoom(20, std::nullopt);
    EXPECT_EQ(c->zoom(), 8);
    EXPECT_EQ(badge(*c), "800%");
    c->setZoom(0.01, std::nullopt);
    EXPECT_EQ(c->zoom(), 0.1);
    EXPECT_EQ(badge(*c), "10%");
    // The frame follows the clamped zoom and not the requested one: 200 × 0.1 by 100 × 0.1.
    EXPECT_EQ(frame(*c).size(), QSizeF(20, 10));

    const auto d = pin(200, 100);
    // A change of 0.0005 is too small to count, so neither the zoom nor the badge may react. A
    // fresh pin is used because the first one already shows a badge.
    d->setZoom(1.0005, std::nullopt);
    EXPECT_EQ(d->zoom(), 1);
    EXPECT_FALSE(d->view()->badgeText());
    d->setZoom(2, QPointF(50, 25));
    // The anchor is a quarter of the way in on both axes, at screen point (150, 125). Doubled, the
    // pin puts a quarter of 400 and of 200 before that point: 150 - 100 = 50 and 125 - 50 = 75.
    EXPECT_EQ(frame(*d), QRectF(50, 75, 400, 200));
    EXPECT_EQ(badge(*d), "200%");
    // Through the view: a step multiplies the zoom, the reset returns to 1 around the centre.
    d->view()->onZoomStep(1.25, std::nullopt);
    EXPECT_DOUBLE_EQ(d->zoom(), 2.5);
    d->view()->onResetZoom();
    EXPECT_EQ(d->zoom(), 1);
    EXPECT_EQ(frame(*d).size(), QSizeF(200, 100));
}

TEST_F(PinWindowControllerTest, CornerDragLimitsAreRelativeToTheStartFrame) {
    const auto c = pin(300, 200);
    // A factor of 0.1 would give 30 × 20. The larger side may not go below 48, so the factor
    // becomes 48 / 300 = 0.16 and the height 200 × 0.16 = 32.
    c->view()->onResize(0.1, PinCorner::bottomRight, {300, 200}, {100, 100});
    EXPECT_EQ(frame(*c), QRectF(100, 100, 48, 32));
    EXPECT_DOUBLE_EQ(c->zoom(), 0.16);
    EXPECT_EQ(badge(*c), "16%");

    // From zoom 4 a drag may grow the pin to 8 times that frame; the zoom then reads 8.
    const auto d = pin(100, 50);
    d->setZoom(4, std::nullopt);
    const QRectF start = frame(*d);
    // The start frame is 400 × 200, so eight times it is 3200 × 1600. Dragging the top-left corner
    // keeps the bottom-right one in place, which is why that point is passed.
    d->view()->onResize(100, PinCorner::topLeft, start.size(), start.bottomRight());
    EXPECT_EQ(frame(*d).size(), QSizeF(3200, 1600));
    EXPECT_EQ(frame(*d).bottomRight(), start.bottomRight());
    // The width is 32 times the base, yet the zoom stops at 8. After such a drag the zoom can no
    // longer be worked out from the frame, or the frame from the zoom.
    EXPECT_EQ(d->zoom(), 8);
    // Shrinking a very large pin to a 48-point side leaves the zoom at 0.1, not 0.048.
    const auto e = pin(1000, 500);
    e->view()->onResize(0.001, PinCorner::bottomRight, {1000, 500}, {0, 0});
    EXPECT_EQ(frame(*e).size(), QSizeF(48, 24));
    EXPECT_EQ(e->zoom(), 0.1);
}

TEST_F(PinWindowControllerTest, TurnsExchangeSidesAndZoomKeepsTheTurnedAspect) {
    const auto c = pin(300, 100);
    const QPointF centre = frame(*c).center();
    c->rotate(true);
    // The centre is (250, 150), so the turned frame starts at (200, 0). It touches the top of the
    // screen: the 8-point margin used when a pin is placed is not applied to turns.
    EXPECT_EQ(frame(*c), QRectF(centre.x() - 50, centre.y() - 150, 100, 300));
    EXPECT_EQ(c->zoom(), 1);
    EXPECT_EQ(badge(*c), "旋转 90°");
    c->setZoom(2, std::nullopt);
    EXPECT_EQ(frame(*c).size(), QSizeF(200, 600));
    for (int i = 0; i < 3; ++i)
        c->rotate(true);
    // Four turns in all wrap back to 0, and a turn back from 0 gives 3 and not -1.
    EXPECT_EQ(c->quarterTurns(), 0);
    EXPECT_EQ(badge(*c), "旋转 0°");
    EXPECT_EQ(c->zoom(), 2);
    c->rotate(false);
    EXPECT_EQ(c->quarterTurns(), 3);
    EXPECT_EQ(badge(*c), "旋转 270°");
}

TEST_F(PinWindowControllerTest, MirrorsToggleWithTheSameBadgeAndKeepTheFrame) {
    const auto c = pin(300, 100);
    const QRectF before = frame(*c);
    c->flip(true);
    EXPECT_TRUE(c->flipH());
    EXPECT_EQ(badge(*c), "水平翻转");
    c->flip(true);
    EXPECT_FALSE(c->flipH());
    // The badge names the action and not the resulting state, so switching the mirror off shows
    // the same text.
    EXPECT_EQ(badge(*c), "水平翻转");
    c->flip(false);
    EXPECT_TRUE(c->flipV());
    EXPECT_EQ(badge(*c), "垂直翻转");
    EXPECT_EQ(frame(*c), before);
}

TEST_F(PinWindowControllerTest, OpacityStaysWithinItsRange) {
    const auto c = pin(100, 100);
    const std::tuple<double, double, const char*> rows[] = {
        {0.05, 0.15, "15%"}, {2, 1, "100%"}, {0.6, 0.6, "60%"}, {0.805, 0.805, "81%"}};
    // Out-of-range values are clamped and the badge shows the clamped value. 0.805 is kept as it
    // is, and only its text is rounded, from 80.5 to 81.
    for (const auto& [asked, expected, text] : rows) {
        c->setAlpha(asked);
        EXPECT_DOUBLE_EQ(c->alpha(), expected);
        // The toolkit keeps a window's opacity in 8 bits.
        EXPECT_NEAR(c->panel()->windowOpacity(), expected, 1 / 255.0);
        EXPECT_EQ(badge(*c), QString::fromUtf8(text));
    }
    c->setAlpha(0.6);
    // Opacity steps are added, 0.6 + 0.04, whereas zoom steps multiply.
    c->view()->onAlphaStep(0.04);
    EXPECT_DOUBLE_EQ(c->alpha(), 0.64);
}

TEST_F(PinWindowControllerTest, ThumbnailRestoresTheSavedFrameExactly) {
    const auto c = pin(600, 300);
    const QRectF saved = frame(*c);
    c->toggleThumbnail();
    EXPECT_EQ(frame(*c).size(), QSizeF(140, 70));
    EXPECT_EQ(frame(*c).center(), saved.center());
    EXPECT_EQ(badge(*c), "缩略图");
    EXPECT_DOUBLE_EQ(c->zoom(), 140.0 / 600);
    // A zoom made while the pin is a thumbnail is dropped on the way back: the saved frame and
    // zoom 1 return, not 0.5.
    c->setZoom(0.5, std::nullopt);
    c->toggleThumbnail();
    EXPECT_EQ(frame(*c), saved);
    EXPECT_FALSE(c->thumbnailFrame());
    EXPECT_EQ(c->zoom(), 1);
    EXPECT_EQ(badge(*c), "已还原");

    const auto thin = pin(1000, 50);
    thin->toggleThumbnail();
    // Fitting the width to 140 would leave a height of 50 × 0.14 = 7, so the short side is raised
    // to 48 and the aspect is given up.
    EXPECT_EQ(frame(*thin).size(), QSizeF(140, 48));
    const auto small = pin(100, 80);
    small->toggleThumbnail();
    // A pin that already fits is not enlarged.
    EXPECT_EQ(frame(*small).size(), QSizeF(100, 80));
}

TEST_F(PinWindowControllerTest, ResetAllUndoesTurnMirrorOpacityAndThumbnail) {
    const auto c = pin(300, 100);
    c->rotate(true);
    c->flip(true);
    c->flip(false);
    c->setAlpha(0.4);
    // The thumbnail comes last, so the frame it saves is the turned 100 × 300 one. The reset must
    // discard that frame and not restore it.
    c->toggleThumbnail();
    // Read after the changes, because the reset rebuilds the base size around wherever the pin's
    // centre is at that moment.
    const QPointF centre = frame(*c).center();
    c->resetAll();
    EXPECT_EQ(c->quarterTurns(), 0);
    EXPECT_FALSE(c->flipH());
    EXPECT_FALSE(c->flipV());
    EXPECT_EQ(c->alpha(), 1);
    EXPECT_EQ(c->panel()->windowOpacity(), 1);
    EXPECT_FALSE(c->thumbnailFrame());
    EXPECT_EQ(frame(*c).size(), QSizeF(300, 100));
    EXPECT_EQ(frame(*c).center(), centre);
    EXPECT_EQ(c->zoom(), 1);
    EXPECT_EQ(badge(*c), "已复位");
}

TEST_F(PinWindowControllerTest, ClickThroughLeavesOnlyTheExitSpotTakingThePointer) {
    const auto c = pin(300, 100);
    // Presenting the pin already recorded an input area; clearing it lets the indexes below count
    // only the changes made here.
    outside.windows.inputAreas.clear();
    c->toggleClickThrough();
    EXPECT_TRUE(c->isClickThrough());
    EXPECT_TRUE(c->view()->isClickThrough());
    EXPECT_EQ(badge(*c), "鼠标穿透：开");
    ASSERT_EQ(outside.windows.inputAreas.size(), 1);
    // An 18-point square, 6 points in from the top-left corner, is all that still takes the
    // pointer.
    EXPECT_EQ(outside.windows.inputAreas[0], QRect(6, 6, 18, 18));
    // The exit spot ends it.
    c->view()->onToggleClickThrough();
    EXPECT_FALSE(c->isClickThrough());
    EXPECT_EQ(badge(*c), "鼠标穿透：关");
    // Back to the whole window, whatever size it grows to.
    EXPECT_EQ(outside.windows.inputAreas.value(1), std::nullopt);
    // value(1) would also give nullopt if the entry were missing, so this count is what proves
    // that the second call was made.
    EXPECT_EQ(outside.windows.inputAreas.size(), 2);
}

TEST_F(PinWindowControllerTest, ClickThroughOnGivesUpTheKeyboard) {
    const auto c = pin(300, 100);
    // Focus is given first, so that losing it can be observed.
    c->view()->setFocus();
    c->toggleClickThrough();
    EXPECT_EQ(outside.resigned, QList<QWidget*>{c->panel()});
    EXPECT_FALSE(c->view()->hasFocus());
    // Switching it off takes nothing from anyone; the pin is clicked to get the keys again.
    c->toggleClickThrough();
    EXPECT_EQ(outside.resigned.size(), 1);
}

TEST_F(PinWindowControllerTest, LandsOnTheScreenWhereTheCaptureStarts) {
    // The origins below hold only for this arrangement of four screens, so with any other number
    // the test stops here.
    ASSERT_EQ(QGuiApplication::screens().size(), 4);
    struct Row {
        const char* name;
        QRectF captured;
        QPointF origin;
    };
    // A: 0,0 1920×1080; B: 1920,0 1920×1080; C below A; D: 3840,140 1280×800. Every pin keeps
    // 8 from the edges of the screen that holds the captured area's top-left corner.
    const Row rows[] = {
        {"the whole second screen", QRectF(1920, 0, 1920, 1080), QPointF(1912, 8)},
        {"a region from the second screen's left edge", QRectF(1920, 300, 400, 200), QPointF(1928, 300)},
        {"a region one point further", QRectF(1921, 300, 400, 200), QPointF(1928, 300)},
        {"a region across the border, from the first screen", QRectF(1800, 300, 400, 200),
         QPointF(1512, 300)},
        {"a region from the top edge of the screen below", QRectF(0, 1080, 400, 200), QPointF(8, 1088)},
        {"the whole screen below", QRectF(0, 1080, 1920, 1080), QPointF(-8, 1088)},
        {"the corner of the smaller screen at an offset", QRectF(3840, 140, 300, 200), QPointF(3848, 148)},
        {"a point on no screen: the main one", QRectF(3840, 0, 300, 200), QPointF(1612, 8)},
    };
    for (const Row& row : rows) {
        // Built without the fixture's helper, which would present the pin at (100, 100). At scale
        // 1 the image has the size of the captured area.
        auto c = std::make_unique<PinWindowController>(
            gradient(int(row.captured.width()), int(row.captured.height())), 1, outside.services());
        c->present(row.captured);
        EXPECT_EQ(frame(*c), QRectF(row.origin, row.captured.size())) << row.name;
    }
}

TEST_F(PinWindowControllerTest, CancelledSaveDialogClearsTheChromeOnceThePointerHasLeft) {
    // Parks the real pointer away from the pin, which covers x 100 to 400 and y 100 to 200. The
    // enter event below then makes the view believe otherwise.
    QCursor::setPos(1500, 900);
    const auto c = pin(300, 100);
    PinImageView* view = c->view();
    // The pointer was on the pin when the dialog opened; the dialog kept its leaving from the
    // pin, and it was cancelled with the pointer far away.
    QEnterEvent enter(QPointF(150, 50), QPointF(250, 150), QPointF(250, 150));
    QCoreApplication::sendEvent(view, &enter);
    ASSERT_TRUE(view->isHovering());
    ASSERT_TRUE(view->closeButton() && view->closeButton()->isVisibleTo(view));
    c->savePanel();
    // No save path is set, so the dialog is cancelled; the one recorded name shows that it did
    // open.
    EXPECT_EQ(outside.proposedNames.size(), 1);
    EXPECT_FALSE(view->isHovering());
    EXPECT_FALSE(view->closeButton()->isVisibleTo(view));
}

TEST_F(PinWindowControllerTest, CopyPutsTheUntouchedImageAndFailureLeavesTheClipboard) {
    const auto c = pin(64, 32);
    c->rotate(true);
    c->flip(true);
    c->setAlpha(0.4);
    c->copyToPasteboard();
    ASSERT_EQ(outside.writes.size(), 1);
    ASSERT_EQ(outside.writes[0].size(), 1);
    EXPECT_EQ(outside.writes[0][0].type, QString::fromUtf16(PasteboardTypes::png));
    const QImage copied = QImage::fromData(outside.writes[0][0].data, "PNG");
    // Decoding a PNG may yield another pixel format, so the image is converted before the
    // comparison.
    EXPECT_EQ(copied.convertToFormat(QImage::Format_RGB32), c->image());
    EXPECT_EQ(outside.sounds, QStringList{"Pop"});

    // An image that cannot be encoded: nothing written, a beep instead of "Pop".
    PinWindowController empty(QImage(), 1, outside.services());
    // This pin was never presented; copying does not depend on a visible panel.
    empty.copyToPasteboard();
    EXPECT_EQ(outside.writes.size(), 1);
    EXPECT_EQ(outside.sounds, (QStringList{"Pop", "beep"}));
}

TEST_F(PinWindowControllerTest, SaveWritesTheNamedFileAndFailuresBeepAndLog) {
    // The time is written with dots, which keeps colons, forbidden in Windows file names, out of
    // the name.
    EXPECT_EQ(PinWindowController::proposedFileName(QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9))),
              "钉图 2024-05-06 07.08.09.png");
    QTemporaryDir dir;
    const auto c = pin(64, 32);
    c->flip(true);
    // Cancelled: silent.
    c->savePanel();
    EXPECT_TRUE(outside.sounds.isEmpty());
    EXPECT_TRUE(QDir(dir.path()).isEmpty());

    outside.savePath = dir.path();
    c->savePanel();
    const QString written = dir.filePath("钉图 2024-05-06 07.08.09.png");
    EXPECT_EQ(QImage(written).convertToFormat(QImage::Format_RGB32), c->image());
    // The full listing also shows that no temporary file is left beside the saved one.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"钉图 2024-05-06 07.08.09.png"});
    // A successful save makes no sound, unlike a copy, which plays "Pop".
    EXPECT_TRUE(outside.sounds.isEmpty());

    // A folder that does not exist: a beep and the reason in the log.
    outside.savePath = dir.filePath("missing");
    c->savePanel();
    EXPECT_EQ(outside.sounds, QStringList{"beep"});
    ASSERT_EQ(outside.logLines.size(), 1);
    EXPECT_TRUE(outside.logLines[0].startsWith("[Larkspan] 钉图存储失败："));
    EXPECT_TRUE(outside.logLines[0].contains("missing"));
}

TEST_F(PinWindowControllerTest, RecognitionGetsTheUntouchedImage) {
    const auto c = pin(64, 32);
    c->rotate(true);
    // Goes through the view's own handler, so the whole path from the view to the service is
    // covered. The turn affects only how the pin is drawn.
    c->view()->recognizeTapped();
    ASSERT_EQ(outside.recognized.size(), 1);
    EXPECT_EQ(outside.recognized[0], c->image());
}

TEST_F(PinWindowControllerTest, BoardForgetsAClosedPinOnceAndResetsTheRest) {
    PinBoard board(outside.services());
    board.pin(gradient(100, 50), QRectF(100, 100, 100, 50), 1);
    board.pin(gradient(200, 50), QRectF(300, 100, 200, 50), 1);
    ASSERT_EQ(board.pins().size(), 2);
    PinWindowController* first = board.pins()[0];
    // Becomes null when the controller is destroyed, which the raw pointer could not show.
    QPointer<PinWindowController> watch(first);
    int closes = 0;
    // The board's own handler is kept and called from the counting one; without it the board would
    // never drop the pin.
    const auto forward = first->onClose;
    first->onClose = [&](PinWindowController* c) {
        ++closes;
        forward(c);
    };
    // The close button, then the window's own close.
    first->view()->closeTapped();
    first->panel()->close();
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(first->panel()->isVisible());
    ASSERT_EQ(board.pins().size(), 1);
    // The closed controller is deleted later and not inside its own callback. No event loop runs
    // here, so the deletion is delivered by hand, and first must not be used after this line.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(watch.isNull());

    PinWindowController* second = board.pins()[0];
    second->rotate(true);
    second->toggleClickThrough();
    board.resetAll();
    EXPECT_EQ(second->quarterTurns(), 0);
    EXPECT_EQ(badge(*second), "已复位");
    // Ending click-through from the status menu shows no badge.
    second->view()->showBadge("x");
    board.endClickThrough();
    EXPECT_FALSE(second->isClickThrough());
    EXPECT_FALSE(second->view()->isClickThrough());
    // A badge from switching click-through off would have replaced the "x".
    EXPECT_EQ(badge(*second), "x");
}
