/*
 * Tests the stage on which a fresh capture is annotated, from presenting it to the single result
 * or cancel it ends with. The stage and its widgets are real, while the window system, the
 * keyboard grab and the answers about permission, compositor and foreground are fakes or fields of
 * the fixture. A test presents a cut-out of a computed pattern, sends keys, drags or toolbar taps,
 * and then reads the recorded results and cancels. Finishing encodes the image in the background,
 * so a test calls settled() before it looks at a result. The same stage object is presented
 * repeatedly in several tests, which shows that nothing leaks from one capture into the next.
 */
#include "Capture/CaptureStage.h"

#include "Annotate/AnnotationCanvasView.h"
#include "Annotate/AnnotationDocument.h"
#include "Annotate/AnnotationExporter.h"
#include "Annotate/InkDotButton.h"
#include "Annotate/SegmentedControl.h"
#include "Platform/FakeKeyboardGrab.h"
#include "Capture/StageToolbar.h"
#include "Capture/StageView.h"
#include "Clipboard/FakeDesktop.h"
#include "Platform/UserDefaults.h"
#include "Shared/AppSettings.h"
#include "Shared/ForegroundTracker.h"
#include "support/Desktop.h"
#include "support/TestEnvironment.h"

#include <QApplication>
#include <QFile>
#include <QGuiApplication>
#include <QLineEdit>
#include <QScreen>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>

namespace {

constexpr std::uint32_t otherWindow = 7;

// Neighbouring pixels differ, and the colours repeat only every 256 pixels in each direction. A
// capture shifted by a few pixels therefore fails the comparisons.
QImage pattern(int w, int h) {
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixel(x, y, qRgb((x * 7) & 255, (y * 5) & 255, 128));
    return image;
}

class CaptureStageTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Settings saved by an earlier test, such as the chosen ink, would otherwise be loaded by
        // the line below.
        QFile::remove(UserDefaults::filePath(domain));
        defaults = std::make_unique<UserDefaults>(domain);
        settings = std::make_unique<AppSettings>(*defaults);
        // The application in front when the capture started: a live process (our parent).
        windowSystem.addWindow(otherWindow, qint64(getppid()));
        // Made active before the tracker exists and before anything is presented, so the stage has
        // an application to return to.
        windowSystem.setActive(otherWindow);
        tracker = std::make_unique<ForegroundTracker>(windowSystem, QStringLiteral("ink.moro.larkspan"),
                                                      QCoreApplication::applicationPid());
        // The lambdas read the fixture's fields each time they are called, so a test can change an
        // answer after SetUp().
        stage = std::make_unique<CaptureStage>(
            CaptureStage::Services{*settings, *tracker, keyboard, [this] { return trusted; },
                                   [this] { return compositor; }, [this] { return larkspanInFront; },
                                   [this](const QImage& image) -> std::optional<QByteArray> {
                                       // Counts down the failures a test asked for: with 1, the
                                       // first attempt fails and the next one encodes normally.
                                       if (failingEncodes > 0) {
                                           --failingEncodes;
                                           return std::nullopt;
                                       }
                                       return CaptureStage::encode(image);
                                   }});
        stage->onFinish = [this](const CaptureStage::Result& result) { results.append(result); };
        stage->onCancel = [this] { ++cancels; };
    }

    // The stage goes first, while all that it refers to still exists. results and cancels are
    // declared after it and would otherwise be destroyed before it, though its callbacks write to
    // them.
    void TearDown() override { stage.reset(); }

    QScreen* screen() const { return QGuiApplication::primaryScreen(); }

    // A capture of area (global coordinates) of the screen's frozen pattern.
    void present(QRect area = QRect(100, 80, 300, 200)) {
        const QRect frame = screen()->geometry();
        const QImage whole = pattern(frame.width(), frame.height());
        // area is in global coordinates but the image starts at the screen's corner, so the corner
        // is subtracted before cutting. The geometry keeps the global rectangle together with the
        // whole frozen screen.
        stage->presentStage(whole.copy(area.translated(-frame.topLeft())),
                            CaptureGeometry{screen(), QRectF(area), whole});
        ASSERT_EQ(stage->windows().size(), 1);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(stage->windows().first()));
    }

    // Waits for a finish request to come back from the worker.
    bool settled() {
        // True at once when no finish is under way, so it can also follow keys that end nothing.
        return Desktop::waitUntil([this] { return !stage->isFinishing(); }, 10000, 2);
    }

    // Keys are sent to the native window and not to a chosen widget, so Qt delivers them by focus
    // as it does real ones. Needs a stage that is showing, because the list of windows must not be
    // empty.
    QWindow* keyWindow() const { return stage->windows().first()->windowHandle(); }

    void press(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::keyClick(keyWindow(), Qt::Key(key), modifiers);
    }

    void type(const char* text) {
        for (const char* c = text; *c; ++c)
            QTest::keyClick(keyWindow(), *c);
    }

    // Drags a rectangle on the canvas, in canvas coordinates.
    void drag(QPoint from, QPoint to) {
        AnnotationCanvasView& canvas = stage->stageView()->canvas();
        QTest::mousePress(&canvas, Qt::LeftButton, Qt::NoModifier, from);
        // Stops halfway so the canvas sees movement with the button down before the final
        // position.
        QTest::mouseMove(&canvas, (from + to) / 2);
        QTest::mouseMove(&canvas, to);
        QTest::mouseRelease(&canvas, Qt::LeftButton, Qt::NoModifier, to);
    }

    const QString domain = QStringLiteral("test.capture-stage");
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<AppSettings> settings;
    FakeWindowSystem windowSystem;
    std::unique_ptr<ForegroundTracker> tracker;
    FakeKeyboardGrab keyboard;
    // The defaults describe a session without the accessibility permission and without a
    // compositor, with this application in front. Tests change them before the step that asks for
    // them.
    bool trusted = false;
    bool compositor = false;
    bool larkspanInFront = true;
    int failingEncodes = 0;
    std::unique_ptr<CaptureStage> stage;
    QList<CaptureStage::Result> results;
    int cancels = 0;
};

} // namespace

TEST(CaptureStageAction, RawValues) {
    // The numbers 0 to 4 have to survive the conversion both ways; the neighbours on either side,
    // -1 and 5, give no action.
    for (int raw = 0; raw <= 4; ++raw)
        EXPECT_EQ(int(*CaptureStage::action(raw)), raw);
    EXPECT_FALSE(CaptureStage::action(5));
    EXPECT_FALSE(CaptureStage::action(-1));
}

TEST_F(CaptureStageTest, NewStageIsEmpty) {
    EXPECT_TRUE(stage->windows().isEmpty());
    EXPECT_FALSE(stage->stageView());
    EXPECT_FALSE(stage->document());
    EXPECT_FALSE(stage->baseImage());
    EXPECT_FALSE(stage->geometry());
    EXPECT_FALSE(stage->isFinished());
    // 0 stands for no application to return to.
    EXPECT_EQ(stage->restoreTarget(), 0);
}

TEST_F(CaptureStageTest, PresentsOneBorderlessWindowOverTheWholeScreenWithTheCaptureInPlace) {
    present(QRect(100, 80, 300, 200));
    StageWindow* window = stage->windows().first();
    EXPECT_EQ(window->geometry(), screen()->geometry());
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::X11BypassWindowManagerHint));
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_FALSE(window->isTranslucent());
    EXPECT_EQ(window->contentView(), stage->stageView());
    const QPoint origin = screen()->geometry().topLeft();
    EXPECT_EQ(stage->stageView()->canvas().geometry(), QRect(100, 80, 300, 200).translated(-origin));
    EXPECT_EQ(stage->restoreTarget(), qint64(getppid()));
    EXPECT_TRUE(stage->hasKeyMonitor());
    // The permission is off by default here, so the stage listens to its own keys only and asks
    // for no keyboard grab.
    EXPECT_FALSE(stage->hasGlobalMonitor());
    EXPECT_TRUE(keyboard.grabs.isEmpty());
    // No compositor: the frozen screen is drawn behind the dimming, and the capture is
    // shown pixel for pixel.
    EXPECT_FALSE(stage->stageView()->backdrop().isNull());
    // Both images are brought to the same pixel format, so the comparison is about colours only.
    const QImage shown = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QImage frozen = pattern(screen()->geometry().width(), screen()->geometry().height());
    EXPECT_EQ(shown.copy(QRect(100, 80, 300, 200).translated(-origin)),
              frozen.copy(QRect(100, 80, 300, 200).translated(-origin)));
    // Outside the area: the frozen pixels, darker (not black).
    const QRgb outside = shown.pixel(30, 30), under = frozen.pixel(30, 30);
    // At (30, 30) the pattern has red 210 and blue 128; times 0.68 that is about 143 and 87. The
    // tolerance of 2 allows for rounding.
    EXPECT_NEAR(qRed(outside), qRed(under) * 0.68, 2);
    EXPECT_NEAR(qBlue(outside), qBlue(under) * 0.68, 2);
}

TEST_F(CaptureStageTest, WithACompositorTheWindowIsTranslucentAndDrawsNoBackdrop) {
    // Set before present(), since the kind of window is settled when the stage is shown.
    compositor = true;
    present();
    EXPECT_TRUE(stage->windows().first()->isTranslucent());
    EXPECT_TRUE(stage->stageView()->backdrop().isNull());
}

TEST_F(CaptureStageTest, KeysOfTheStage) {
    struct Row {
        const char* name;
        int key;
        Qt::KeyboardModifiers modifiers;
        int action; // -1: no result
        bool cancelled;
        AnnotationTool tool; // the tool afterwards
    };
    using T = AnnotationTool;
    // Digits choose a tool plainly or from the keypad, but not with Shift or Control. The last
    // three rows must therefore leave the rectangle selected and the stage open.
    const Row rows[] = {
        {"control S", Qt::Key_S, Qt::ControlModifier, 2, false, T::rectangle},
        {"control shift S", Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier, 2, false, T::rectangle},
        {"control D", Qt::Key_D, Qt::ControlModifier, 3, false, T::rectangle},
        {"control C", Qt::Key_C, Qt::ControlModifier, 1, false, T::rectangle},
        {"Return", Qt::Key_Return, Qt::NoModifier, 0, false, T::rectangle},
        {"shift Return", Qt::Key_Return, Qt::ShiftModifier, 0, false, T::rectangle},
        {"keypad Enter", Qt::Key_Enter, Qt::KeypadModifier, 0, false, T::rectangle},
        {"Escape", Qt::Key_Escape, Qt::NoModifier, -1, true, T::rectangle},
        {"3", Qt::Key_3, Qt::NoModifier, -1, false, T::text},
        {"keypad 6", Qt::Key_6, Qt::KeypadModifier, -1, false, T::brush},
        {"shift 2", Qt::Key_2, Qt::ShiftModifier, -1, false, T::rectangle},
        {"control 4", Qt::Key_4, Qt::ControlModifier, -1, false, T::rectangle},
        {"S", Qt::Key_S, Qt::NoModifier, -1, false, T::rectangle},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        results.clear();
        cancels = 0;
        present();
        // Fetched before the key is sent and used afterwards only if the stage is still open; once
        // it has ended, the view may be gone.
        StageView* view = stage->stageView();
        press(row.key, row.modifiers);
        ASSERT_TRUE(settled());
        if (row.action >= 0) {
            ASSERT_EQ(results.size(), 1);
            EXPECT_EQ(int(results.first().action), row.action);
        } else {
            EXPECT_TRUE(results.isEmpty());
        }
        EXPECT_EQ(cancels, row.cancelled ? 1 : 0);
        const bool ended = row.action >= 0 || row.cancelled;
        EXPECT_EQ(stage->windows().isEmpty(), ended);
        if (!ended) {
            EXPECT_EQ(view->canvas().tool(), row.tool);
            EXPECT_EQ(view->toolbar().currentTool(), row.tool);
            // The toolbar's segments follow the order of the tools, so the tool's number is also
            // the segment's index.
            EXPECT_EQ(view->toolbar().toolControl().selectedSegment(), int(row.tool));
            // Rows that end nothing leave the stage up; dismissing it gives the next row a new
            // presentation with the default tool.
            stage->dismiss();
        }
    }
    // A digit's tool is not saved and the next stage starts with the rectangle again.
    present();
    EXPECT_EQ(stage->stageView()->canvas().tool(), AnnotationTool::rectangle);
}

TEST_F(CaptureStageTest, UndoAndRedoKeys) {
    present();
    drag({20, 20}, {120, 90});
    ASSERT_EQ(stage->document()->annotations().size(), 1);
    press(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_TRUE(stage->document()->annotations().isEmpty());
    press(Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(stage->document()->annotations().size(), 1);
    // Undoing the last annotation leaves an empty document but does not close the stage.
    EXPECT_FALSE(stage->windows().isEmpty());
}

TEST_F(CaptureStageTest, EveryKeyGoesToTheTextFieldWhileTextIsTyped) {
    present();
    press(Qt::Key_3);
    AnnotationCanvasView& canvas = stage->stageView()->canvas();
    // With the text tool chosen, a click on the canvas opens an entry field there.
    QTest::mouseClick(&canvas, Qt::LeftButton, Qt::NoModifier, QPoint(40, 40));
    QLineEdit* field = canvas.activeField();
    ASSERT_TRUE(field);
    ASSERT_TRUE(field->hasFocus());
    type("Hi");
    // Outside a text entry this key would choose a tool. Here it has to arrive as a character,
    // which gives "Hi1" below.
    press(Qt::Key_1);
    press(Qt::Key_C, Qt::ControlModifier);
    // Control C and Control S would each finish the stage if it saw them; the empty results below
    // show that neither did.
    press(Qt::Key_S, Qt::ControlModifier);
    EXPECT_EQ(field->text(), QStringLiteral("Hi1"));
    EXPECT_TRUE(results.isEmpty());
    EXPECT_EQ(stage->stageView()->canvas().tool(), AnnotationTool::text);
    // Return ends the entry, not the stage.
    press(Qt::Key_Return);
    EXPECT_TRUE(results.isEmpty());
    EXPECT_FALSE(canvas.activeField());
    ASSERT_EQ(stage->document()->annotations().size(), 1);
    // Escape in a new entry drops it, and the stage stays.
    QTest::mouseClick(&canvas, Qt::LeftButton, Qt::NoModifier, QPoint(40, 120));
    ASSERT_TRUE(canvas.activeField());
    press(Qt::Key_Escape);
    EXPECT_EQ(cancels, 0);
    EXPECT_FALSE(stage->windows().isEmpty());
    // Now the stage has the keys again.
    press(Qt::Key_C, Qt::ControlModifier);
    ASSERT_TRUE(settled());
    ASSERT_EQ(results.size(), 1);
    EXPECT_TRUE(results.first().hasAnnotations);
}

TEST_F(CaptureStageTest, FinishingCommitsTheTextBeingTyped) {
    present();
    press(Qt::Key_3);
    AnnotationCanvasView& canvas = stage->stageView()->canvas();
    QTest::mouseClick(&canvas, Qt::LeftButton, Qt::NoModifier, QPoint(40, 40));
    ASSERT_TRUE(canvas.activeField());
    type("note");
    // Tapped while the field is still open. No other annotation exists, so hasAnnotations can be
    // true only if the typed text was committed first.
    stage->stageView()->toolbar().copyTapped();
    ASSERT_TRUE(settled());
    ASSERT_EQ(results.size(), 1);
    EXPECT_TRUE(results.first().hasAnnotations);
}

TEST_F(CaptureStageTest, OneOutcomePerPresentation) {
    // Escape twice: one cancel.
    present();
    // A copy of the callback, so it can still be called after the view that owned it has closed.
    const auto queuedEscape = stage->stageView()->onCancel; // a second Escape already on its way
    press(Qt::Key_Escape);
    EXPECT_TRUE(stage->windows().isEmpty());
    queuedEscape();
    EXPECT_EQ(cancels, 1);
    EXPECT_TRUE(stage->isFinished());

    // A toolbar click and the view's own cancel after a finish do nothing.
    present();
    StageView* view = stage->stageView();
    auto onCancel = view->onCancel;
    auto onAction = view->onAction;
    press(Qt::Key_Return);
    press(Qt::Key_Return); // while the first is being encoded
    ASSERT_TRUE(settled());
    ASSERT_EQ(results.size(), 1);
    // These stand for clicks that were already queued when the stage finished. Neither they nor
    // the dismiss() after them may add a result or a cancel.
    onCancel();
    onAction(CaptureStage::Action::copy);
    stage->dismiss();
    EXPECT_EQ(results.size(), 1);
    EXPECT_EQ(cancels, 1);

    // dismiss() calls neither.
    present();
    stage->dismiss();
    EXPECT_TRUE(stage->windows().isEmpty());
    EXPECT_EQ(results.size(), 1);
    EXPECT_EQ(cancels, 1);

    // A cancel while the image is being encoded wins: no result follows. The next capture's
    // result comes back after the dropped one would have, and is the only one.
    present();
    press(Qt::Key_C, Qt::ControlModifier);
    EXPECT_TRUE(stage->isFinishing());
    press(Qt::Key_Escape);
    EXPECT_EQ(cancels, 2);
    // The size differs from the cancelled capture's 300 by 200, so the check at the end can tell
    // whose result arrived.
    present(QRect(20, 30, 64, 48));
    press(Qt::Key_C, Qt::ControlModifier);
    ASSERT_TRUE(settled());
    // One from the Return above and one from this capture; a late result of the cancelled one
    // would make three.
    ASSERT_EQ(results.size(), 2);
    EXPECT_EQ(results.last().image.size(), QSize(64, 48));
}

TEST_F(CaptureStageTest, ResultCarriesTheFlattenedImageAndItsPNG) {
    const QRect area(100, 80, 300, 200);
    present(area);
    drag({20, 20}, {120, 90});
    stage->stageView()->toolbar().pinTapped();
    ASSERT_TRUE(settled());
    ASSERT_EQ(results.size(), 1);
    const CaptureStage::Result& result = results.first();
    EXPECT_EQ(result.action, CaptureStage::Action::pin);
    EXPECT_TRUE(result.hasAnnotations);
    EXPECT_EQ(result.image.size(), area.size());
    EXPECT_EQ(result.geometry.globalRect, QRectF(area));
    EXPECT_EQ(result.geometry.screen, screen());
    QImage decoded;
    ASSERT_TRUE(decoded.loadFromData(result.png, "PNG"));
    // The PNG and the image in the result must show the same pixels; converting both takes the
    // alpha channel and the format out of the comparison.
    EXPECT_EQ(decoded.convertToFormat(QImage::Format_RGB32),
              result.image.convertToFormat(QImage::Format_RGB32));
    // The rectangle's ink on its edge; the capture untouched away from it.
    const Ink ink = Ink::palette[0];
    // The rectangle was dragged from (20, 20) to (120, 90), so (20, 55) is the middle of its left
    // edge.
    const QRgb edge = decoded.pixel(20, 55);
    EXPECT_NEAR(qRed(edge), int(ink.red * 255), 3);
    EXPECT_NEAR(qGreen(edge), int(ink.green * 255), 3);
    EXPECT_NEAR(qBlue(edge), int(ink.blue * 255), 3);
    const QImage source = pattern(screen()->geometry().width(), screen()->geometry().height());
    const QPoint origin = screen()->geometry().topLeft();
    // (250, 150) is clear of the drawn rectangle. Adding the area's corner gives the global point
    // (350, 230), whose frozen colour must have come through unchanged.
    EXPECT_EQ(decoded.pixel(250, 150), source.pixel(area.topLeft() - origin + QPoint(250, 150)));
    // The recognise button finishes with ocr.
    present(area);
    stage->stageView()->toolbar().recognizeTapped();
    ASSERT_TRUE(settled());
    ASSERT_EQ(results.size(), 2);
    EXPECT_EQ(results.last().action, CaptureStage::Action::ocr);
    EXPECT_FALSE(results.last().hasAnnotations);
}

// The flag must follow what is left in the document at the end, not whether something was ever
// drawn.
TEST_F(CaptureStageTest, HasNoAnnotationsWhenEveryAnnotationWasUndone) {
    present();
    drag({20, 20}, {120, 90});
    drag({30, 30}, {90, 120});
    press(Qt::Key_Z, Qt::ControlModifier);
    press(Qt::Key_Z, Qt::ControlModifier);
    press(Qt::Key_Return);
    ASSERT_TRUE(settled());
    ASSERT_EQ(results.size(), 1);
    EXPECT_FALSE(results.first().hasAnnotations);
}

TEST_F(CaptureStageTest, AFailedEncodingBeepsLogsAndKeepsTheStageWithItsAnnotations) {
    LogCapture log;
    SoundCapture sounds;
    present();
    drag({20, 20}, {120, 90});
    // Just one failure, so the second Control C further down goes through the real encoder.
    failingEncodes = 1;
    press(Qt::Key_C, Qt::ControlModifier);
    ASSERT_TRUE(settled());
    EXPECT_TRUE(results.isEmpty());
    EXPECT_EQ(cancels, 0);
    EXPECT_FALSE(stage->isFinished());
    ASSERT_EQ(stage->windows().size(), 1);
    EXPECT_TRUE(stage->windows().first()->isVisible());
    EXPECT_EQ(stage->document()->annotations().size(), 1);
    // The stage must still be listening to keys, or the user could neither try again nor cancel.
    EXPECT_TRUE(stage->hasKeyMonitor());
    EXPECT_EQ(sounds.names, QStringList({"beep"}));
    EXPECT_TRUE(log.contains(QStringLiteral("[Larkspan] 截图编码失败")));
    // A later try may succeed, with the annotations.
    press(Qt::Key_C, Qt::ControlModifier);
    ASSERT_TRUE(settled());
    ASSERT_EQ(results.size(), 1);
    EXPECT_EQ(results.first().action, CaptureStage::Action::copy);
    EXPECT_TRUE(results.first().hasAnnotations);
}

TEST_F(CaptureStageTest, ReusedForTheNextCapture) {
    present();
    drag({20, 20}, {120, 90});
    // The fifth dot, which stands for the ink at index 4 of the palette. The choice has to outlast
    // this capture, while the document does not.
    stage->stageView()->toolbar().dots()[4]->click();
    press(Qt::Key_Return);
    ASSERT_TRUE(settled());
    ASSERT_EQ(results.size(), 1);
    EXPECT_TRUE(stage->windows().isEmpty());
    EXPECT_FALSE(stage->document());

    // The next capture: a fresh document and view, the chosen ink, the rectangle tool.
    present(QRect(10, 10, 50, 40));
    EXPECT_FALSE(stage->isFinished());
    EXPECT_TRUE(stage->document()->annotations().isEmpty());
    EXPECT_EQ(stage->stageView()->canvas().ink(), Ink::palette[4]);
    // The width belongs to the new capture of 50 by 40, not to the first one of 300 by 200.
    EXPECT_EQ(stage->stageView()->pixelWidth(), 50);
    press(Qt::Key_Escape);
    EXPECT_EQ(cancels, 1);
}

TEST_F(CaptureStageTest, PresentingWhileShowingReusesTheWindowAndTheApplicationToReturnTo) {
    present();
    StageWindow* window = stage->windows().first();
    // A QPointer turns null when its object is destroyed, which shows below that the replaced view
    // is really deleted.
    QPointer<StageView> first(stage->stageView());
    AnnotationDocument* firstDocument = stage->document();
    const qint64 target = stage->restoreTarget();
    // A second presentation while the stage is up must not look for the application again; it
    // would find none and lose the one remembered first.
    windowSystem.setActive(0); // something else came to the front meanwhile
    present(QRect(200, 150, 120, 90));
    ASSERT_EQ(stage->windows().size(), 1);
    EXPECT_EQ(stage->windows().first(), window);
    EXPECT_EQ(stage->restoreTarget(), target);
    EXPECT_NE(stage->stageView(), first.data());
    EXPECT_NE(stage->document(), firstDocument);
    EXPECT_EQ(window->contentView(), stage->stageView());
    // The old view is deleted through the event queue, and outside a running event loop such
    // deletions happen only when sent explicitly.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(first);
    press(Qt::Key_C, Qt::ControlModifier);
    ASSERT_TRUE(settled());
    ASSERT_EQ(results.size(), 1);
    EXPECT_EQ(results.first().image.size(), QSize(120, 90));
}

TEST_F(CaptureStageTest, FocusGoesBackOnlyWhenLarkspanIsInFront) {
    struct Row {
        const char* name;
        bool inFront;
        bool knowsTarget;
        bool expectActivation;
    };
    const Row rows[] = {
        {"Larkspan in front: back to the remembered application", true, true, true},
        {"another application came to the front: the focus stays", false, true, false},
        {"no application known: Larkspan stays active", true, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        windowSystem.activations.clear();
        // The application to return to is remembered when the stage is presented, so it has to be
        // set before that.
        windowSystem.setActive(row.knowsTarget ? otherWindow : 0);
        present();
        EXPECT_EQ(stage->restoreTarget(), row.knowsTarget ? qint64(getppid()) : 0);
        // Changed only after presenting, as if another application had come forward in the
        // meantime; the answer that counts is the one when the stage ends.
        larkspanInFront = row.inFront;
        press(Qt::Key_Escape);
        // An exact count, so the rows without activation also prove that no window was touched.
        ASSERT_EQ(windowSystem.activations.size(), row.expectActivation ? 1 : 0);
        if (row.expectActivation)
            EXPECT_EQ(windowSystem.activations.first(), otherWindow);
    }
}

TEST_F(CaptureStageTest, WithTheAccessibilityPermissionTheStageHoldsTheKeyboardWhileItShows) {
    trusted = true;
    present();
    EXPECT_TRUE(stage->hasGlobalMonitor());
    ASSERT_FALSE(keyboard.grabs.isEmpty());
    // The grab has to be made for the stage's own window, so that the keys arrive there.
    EXPECT_EQ(keyboard.grabs.last(), stage->windows().first()->winId());
    EXPECT_TRUE(keyboard.isHeld());
    press(Qt::Key_Escape);
    EXPECT_FALSE(keyboard.isHeld());
    // Exactly one release: the keyboard is given back when the stage ends, and not a second time.
    EXPECT_EQ(keyboard.releases, 1);
    EXPECT_FALSE(stage->hasKeyMonitor());
}
