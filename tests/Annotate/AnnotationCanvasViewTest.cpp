/*
 * Drives the annotation canvas with synthetic mouse and key events and checks the document, the
 * draft, the text field, the callback counters and the drawn pixels. Most tests share a fixture
 * whose canvas shows the image at half size, 150 points down, so a view point (x, y) stands for
 * image pixel (2x, 2(y - 150)). Events and the field's geometry are in view points; annotation
 * positions, line widths and font sizes are in image pixels. The fixture needs a platform on which
 * a window can be exposed and become active. Where the canvas may have queued work, settle() has
 * to run before the result is checked.
 */
#include "Annotate/AnnotationCanvasView.h"

#include <QApplication>
#include <QLineEdit>
#include <QMouseEvent>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

// The conversion from view to image is floating point, so positions are compared within a
// millionth and not for equality.
void expectNear(QPointF actual, QPointF expected, const char* what = "") {
    EXPECT_NEAR(actual.x(), expected.x(), 1e-6) << what;
    EXPECT_NEAR(actual.y(), expected.y(), 1e-6) << what;
}

// A single flat colour: a pixel of another colour in a grab was drawn by the canvas and does not
// come from the image.
QImage plain(int w, int h, QRgb colour = qRgb(10, 120, 200)) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

// A window holding a 1000 x 800 canvas over a 2000 x 1000 image (shown at half size from
// (0, 150)), and another field to take the focus away.
class CanvasTest : public ::testing::Test {
protected:
    // The order matters: a widget has keyboard focus only in the active window, so the window is
    // shown, exposed and activated before the canvas asks for focus. A failed ASSERT here makes
    // gtest skip the test body.
    void SetUp() override {
        window = std::make_unique<QWidget>();
        window->resize(1000, 850);
        // The window is the parent and deletes the canvas, so the fixture keeps only a plain
        // pointer to it.
        canvas = new AnnotationCanvasView(plain(2000, 1000), document, window.get());
        canvas->setGeometry(0, 0, 1000, 800);
        elsewhere = new QLineEdit(window.get());
        elsewhere->setGeometry(0, 810, 200, 30);
        canvas->onDocumentChange = [this] { ++changes; };
        canvas->onFinish = [this] { ++finishes; };
        canvas->onCancel = [this] { ++cancels; };
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        window->activateWindow();
        QApplication::setActiveWindow(window.get());
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        canvas->setFocus();
    }
    void TearDown() override { window.reset(); }

    // Sends the event straight to the canvas, so points outside its area reach it too, as they do
    // in a real drag that leaves the widget. As in Qt's own events, a move names no button but
    // lists the held one, and a release names the button but no longer lists it as held.
    void mouse(QEvent::Type type, QPointF at, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
        const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent event(type, at, canvas->mapToGlobal(at), button, held, modifiers);
        QApplication::sendEvent(canvas, &event);
    }
    void press(QPointF at) { mouse(QEvent::MouseButtonPress, at); }
    void move(QPointF at, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        mouse(QEvent::MouseMove, at, modifiers);
    }
    void release(QPointF at) { mouse(QEvent::MouseButtonRelease, at); }
    // Goes through the midpoint, so the canvas sees more than one move. The modifiers are on the
    // moves only: the release carries none, so a shape constrained by Shift has to keep the end
    // that its last move gave it.
    void drag(QPointF from, QPointF to, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        press(from);
        move((from + to) / 2, modifiers);
        move(to, modifiers);
        release(to);
    }
    // Lets queued commits and deferred deletions run.
    void settle() {
        // processEvents() alone does not delete objects passed to deleteLater() here, so those
        // events are sent explicitly. The repeated rounds let work that was queued in one round
        // run in the next.
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
    const QList<Annotation>& annotations() const { return document.annotations(); }

    // The canvas works on this document, so it is declared before the window: members are
    // destroyed in reverse order, and the document must outlive the canvas.
    AnnotationDocument document;
    std::unique_ptr<QWidget> window;
    AnnotationCanvasView* canvas = nullptr;
    QLineEdit* elsewhere = nullptr;
    int changes = 0, finishes = 0, cancels = 0;
};

} // namespace

// The scale is the smaller of the two side ratios, at most 1, and the result is centred. For 2000
// x 1000 in 1000 x 800 that is min(0.5, 0.8) = 0.5, giving 1000 x 500 with 150 points free above
// and below, and 2 image pixels per point. A view without area must give an empty rectangle and a
// ratio of 1.
TEST(AnnotationCanvasView, FitTable) {
    struct Case {
        QSize image;
        QSize bounds;
        QRectF rect;
        double perPoint;
    };
    const Case cases[] = {
        {{2000, 1000}, {1000, 800}, QRectF(0, 150, 1000, 500), 2},
        {{200, 100}, {1000, 800}, QRectF(400, 350, 200, 100), 1}, // never enlarged
        {{800, 1600}, {1000, 800}, QRectF(300, 0, 400, 800), 2},
        {{200, 100}, {0, 0}, QRectF(), 1},
    };
    for (const Case& c : cases) {
        AnnotationDocument document;
        AnnotationCanvasView canvas(plain(c.image.width(), c.image.height()), document);
        // The canvas is never shown, so the geometry has to follow from its size alone.
        canvas.resize(c.bounds);
        EXPECT_EQ(canvas.imageRect(), c.rect) << c.image.width() << " in " << c.bounds.width();
        EXPECT_DOUBLE_EQ(canvas.pixelsPerPoint(), c.perPoint);
    }
}

TEST(AnnotationCanvasView, StartsWithTheDefaults) {
    AnnotationDocument document;
    AnnotationCanvasView canvas(plain(10, 10), document);
    EXPECT_EQ(canvas.chrome(), AnnotationCanvasView::Chrome::window);
    EXPECT_EQ(canvas.tool(), AnnotationTool::rectangle);
    EXPECT_EQ(canvas.ink(), Ink::palette[0]);
    EXPECT_EQ(canvas.lineWidthPoints(), 6);
    EXPECT_EQ(canvas.fontSizePoints(), 18);
    EXPECT_EQ(canvas.size(), QSize(0, 0));
    // The attribute promises Qt that the widget paints all of its own area, so nothing is drawn
    // beneath it first. Switching to the inline look has to withdraw that promise.
    EXPECT_TRUE(canvas.testAttribute(Qt::WA_OpaquePaintEvent));
    canvas.setChrome(AnnotationCanvasView::Chrome::inline_);
    EXPECT_FALSE(canvas.testAttribute(Qt::WA_OpaquePaintEvent));
    EXPECT_EQ(canvas.cursor().shape(), Qt::CrossCursor);
}

// The document outlives the canvas here. A change made after the canvas is gone must not reach its
// callback, so the count stays at 1.
TEST(AnnotationCanvasView, DocumentCallbackHoldsTheCanvasWeakly) {
    AnnotationDocument document;
    int changes = 0;
    {
        AnnotationCanvasView canvas(plain(10, 10), document);
        canvas.onDocumentChange = [&] { ++changes; };
        document.add(Annotation::make(Annotation::Rectangle{}, {0, 0}, {5, 5}, Ink::palette[0], 1, 1));
        EXPECT_EQ(changes, 1);
    }
    document.add(Annotation::make(Annotation::Rectangle{}, {0, 0}, {5, 5}, Ink::palette[0], 1, 1));
    EXPECT_EQ(changes, 1);
}

// View (100, 200) is image (200, 100), and view (300, 400) is image (600, 500). The kind numbers
// are positions among the alternatives of Annotation's kind, so reordering those means changing
// this table.
TEST_F(CanvasTest, EveryDragToolMakesItsKindInImagePixels) {
    struct Case {
        AnnotationTool tool;
        std::size_t kind;
    };
    const Case cases[] = {
        {AnnotationTool::rectangle, 3},
        {AnnotationTool::arrow, 4},
        {AnnotationTool::mosaic, 5},
    };
    for (const Case& c : cases) {
        canvas->setTool(c.tool);
        drag({100, 200}, {300, 400});
        ASSERT_FALSE(annotations().isEmpty());
        const Annotation& a = annotations().last();
        EXPECT_EQ(a.kind.index(), c.kind);
        expectNear(a.start, {200, 100});
        expectNear(a.end, {600, 500});
        EXPECT_DOUBLE_EQ(a.lineWidth, 12); // 6 points at half size
        EXPECT_DOUBLE_EQ(a.fontSize, 36);
        EXPECT_EQ(a.ink, Ink::palette[0]);
        EXPECT_FALSE(canvas->draft());
    }
    EXPECT_EQ(annotations().size(), 3);
    // One change for each finished drag; the moves while drafting report none.
    EXPECT_EQ(changes, 3);
}

// The press creates the draft, a move changes only the draft, and the release hands it to the
// document. View (150, 260) is image (300, 220).
TEST_F(CanvasTest, DraftFollowsTheDragUntilRelease) {
    press({100, 200});
    ASSERT_TRUE(canvas->draft());
    move({150, 260});
    expectNear(canvas->draft()->end, {300, 220});
    EXPECT_TRUE(annotations().isEmpty());
    release({150, 260});
    EXPECT_FALSE(canvas->draft());
    EXPECT_EQ(annotations().size(), 1);
}

// An annotation keeps the ink and width it was drawn with. The first stays at 6 points x 2 = 12
// pixels after the width changes, and the second gets 3 x 2 = 6.
TEST_F(CanvasTest, SettingsApplyToTheNextAnnotationOnly) {
    drag({100, 200}, {300, 400});
    canvas->setInk(Ink::palette[4]);
    canvas->setLineWidthPoints(3);
    drag({100, 200}, {300, 400});
    EXPECT_EQ(annotations()[0].ink, Ink::palette[0]);
    EXPECT_EQ(annotations()[0].lineWidth, 12);
    EXPECT_EQ(annotations()[1].ink, Ink::palette[4]);
    EXPECT_EQ(annotations()[1].lineWidth, 6);
}

TEST_F(CanvasTest, BrushSamplesOnlyMovesOfAtLeastTheStep) {
    canvas->setTool(AnnotationTool::brush);
    press({100, 200});
    move({100.2, 200}); // 0.4 pixels, under the 1-pixel step: ignored entirely
    ASSERT_TRUE(canvas->draft());
    expectNear(canvas->draft()->end, {200, 100});
    move({110, 200});
    move({120, 210});
    // Releases where the last move ended. No distance is covered, so the point must not be
    // recorded twice: the press and two moves give three points.
    release({120, 210});
    ASSERT_EQ(annotations().size(), 1);
    const auto* brush = annotations()[0].as<Annotation::Brush>();
    ASSERT_TRUE(brush);
    EXPECT_EQ(brush->points, (QList<QPointF>{{200, 100}, {220, 100}, {240, 120}}));
    expectNear(annotations()[0].end, {240, 120});
}

// A click without a drag is enough for a badge. The second one is placed on image pixel (0, 0),
// where most of it would be cut off, so its centre is moved inwards by the radius on both axes.
TEST_F(CanvasTest, BadgesAreNumberedAndKeptInside) {
    canvas->setTool(AnnotationTool::number);
    press({500, 400});
    release({500, 400});
    EXPECT_FALSE(canvas->draft());
    press({0, 150}); // the image's top-left corner
    release({0, 150});
    ASSERT_EQ(annotations().size(), 2);
    EXPECT_EQ(annotations()[0].as<Annotation::Number>()->value, 1);
    expectNear(annotations()[0].start, {1000, 500});
    EXPECT_EQ(annotations()[1].as<Annotation::Number>()->value, 2);
    // r = max(0.9 x 36, 3 x 12) = 36.
    expectNear(annotations()[1].start, {36, 36});
    expectNear(annotations()[1].end, {36, 36});
    EXPECT_EQ(changes, 2);
}

// Under Shift the longer side counts for both: the drag covers 30 x 80 image pixels, so the box
// becomes 80 x 80 and ends at (180, 180).
TEST_F(CanvasTest, ShiftMakesASquareAndSnapsArrows) {
    // Image (100, 100) is view (50, 200); image (130, 180) is view (65, 240).
    drag({50, 200}, {65, 240}, Qt::ShiftModifier);
    ASSERT_EQ(annotations().size(), 1);
    expectNear(annotations()[0].end, {180, 180});

    canvas->setTool(AnnotationTool::arrow);
    const double rad = M_PI / 180;
    // An arrow 200 pixels long at 30 degrees. The snap turns it to 45 degrees, the nearer choice
    // compared with 0, and must keep its length.
    const QPointF tip30(100 + 200 * std::cos(30 * rad), 100 + 200 * std::sin(30 * rad));
    // Back from image pixels to view points: half of each coordinate, plus the 150 points above
    // the image.
    drag({50, 200}, {tip30.x() / 2, 150 + tip30.y() / 2}, Qt::ShiftModifier);
    ASSERT_EQ(annotations().size(), 2);
    expectNear(annotations()[1].end, {100 + 200 * std::cos(45 * rad), 100 + 200 * std::sin(45 * rad)});
}

// Each axis is limited on its own. View (1200, 900) would be image (2400, 1500) and ends at (2000,
// 1000); view (-50, 20) would be (-100, -260) and ends at (0, 0).
TEST_F(CanvasTest, DragLeavingTheImageEndsOnItsEdge) {
    drag({100, 200}, {1200, 900});
    ASSERT_EQ(annotations().size(), 1);
    expectNear(annotations()[0].end, {2000, 1000});
    drag({100, 200}, {-50, 20});
    ASSERT_EQ(annotations().size(), 2);
    expectNear(annotations()[1].end, {0, 0});
}

// The image covers y from 150 to 650 in the view. Where the press lands decides: after one at y =
// 100, moving onto the image must not begin a drawing, and one at y = 700 must not open a text
// field.
TEST_F(CanvasTest, ClicksOutsideTheImageAndTinyDragsMakeNothing) {
    press({500, 100}); // above the shown image
    EXPECT_FALSE(canvas->draft());
    move({600, 300});
    release({600, 300});
    drag({100, 200}, {101, 201}); // 2 x 2 pixels
    canvas->setTool(AnnotationTool::text);
    press({500, 700}); // below it
    EXPECT_EQ(canvas->activeField(), nullptr);
    EXPECT_TRUE(annotations().isEmpty());
    EXPECT_EQ(changes, 0);
}

// Return ends the entry, and closing the field then takes the focus from it, which is a second
// reason to commit. The text must still be added only once.
TEST_F(CanvasTest, TextEntryCommitsOnceOnReturn) {
    canvas->setTool(AnnotationTool::text);
    press({500, 400});
    release({500, 400});
    QLineEdit* field = canvas->activeField();
    ASSERT_NE(field, nullptr);
    ASSERT_TRUE(canvas->textAnchor());
    expectNear(*canvas->textAnchor(), {1000, 500});
    EXPECT_EQ(field->pos(), QPoint(500, 400)); // hangs down from the anchor
    EXPECT_EQ(field->width(), 180);
    EXPECT_EQ(field->placeholderText(), QStringLiteral("输入文字"));
    EXPECT_TRUE(field->hasFocus());
    EXPECT_FALSE(canvas->draft());

    // Spaces at both ends are dropped and those inside stay, so "  Hello " followed by "你好 "
    // becomes "Hello 你好".
    QTest::keyClicks(field, QStringLiteral("  Hello "));
    field->insert(QStringLiteral("你好 ")); // as an input method commits it
    QTest::keyClick(field, Qt::Key_Return);
    // Checked before settle(): the entry is over as soon as the key has been handled, even if the
    // field object is deleted later.
    EXPECT_EQ(canvas->activeField(), nullptr);
    EXPECT_FALSE(canvas->textAnchor());
    settle();
    ASSERT_EQ(annotations().size(), 1);
    EXPECT_EQ(annotations()[0].as<Annotation::Text>()->text, QStringLiteral("Hello 你好"));
    expectNear(annotations()[0].start, {1000, 500});
    EXPECT_DOUBLE_EQ(annotations()[0].fontSize, 36);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(finishes, 0); // Return in the field is not the canvas's finish key
    EXPECT_TRUE(canvas->hasFocus());
}

TEST_F(CanvasTest, TextEntryCommitsOnceWhenFocusLeaves) {
    canvas->setTool(AnnotationTool::text);
    press({500, 400});
    ASSERT_NE(canvas->activeField(), nullptr);
    QTest::keyClicks(canvas->activeField(), QStringLiteral("note"));
    // Focus moves to another widget of the same window, which counts as leaving the field.
    elsewhere->setFocus();
    settle();
    ASSERT_EQ(annotations().size(), 1);
    EXPECT_EQ(annotations()[0].as<Annotation::Text>()->text, QStringLiteral("note"));
    EXPECT_EQ(canvas->activeField(), nullptr);
    // Nothing is open any more, so an explicit commit must not add the text again.
    canvas->commitTextEntry();
    settle();
    EXPECT_EQ(annotations().size(), 1);
    EXPECT_EQ(changes, 1);
}

// Switching windows takes the focus from the field as well, but it must not end the entry. The
// same field has to come back with its text, cursor and focus.
TEST_F(CanvasTest, TextEntryStaysOpenWhileAnotherWindowIsActive) {
    canvas->setTool(AnnotationTool::text);
    press({500, 400});
    QLineEdit* field = canvas->activeField();
    ASSERT_NE(field, nullptr);
    QTest::keyClicks(field, QStringLiteral("look it up"));
    // A cursor in the middle makes a lost position visible: "!" typed at 4 gives "look! it up",
    // while a cursor moved to the end or a selected text would give something else.
    field->setCursorPosition(4);

    QWidget other;
    other.resize(200, 100);
    other.show();
    other.activateWindow();
    QApplication::setActiveWindow(&other);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    // Gives a wrongly queued commit the chance to run before the field is checked.
    settle();
    EXPECT_EQ(canvas->activeField(), field);
    EXPECT_TRUE(annotations().isEmpty());

    window->activateWindow();
    QApplication::setActiveWindow(window.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    settle();
    ASSERT_EQ(canvas->activeField(), field);
    EXPECT_TRUE(field->hasFocus());
    EXPECT_EQ(field->text(), QStringLiteral("look it up"));
    EXPECT_EQ(field->cursorPosition(), 4);
    QTest::keyClicks(field, QStringLiteral("!"));
    QTest::keyClick(field, Qt::Key_Return);
    settle();
    ASSERT_EQ(annotations().size(), 1);
    EXPECT_EQ(annotations()[0].as<Annotation::Text>()->text, QStringLiteral("look! it up"));
    EXPECT_EQ(changes, 1);
}

TEST_F(CanvasTest, ClickingElsewhereCommitsTheTextThenStartsTheGesture) {
    canvas->setTool(AnnotationTool::text);
    press({500, 400});
    QTest::keyClicks(canvas->activeField(), QStringLiteral("first"));
    canvas->setTool(AnnotationTool::rectangle);
    press({100, 200});
    // Checked without settle(): the text must be committed during the press itself, so that it
    // comes before the rectangle in the document.
    EXPECT_EQ(annotations().size(), 1);
    EXPECT_TRUE(canvas->draft());
    move({300, 400});
    release({300, 400});
    settle();
    ASSERT_EQ(annotations().size(), 2);
    EXPECT_TRUE(annotations()[0].is<Annotation::Text>());
    EXPECT_TRUE(annotations()[1].is<Annotation::Rectangle>());
    EXPECT_EQ(changes, 2);
}

// Closing the field on Escape also takes its focus away. After settle() the document must still be
// empty, so that loss of focus must not commit the discarded text.
TEST_F(CanvasTest, EscapeDiscardsTheTypedText) {
    canvas->setTool(AnnotationTool::text);
    press({500, 400});
    QTest::keyClicks(canvas->activeField(), QStringLiteral("abc"));
    QTest::keyClick(canvas->activeField(), Qt::Key_Escape);
    EXPECT_EQ(canvas->activeField(), nullptr);
    settle();
    EXPECT_TRUE(annotations().isEmpty());
    EXPECT_EQ(cancels, 0); // Escape in the field only ends the entry
    EXPECT_EQ(changes, 0);
    canvas->commitTextEntry(); // nothing open: nothing happens
    EXPECT_TRUE(annotations().isEmpty());
}

// The text is trimmed before it is tested for emptiness, so spaces alone add nothing and report no
// change.
TEST_F(CanvasTest, OnlySpacesMakeNoText) {
    canvas->setTool(AnnotationTool::text);
    press({500, 400});
    QTest::keyClicks(canvas->activeField(), QStringLiteral("   "));
    QTest::keyClick(canvas->activeField(), Qt::Key_Return);
    settle();
    EXPECT_TRUE(annotations().isEmpty());
    EXPECT_EQ(changes, 0);
}

// The field is 180 wide at first, which the short text fits, and then widens to the right until it
// is 8 points from the canvas edge: 1000 - 500 - 8 = 492. Its position must not move.
TEST_F(CanvasTest, TextFieldGrowsWithItsTextUpToTheEdge) {
    canvas->setTool(AnnotationTool::text);
    press({500, 400});
    QLineEdit* field = canvas->activeField();
    QTest::keyClicks(field, QStringLiteral("a short one"));
    EXPECT_EQ(field->width(), 180);
    QTest::keyClicks(field,
                     QStringLiteral(" and then a great deal more text than fits into the field at all"));
    EXPECT_EQ(field->width(), 1000 - 500 - 8);
    EXPECT_EQ(field->pos(), QPoint(500, 400));
}

// Undo and redo report a change only when they do something. The drag, the undo and the redo count
// 1, 2 and 3; the first undo on an empty document and the last redo with nothing left add none.
TEST_F(CanvasTest, UndoAndRedoKeys) {
    QTest::keyClick(canvas, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(changes, 0);
    drag({100, 200}, {300, 400});
    QTest::keyClick(canvas, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_TRUE(annotations().isEmpty());
    EXPECT_EQ(changes, 2);
    QTest::keyClick(canvas, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(annotations().size(), 1);
    EXPECT_EQ(changes, 3);
    QTest::keyClick(canvas, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(changes, 3);
    QTest::keyClick(canvas, Qt::Key_Z); // a plain Z does nothing
    EXPECT_EQ(annotations().size(), 1);
}

// Return and the keypad's Enter both finish, hence two.
TEST_F(CanvasTest, FinishAndCancelKeys) {
    QTest::keyClick(canvas, Qt::Key_Return);
    QTest::keyClick(canvas, Qt::Key_Enter, Qt::KeypadModifier);
    QTest::keyClick(canvas, Qt::Key_Escape);
    EXPECT_EQ(finishes, 2);
    EXPECT_EQ(cancels, 1);
    // Without callbacks the keys must simply do nothing. No check follows, since getting through
    // both key presses is the test.
    canvas->onFinish = nullptr;
    canvas->onCancel = nullptr;
    QTest::keyClick(canvas, Qt::Key_Return);
    QTest::keyClick(canvas, Qt::Key_Escape);
}

// The sampled pixels are given in view points, which match the grabbed image only at a device
// pixel ratio of 1.
TEST_F(CanvasTest, DrawsTheImageWithAnnotationsAndTheDraft) {
    const QImage empty = canvas->grab().toImage();
    EXPECT_EQ(empty.pixel(500, 400), qRgb(10, 120, 200));
    EXPECT_NE(empty.pixel(500, 50), qRgb(10, 120, 200)); // the framed look around it

    drag({100, 200}, {300, 400});
    const QImage drawn = canvas->grab().toImage();
    const QRgb ink = QColor::fromRgbF(0.95f, 0.21f, 0.19f).rgb();
    EXPECT_EQ(drawn.pixel(200, 201), ink); // the stroke's middle, 3 points inside the box
    // The middle of the box: a rectangle is outlined, not filled.
    EXPECT_EQ(drawn.pixel(200, 300), qRgb(10, 120, 200));

    // A mosaic of a flat colour gives that colour back, so the differing pixel in the preview has
    // to come from the shading of the draft.
    canvas->setTool(AnnotationTool::mosaic);
    press({400, 200});
    move({600, 400});
    const QImage preview = canvas->grab().toImage();
    EXPECT_NE(preview.pixel(500, 300), qRgb(10, 120, 200)); // shaded while dragged
    release({600, 400});

    canvas->setChrome(AnnotationCanvasView::Chrome::inline_);
    const QImage inlined = canvas->grab().toImage();
    EXPECT_EQ(inlined.pixel(500, 400), qRgb(10, 120, 200));
}

TEST_F(CanvasTest, DraftStepsRepaintAllTheyChangedAndNoMore) {
    // What the window shows (its backing store) against a full drawing of it, after drafts
    // that grow, shrink and turn, each step drawn before the next.
    const auto shown = [this] {
        // Lets pending repaints happen first, because grabWindow() reads what is already on the
        // screen.
        QCoreApplication::processEvents();
        return window->screen()->grabWindow(window->winId()).toImage().convertToFormat(QImage::Format_RGB32);
    };
    // grab() draws the whole window afresh, so it does not depend on which areas the canvas asked
    // to repaint. Leftovers of an earlier draft appear only in the other picture.
    const auto full = [this] { return window->grab().toImage().convertToFormat(QImage::Format_RGB32); };
    for (AnnotationTool tool :
         {AnnotationTool::rectangle, AnnotationTool::arrow, AnnotationTool::mosaic, AnnotationTool::brush}) {
        SCOPED_TRACE(AnnotationTools::title(tool).toStdString());
        canvas->setTool(tool);
        press({100, 200});
        for (int step = 0; step < 12; ++step) {
            // The end runs back towards the start while the last term makes it jump: steps 0 to 3
            // give y = 600, 605, 610 and 495, so the draft both grows and shrinks.
            move(QPointF(500 - step * 30, 600 - step * 35 + (step % 3) * 40));
            // The picture is thrown away; the call makes each step paint before the next. Merged
            // repaints could hide an area that was left out.
            shown();
        }
        EXPECT_EQ(shown(), full());
        // The last move ended at (170, 295), so the release changes the shape once more before it
        // is finished.
        release({150, 250});
        EXPECT_EQ(shown(), full());
    }
}
