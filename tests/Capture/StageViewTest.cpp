/*
 * Tests the stage on which a capture is annotated, from pure geometry up to a live view. The
 * placement tests call static functions with rectangles and need no widget. The others build a
 * toolbar or a whole view on fresh settings, then click controls or send key events and look at
 * the canvas, the document, the settings and the callbacks. Ink and width travel from a click to
 * the canvas and the saved settings, while undo state travels from the shared document back to the
 * toolbar's buttons.
 */
#include "Capture/StageView.h"

#include "Annotate/AnnotationCanvasView.h"
#include "Annotate/AnnotationDocument.h"
#include "Annotate/InkDotButton.h"
#include "Annotate/SegmentedControl.h"
#include "Capture/StageChrome.h"
#include "Capture/StageToolbar.h"
#include "Platform/UserDefaults.h"
#include "Shared/AppSettings.h"

#include <QCoreApplication>
#include <QFile>
#include <QKeyEvent>
#include <QLayout>

#include <gtest/gtest.h>

#include <memory>

namespace {

const QRectF screen(0, 0, 1920, 1080);

// One opaque colour is enough, since the tests depend on the pixel size and not on the content.
QImage plain(int w, int h) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(qRgb(200, 210, 220));
    return image;
}

// Gives the undo test one change to put in a document; its points, ink and sizes play no part in
// the checks.
Annotation box() {
    return Annotation::make(Annotation::Rectangle{}, {10, 10}, {60, 40}, Ink::palette[0], 6, 18);
}

class StageViewTest : public ::testing::Test {
protected:
    // The order matters: the file of an earlier run is removed before the defaults open it, and
    // the settings are built on those defaults. Otherwise an ink saved by one test would be the
    // starting ink of the next.
    void SetUp() override {
        QFile::remove(UserDefaults::filePath(domain));
        defaults = std::make_unique<UserDefaults>(domain);
        settings = std::make_unique<AppSettings>(*defaults);
    }

    const QString domain = QStringLiteral("test.stage-view");
    // Declared before the settings built on it, so it is destroyed after them.
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<AppSettings> settings;
};

} // namespace

// Vertical rule: the bar is 42 high and keeps 10 from the area. Below an area from 300 to 600 it
// starts at 610. Below one that ends at 1080 it would leave the screen, so it goes above, at 700 -
// 10 - 42 = 648. When the area fills the screen neither side has room, and it sits inside at 1080
// - 8 - 42 = 1030.
TEST(StageToolbarPlacement, BelowElseAboveElseInsideAndKeptOnTheScreen) {
    struct Row {
        const char* name;
        QRectF area;
        double width;
        QRectF expected;
    };
    // Horizontal rule: centre on the area, then stay 8 from the screen's sides. For the first row
    // 800 - 350 = 450. At the right edge 1810 - 350 = 1460 would run past the screen, so 1920 - 8
    // - 700 = 1212 is used. A width of 1910 cannot keep both margins, and the left one wins,
    // giving 8.
    const Row rows[] = {
        {"in the middle: just below, centred", {600, 300, 400, 300}, 700, {450, 610, 700, 42}},
        {"at the top edge: below", {600, 0, 400, 200}, 700, {450, 210, 700, 42}},
        {"touching the bottom: just above", {600, 700, 400, 380}, 700, {450, 648, 700, 42}},
        {"filling the screen: inside, 8 above its bottom", {0, 0, 1920, 1080}, 700, {610, 1030, 700, 42}},
        {"at the right edge: 8 from the right", {1700, 400, 220, 200}, 700, {1212, 610, 700, 42}},
        {"at the left edge: 8 from the left", {0, 400, 100, 100}, 700, {8, 510, 700, 42}},
        {"wider than the screen less 16: from 8", {600, 300, 400, 300}, 1910, {8, 610, 1910, 42}},
        {"a small capture", {955, 535, 10, 10}, 700, {610, 555, 700, 42}},
        {"a small capture in the bottom right corner", {1905, 1065, 10, 10}, 700, {1212, 1013, 700, 42}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(StageView::toolbarFrame(row.area, screen, row.width), row.expected);
    }
}

TEST(StageSizeBadge, AboveElseBelowElseInsideAndNeverPastTheRightEdge) {
    struct Row {
        const char* name;
        QRectF area;
        QRectF expected;
    };
    // The label adds 8 on the left and right of the text and 4 above and below it.
    const QSizeF text(84, 16); // a label of 100 x 24
    // The gap to the area is 8: above gives 300 - 8 - 24 = 268, and below an area that ends at 200
    // gives 208. On the right the label keeps 4 from the screen, 1920 - 4 - 100 = 1816, but on the
    // left there is no margin, so an area at 0 has its label at 0.
    const Row rows[] = {
        {"in the middle: above, at the left edge of the area", {600, 300, 400, 300}, {600, 268, 100, 24}},
        {"at the top of the screen: below", {600, 0, 400, 200}, {600, 208, 100, 24}},
        {"filling the screen: inside, 8 above its bottom", {0, 0, 1920, 1080}, {0, 1048, 100, 24}},
        {"near the right edge: 4 from it", {1850, 400, 70, 100}, {1816, 368, 100, 24}},
        {"at the left edge: exactly at the area's left", {0, 400, 70, 100}, {0, 368, 100, 24}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(StageChrome::badgeRect(text, row.area, screen, true), row.expected);
    }
}

TEST_F(StageViewTest, ShowsThePixelSizeAndPutsTheCanvasOverTheArea) {
    auto document = std::make_shared<AnnotationDocument>();
    // The image has twice as many pixels each way as the area has units, so a size text taken from
    // the area would read 320 × 180 and fail.
    StageView view(plain(640, 360), QRectF(100, 80, 320, 180), document, *settings);
    EXPECT_EQ(view.sizeText(), QStringLiteral("640 × 360 px"));
    EXPECT_EQ(view.pixelWidth(), 640);
    EXPECT_EQ(view.pixelHeight(), 360);
    // Qt holds back the resize event of a hidden widget until it is shown, so the geometry is read
    // only after both calls.
    view.resize(1000, 700);
    view.show();
    EXPECT_EQ(view.canvas().geometry(), QRect(100, 80, 320, 180));
    EXPECT_EQ(view.canvas().chrome(), AnnotationCanvasView::Chrome::inline_);
    EXPECT_EQ(QRectF(view.toolbar().geometry()),
              StageView::toolbarFrame(QRectF(100, 80, 320, 180), QRectF(0, 0, 1000, 700),
                                      view.toolbar().fittingWidth()));
    EXPECT_EQ(view.toolbar().height(), 42);
}

TEST_F(StageViewTest, ToolbarOffersItsControlsWithTheirTooltips) {
    StageToolbar toolbar(*settings);
    EXPECT_EQ(toolbar.stack().layout()->count(), 15);
    EXPECT_EQ(toolbar.toolControl().count(), 6);
    EXPECT_EQ(toolbar.toolControl().accessibleName(), QStringLiteral("标注工具"));
    // The digit in brackets is the key that chooses the tool in the key table. Segment i belongs
    // to key i + 1, so segments and keys must keep the same order.
    const QStringList toolTips = {"矩形 (1)", "箭头 (2)", "文字 (3)", "马赛克 (4)", "序号 (5)", "画笔 (6)"};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(toolbar.toolControl().segmentToolTip(i), toolTips[i]);
    EXPECT_EQ(toolbar.widthControl().toolTip(), QStringLiteral("线条粗细；文字与序号大小"));
    EXPECT_EQ(toolbar.widthControl().segmentToolTip(0), QStringLiteral("细线条 / 小字号"));
    EXPECT_EQ(toolbar.widthControl().segmentToolTip(2), QStringLiteral("粗线条 / 大字号"));
    // Collected in the order of buttons(), on which the expected list of actions further down
    // depends as well.
    QStringList buttonTips;
    for (QToolButton* button : toolbar.buttons()) {
        buttonTips << button->toolTip();
        EXPECT_FALSE(button->icon().isNull()) << button->toolTip().toStdString();
    }
    EXPECT_EQ(buttonTips, QStringList({"撤销 ⌃Z", "重做 ⌃⇧Z", "复制到剪贴板 ⌃C", "识别文字并复制",
                                       "保存文件 ⌃S", "钉在屏幕上 ⌃D", "完成 ⏎", "取消 ⎋"}));
    // An unknown symbol name gives a null result that a caller can test for.
    EXPECT_TRUE(StageToolbar::symbol(QStringLiteral("no.such.symbol")).isNull());

    // Each button reports its intent, and does nothing without a callback.
    QList<int> actions;
    int cancels = 0, recognitions = 0;
    // A disabled button ignores click(), so without this a pass could succeed merely because the
    // click never arrived.
    for (QToolButton* button : toolbar.buttons())
        button->setEnabled(true);
    // In this first pass no callback is set, and undo and redo have no document to work on either.
    for (QToolButton* button : toolbar.buttons())
        button->click();
    toolbar.onAction = [&](CaptureStage::Action action) { actions << int(action); };
    toolbar.onCancel = [&] { ++cancels; };
    toolbar.onRecognize = [&] { ++recognitions; };
    for (QToolButton* button : toolbar.buttons())
        button->click();
    // The numbers are the enum's values in button order: copy 1, save 2, pin 3, commit 0. Undo,
    // redo, recognise and cancel add nothing here. Reordering the enum breaks this line.
    EXPECT_EQ(actions, QList<int>({1, 2, 3, 0}));
    EXPECT_EQ(cancels, 1);
    EXPECT_EQ(recognitions, 1);
}

TEST_F(StageViewTest, StartsWithTheSavedInkAndWidthBroughtIntoRange) {
    // Both indices lie outside their lists: 9 must become 6, the last of the seven inks, and -1
    // must become 0.
    settings->setAnnotationInkIndex(9);
    settings->setAnnotationWidthIndex(-1);
    StageToolbar toolbar(*settings);
    EXPECT_EQ(toolbar.currentInk(), Ink::palette[6]);
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(toolbar.dots()[i]->isChosen(), i == 6);
    EXPECT_EQ(toolbar.currentWidth(), AnnotationMetrics::widths[0]);
    EXPECT_EQ(toolbar.currentFontSize(), AnnotationMetrics::fontSizes[0]);
    EXPECT_EQ(toolbar.widthControl().selectedSegment(), 0);
    EXPECT_EQ(toolbar.currentTool(), AnnotationTool::rectangle);
    EXPECT_EQ(toolbar.toolControl().selectedSegment(), 0);
}

TEST_F(StageViewTest, ChoosingAnInkOrAWidthIsSavedAtOnceAndStartsTheNextStage) {
    auto document = std::make_shared<AnnotationDocument>();
    {
        // The inner scope ends this stage before the next one is built, so the choices can only
        // pass on through the settings.
        StageView view(plain(200, 100), QRectF(10, 10, 200, 100), document, *settings);
        view.toolbar().dots()[3]->click();
        view.toolbar().widthControl().clickSegment(2);
        view.toolbar().toolControl().clickSegment(5);
        // Read while the view is still open: saving must not wait for the stage to close.
        EXPECT_EQ(settings->annotationInkIndex(), 3);
        EXPECT_EQ(settings->annotationWidthIndex(), 2);
        EXPECT_EQ(view.canvas().ink(), Ink::palette[3]);
        EXPECT_EQ(view.canvas().lineWidthPoints(), AnnotationMetrics::widths[2]);
        EXPECT_EQ(view.canvas().fontSizePoints(), AnnotationMetrics::fontSizes[2]);
        EXPECT_EQ(view.canvas().tool(), AnnotationTool::brush);
        for (int i = 0; i < 7; ++i)
            EXPECT_EQ(view.toolbar().dots()[i]->isChosen(), i == 3);
    }
    // A second settings object on the same defaults shows that the values got as far as the
    // defaults and are not merely held in the first object.
    AppSettings reread(*defaults);
    StageView next(plain(200, 100), QRectF(10, 10, 200, 100), std::make_shared<AnnotationDocument>(), reread);
    EXPECT_EQ(next.canvas().ink(), Ink::palette[3]);
    EXPECT_EQ(next.canvas().lineWidthPoints(), AnnotationMetrics::widths[2]);
    // The tool is not saved.
    EXPECT_EQ(next.canvas().tool(), AnnotationTool::rectangle);
}

TEST_F(StageViewTest, UndoAndRedoFollowTheDocument) {
    auto document = std::make_shared<AnnotationDocument>();
    auto view = std::make_unique<StageView>(plain(200, 100), QRectF(10, 10, 200, 100), document, *settings);
    StageToolbar& toolbar = view->toolbar();
    EXPECT_FALSE(toolbar.undoButton()->isEnabled());
    EXPECT_FALSE(toolbar.redoButton()->isEnabled());
    // Added straight to the document, past the view, so the button can only turn on if the toolbar
    // hears of the document's changes.
    document->add(box());
    EXPECT_TRUE(toolbar.undoButton()->isEnabled());
    toolbar.undoButton()->click();
    EXPECT_TRUE(document->annotations().isEmpty());
    EXPECT_FALSE(toolbar.undoButton()->isEnabled());
    EXPECT_TRUE(toolbar.redoButton()->isEnabled());
    toolbar.redoButton()->click();
    EXPECT_EQ(document->annotations().size(), 1);

    // With the document gone both are off.
    StageToolbar alone(*settings);
    {
        // The inner scope drops this pointer to the document. If the toolbar kept the document
        // alive, undo would still be on after the refresh below, since one change was added.
        auto gone = std::make_shared<AnnotationDocument>();
        gone->add(box());
        alone.setDocument(gone);
        EXPECT_TRUE(alone.undoButton()->isEnabled());
    }
    alone.refreshUndoState();
    EXPECT_FALSE(alone.undoButton()->isEnabled());
    EXPECT_FALSE(alone.redoButton()->isEnabled());
}

TEST_F(StageViewTest, EscapeCancelsAndReturnCommits) {
    StageView view(plain(200, 100), QRectF(10, 10, 200, 100), std::make_shared<AnnotationDocument>(),
                   *settings);
    QList<int> actions;
    int cancels = 0;
    view.onAction = [&](CaptureStage::Action action) { actions << int(action); };
    view.onCancel = [&] { ++cancels; };
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    // sendEvent delivers before it returns, so the events can live on the stack and the counts can
    // be read without an event loop.
    QCoreApplication::sendEvent(&view, &escape);
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Enter, Qt::KeypadModifier);
    QCoreApplication::sendEvent(&view, &enter);
    // Goes to the canvas instead of the view: Return has to commit there too, which gives the
    // second 0 in the list.
    QKeyEvent canvasReturn(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QCoreApplication::sendEvent(&view.canvas(), &canvasReturn);
    EXPECT_EQ(cancels, 1);
    EXPECT_EQ(actions, QList<int>({0, 0}));
}
