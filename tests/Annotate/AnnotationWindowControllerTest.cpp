/*
 * Exercises the annotation editor window through its public interface: first the size, centring
 * and index clamping as plain calculations without an editor, then whole editors with a real
 * window and canvas. The fixture opens an editor over its own settings file and turns the editor's
 * callbacks into lists and a counter. The tests drive the editor by button clicks, key events or
 * direct calls, then check what was recorded. Finishing is asynchronous, so a test that starts it
 * has to wait for its end before it looks at the result. The recurring rule is that an editor ends
 * once, by finishing, cancelling or closing silently, and that later calls change nothing.
 */
#include "Annotate/AnnotationWindowController.h"

#include "Annotate/AnnotationCanvasView.h"
#include "Annotate/AnnotationExporter.h"
#include "Annotate/InkDotButton.h"
#include "Annotate/SegmentedControl.h"
#include "Annotate/SamePixels.h"
#include "Platform/UserDefaults.h"
#include "Shared/AppSettings.h"
#include "Shared/Sha256.h"
#include "support/Desktop.h"
#include "support/TestEnvironment.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <limits>
#include <memory>

namespace {

QImage plain(int w, int h) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(qRgb(240, 240, 240));
    return image;
}

Annotation box(QPointF from, QPointF to) {
    return Annotation::make(Annotation::Rectangle{}, from, to, Ink::palette[0], 6, 18);
}

// Gives each test fresh settings and one record of outcomes. The callbacks set in open() capture
// this fixture, so an editor must not outlive it; the tests hold theirs in local variables.
// settings is built on *defaults and declared after it, so it is also destroyed first.
class EditorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The file has to go before UserDefaults is created for the domain, or an ink or width
        // saved by an earlier test would decide what the next editor opens with.
        QFile::remove(UserDefaults::filePath(domain));
        defaults = std::make_unique<UserDefaults>(domain);
        settings = std::make_unique<AppSettings>(*defaults);
    }

    // An empty encoder selects the constructor without one, so only tests that pass their own
    // encoder replace the encoding. The callbacks are set before the window is shown, so that no
    // outcome goes unrecorded.
    std::unique_ptr<AnnotationWindowController> open(QImage image = plain(800, 500),
                                                     AnnotationWindowController::Encoder encoder = nullptr) {
        auto editor = encoder ? std::make_unique<AnnotationWindowController>(image, *settings, encoder)
                              : std::make_unique<AnnotationWindowController>(image, *settings);
        editor->onFinish = [this](const AnnotationOutput& output) { finished.append(output); };
        editor->onCancel = [this] { ++cancels; };
        editor->onFailure = [this](const QString& message) { failures.append(message); };
        editor->window()->show();
        return editor;
    }

    // Waits for the end of finishing, not for success: it is also true after a failed encode, and
    // at once when nothing was started. Callers therefore check finished, failures or cancels
    // afterwards.
    bool waitForFinishing(AnnotationWindowController& editor) {
        return Desktop::waitUntil([&] { return !editor.isFinishing(); }, 10000, 5);
    }

    const QString domain = QStringLiteral("test.annotation-editor");
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<AppSettings> settings;
    // These add up over every editor a test opens, so a test with two editors compares running
    // totals.
    QList<AnnotationOutput> finished;
    QStringList failures;
    int cancels = 0;
};

} // namespace

TEST(AnnotationWindowSize, FitsTheImageIntoTheScreenAndAddsTheBars) {
    struct Row {
        QSize pixels;
        QSizeF content;
    };
    // The picture is shrunk, never enlarged, to fit 1180 × 700; then the width is raised to at
    // least 680 and the height to at least 300, and 112 is added for the bars. 500 × 2000 shrinks
    // to 175 × 700, which gives 680 × 812; 2000 × 200 shrinks to 1180 × 118, which gives 1180 ×
    // 412.
    const Row rows[] = {
        {{4000, 3000}, {4000 * 0.7 / 3, 700 + 112}}, // s = 700 / 3000
        {{400, 100}, {680, 300 + 112}},              // shown at its own size, window at its minimum
        {{1180, 700}, {1180, 700 + 112}},
        {{3840, 2160}, {1180, 2160 * 1180.0 / 3840 + 112}},
        {{500, 2000}, {680, 700 + 112}},
        {{2000, 200}, {1180, 300 + 112}},
        {{1, 1}, {680, 412}},
    };
    for (const Row& row : rows) {
        const QSizeF size = AnnotationWindowController::contentSize(row.pixels);
        EXPECT_NEAR(size.width(), row.content.width(), 1e-9)
            << row.pixels.width() << "x" << row.pixels.height();
        EXPECT_NEAR(size.height(), row.content.height(), 1e-9)
            << row.pixels.width() << "x" << row.pixels.height();
    }
}

TEST(AnnotationWindowSize, CentredInTheVisibleArea) {
    // Half the spare room is added to the area's own origin: x = 0 + (1920 − 920) / 2 = 500, y =
    // 30 + (1050 − 800) / 2 = 155. The second area starts at x = 1920, so leaving out the origin
    // would put the window on the wrong screen: 1920 + (1280 − 680) / 2 = 2220.
    EXPECT_EQ(AnnotationWindowController::centredOrigin(QRect(0, 30, 1920, 1050), QSize(920, 800)),
              QPoint(500, 155));
    EXPECT_EQ(AnnotationWindowController::centredOrigin(QRect(1920, 0, 1280, 1024), QSize(680, 412)),
              QPoint(2220, 306));
}

TEST(AnnotationIndexes, SavedIndexesAreClampedIntoTheOfferedRange) {
    // The extremes catch a conversion to int before the clamping: the largest qint64 cut to 32
    // bits is −1 and would give 0 instead of 6.
    const std::pair<qint64, int> inks[] = {{9, 6},
                                           {-1, 0},
                                           {0, 0},
                                           {3, 3},
                                           {6, 6},
                                           {7, 6},
                                           {std::numeric_limits<qint64>::min(), 0},
                                           {std::numeric_limits<qint64>::max(), 6}};
    for (const auto& [saved, used] : inks)
        EXPECT_EQ(AnnotationWindowController::clampedInkIndex(saved), used) << saved;
    const std::pair<qint64, int> widths[] = {{-1, 0}, {0, 0}, {1, 1}, {2, 2}, {3, 2}, {99, 2}};
    for (const auto& [saved, used] : widths)
        EXPECT_EQ(AnnotationWindowController::clampedWidthIndex(saved), used) << saved;
}

TEST_F(EditorTest, WindowHasTheTitleSizeToolbarTooltipsHintAndButtons) {
    auto editor = open(plain(4000, 3000));
    QWidget* window = editor->window();
    EXPECT_EQ(window->windowTitle(), QStringLiteral("标注"));
    // The calculated content is 933.33 × 812, held by the window in whole pixels. The bars take 54
    // + 58 = 112 of the height and the separators 2 more, so the canvas gets 698 rather than the
    // full 700.
    EXPECT_EQ(window->size(), QSize(933, 812));
    // 680 × 412 at least, and never narrower than the toolbar and the bottom bar need.
    EXPECT_EQ(window->minimumHeight(), 412);
    EXPECT_GE(window->minimumWidth(), 680);
    EXPECT_GE(window->minimumWidth(), window->layout()->minimumSize().width());
    // The canvas gets what the bars and the two separator lines leave.
    EXPECT_EQ(editor->canvas().height(), 812 - 54 - 58 - 2);
    EXPECT_EQ(editor->canvas().width(), 933);
    EXPECT_EQ(editor->canvas().chrome(), AnnotationCanvasView::Chrome::window);

    const QStringList toolTips = {"矩形：拖出一个框",
                                  "箭头：从起点拖到指向的位置",
                                  "文字：点一下输入，⏎ 确认",
                                  "马赛克：拖出要打码的区域",
                                  "序号：点一下放置，选择「细 / 中 / 粗」可调整大小",
                                  "画笔：按住拖动自由绘制"};
    SegmentedControl& tools = editor->toolControl();
    // An assertion that stops the test, because the loop below asks for six segments by index.
    ASSERT_EQ(tools.count(), 6);
    EXPECT_EQ(tools.selectedSegment(), 0);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(tools.segmentToolTip(i), toolTips[i]);

    SegmentedControl& widths = editor->widthControl();
    EXPECT_EQ(widths.toolTip(), QStringLiteral("线条粗细；文字与序号大小"));
    const QStringList widthTips = {"细线条 / 小字号", "中线条 / 中字号", "粗线条 / 大字号"};
    ASSERT_EQ(widths.count(), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(widths.segmentToolTip(i), widthTips[i]);

    EXPECT_EQ(editor->undoButton().toolTip(), QStringLiteral("撤销 ⌃Z"));
    EXPECT_EQ(editor->redoButton().toolTip(), QStringLiteral("重做 ⌃⇧Z"));
    ASSERT_EQ(editor->dotButtons().size(), 7);
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(editor->dotButtons()[i]->ink(), Ink::palette[std::size_t(i)]);
        EXPECT_EQ(editor->dotButtons()[i]->sizeHint(), QSize(18, 18));
    }

    // The hint is found by its text among all labels, so other labels in the window do not matter.
    QStringList labels;
    for (const QLabel* label : window->findChildren<QLabel*>())
        labels << label->text();
    EXPECT_TRUE(labels.contains(QStringLiteral("拖动绘制 · ⌃Z 撤销 · ⏎ 完成 · Esc 取消")))
        << labels.join('|').toStdString();
    QStringList buttons;
    for (const QPushButton* button : window->findChildren<QPushButton*>()) {
        buttons << button->text();
        EXPECT_FALSE(button->autoDefault() || button->isDefault()) << "Return belongs to the canvas";
    }
    // The comparison covers number and order: findChildren lists siblings in child order, so a
    // further QPushButton or a swapped pair fails here.
    EXPECT_EQ(buttons, (QStringList{"取消", "完成"}));
}

TEST_F(EditorTest, SavedIndexesOutOfRangeOpenClampedAndChangesAreSaved) {
    // Both are stored before the editor opens, one above and one below the range: 9 becomes 6, the
    // last of seven inks, and −1 becomes 0.
    settings->setAnnotationInkIndex(9);
    settings->setAnnotationWidthIndex(-1);
    auto editor = open();
    EXPECT_EQ(editor->inkIndex(), 6);
    EXPECT_EQ(editor->widthIndex(), 0);
    EXPECT_EQ(editor->canvas().ink(), Ink::palette[6]);
    EXPECT_EQ(editor->canvas().lineWidthPoints(), AnnotationMetrics::widths[0]);
    EXPECT_EQ(editor->canvas().fontSizePoints(), AnnotationMetrics::fontSizes[0]);
    EXPECT_EQ(editor->widthControl().selectedSegment(), 0);
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(editor->dotButtons()[i]->isChosen(), i == 6);

    editor->dotButtons()[2]->click();
    editor->widthControl().clickSegment(2);
    // The raw value of a tool serves as its segment index, so the order of the segments and the
    // tool values must stay in step.
    editor->toolControl().clickSegment(AnnotationTools::rawValue(AnnotationTool::brush));
    EXPECT_EQ(editor->canvas().ink(), Ink::palette[2]);
    EXPECT_EQ(editor->canvas().lineWidthPoints(), AnnotationMetrics::widths[2]);
    EXPECT_EQ(editor->canvas().fontSizePoints(), AnnotationMetrics::fontSizes[2]);
    EXPECT_EQ(editor->canvas().tool(), AnnotationTool::brush);
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(editor->dotButtons()[i]->isChosen(), i == 2);

    // Written through at once: a fresh read of the settings file sees them.
    UserDefaults reread(domain);
    // The first editor is still open at this point, so saving cannot depend on its being closed.
    EXPECT_EQ(reread.integer(QStringLiteral("annotation.inkIndex")), 2);
    EXPECT_EQ(reread.integer(QStringLiteral("annotation.widthIndex")), 2);
    // The tool is not saved: the next editor starts with the rectangle, in the saved ink and width.
    auto next = open();
    EXPECT_EQ(next->canvas().tool(), AnnotationTool::rectangle);
    EXPECT_EQ(next->inkIndex(), 2);
    EXPECT_EQ(next->widthIndex(), 2);
}

TEST_F(EditorTest, UndoAndRedoButtonsFollowTheDocument) {
    auto editor = open();
    EXPECT_FALSE(editor->undoButton().isEnabled());
    EXPECT_FALSE(editor->redoButton().isEnabled());
    // Added straight to the document, past the canvas, so the buttons have to react to the
    // document's own change.
    editor->document().add(box({10, 10}, {100, 100}));
    EXPECT_TRUE(editor->undoButton().isEnabled());
    EXPECT_FALSE(editor->redoButton().isEnabled());
    editor->undoButton().click();
    EXPECT_TRUE(editor->document().annotations().isEmpty());
    EXPECT_FALSE(editor->undoButton().isEnabled());
    EXPECT_TRUE(editor->redoButton().isEnabled());
    editor->redoButton().click();
    EXPECT_EQ(editor->document().annotations().size(), 1);
    EXPECT_TRUE(editor->undoButton().isEnabled());
    EXPECT_FALSE(editor->redoButton().isEnabled());
}

TEST_F(EditorTest, FinishTwiceQuicklyFinishesOnceWithTheFlattenedImage) {
    auto editor = open();
    editor->document().add(box({100, 100}, {300, 200}));
    // The second call arrives while the first is still working and must not start another encode.
    // The third, after the wait, meets an editor that is already closing.
    editor->finishTapped();
    editor->finishTapped();
    EXPECT_TRUE(editor->window()->isVisible()) << "stays open until the image is encoded";
    ASSERT_TRUE(waitForFinishing(*editor));
    editor->finishTapped();
    // Gives a wrongly queued second result the chance to arrive before the count is checked.
    QApplication::processEvents();
    ASSERT_EQ(finished.size(), 1);
    EXPECT_EQ(cancels, 0);
    EXPECT_FALSE(editor->window()->isVisible());
    EXPECT_TRUE(editor->isClosing());

    const AnnotationOutput& output = finished.first();
    // The same annotation in a new document, rendered separately, gives the picture to compare
    // with. The editor's document can still be read because closing the window does not destroy
    // the editor.
    AnnotationDocument expected;
    expected.add(editor->document().annotations().first());
    const auto flattened = AnnotationExporter::render(expected, editor->image());
    ASSERT_TRUE(flattened);
    EXPECT_TRUE(samePixels(output.image, *flattened));
    EXPECT_TRUE(samePixels(QImage::fromData(output.png, "PNG"), *flattened));
    // The hash is taken over the encoded PNG bytes, not over the pixels, so another encoding of
    // the same picture would give another hash.
    EXPECT_EQ(output.contentHash, sha256Hex(sha256Digest(output.png)));
    ASSERT_TRUE(output.thumbnailPNG);
    // 800 × 500 scaled by 0.6 keeps its proportions: 480 × 300.
    EXPECT_EQ(QImage::fromData(*output.thumbnailPNG, "PNG").size(), QSize(480, 300));
}

TEST_F(EditorTest, ReturnInTheCanvasFinishesAndEscapeCancels) {
    auto finishing = open();
    QTest::keyClick(&finishing->canvas(), Qt::Key_Return);
    ASSERT_TRUE(waitForFinishing(*finishing));
    EXPECT_EQ(finished.size(), 1);

    // The first editor has already added one result, so the total must still be 1 after Escape.
    auto cancelling = open();
    QTest::keyClick(&cancelling->canvas(), Qt::Key_Escape);
    EXPECT_EQ(cancels, 1);
    EXPECT_FALSE(cancelling->window()->isVisible());
    EXPECT_EQ(finished.size(), 1);
}

TEST_F(EditorTest, CloseBoxCancelsAndNothingIsFiledAfterwards) {
    auto editor = open();
    editor->document().add(box({10, 10}, {100, 100}));
    editor->window()->close(); // as the window manager's close box does
    EXPECT_EQ(cancels, 1);
    // Closing has already ended the editor: finishing must not even start, and cancelling must not
    // be counted a second time.
    editor->finishTapped();
    editor->cancelTapped();
    QApplication::processEvents();
    EXPECT_EQ(cancels, 1);
    EXPECT_TRUE(finished.isEmpty());
    EXPECT_FALSE(editor->isFinishing());
}

TEST_F(EditorTest, CancelWhileFinishingWinsAndTheResultIsDropped) {
    auto editor = open();
    editor->finishTapped();
    // No events are processed between the two calls, so the cancel meets a finish that is still
    // pending.
    editor->cancelTapped();
    ASSERT_TRUE(waitForFinishing(*editor));
    EXPECT_EQ(cancels, 1);
    EXPECT_TRUE(finished.isEmpty());
}

TEST_F(EditorTest, EncodeFailureBeepsLogsAndKeepsTheEditorOpenWithItsWork) {
    SoundCapture sounds;
    LogCapture log;
    // An encoder that returns no bytes stands for a failed encode. The captures above exist before
    // it runs, so that the beep and the log line are recorded.
    auto editor = open(plain(800, 500), [](const QImage&) { return std::optional<QByteArray>(); });
    editor->document().add(box({10, 10}, {100, 100}));
    editor->finishTapped();
    ASSERT_TRUE(waitForFinishing(*editor));
    EXPECT_TRUE(finished.isEmpty());
    EXPECT_EQ(cancels, 0);
    EXPECT_EQ(failures, QStringList{QStringLiteral("标注图编码失败")});
    EXPECT_EQ(sounds.names, QStringList{QStringLiteral("beep")});
    EXPECT_TRUE(log.contains(QStringLiteral("[Larkspan] 标注图编码失败")));
    EXPECT_TRUE(editor->window()->isVisible());
    EXPECT_FALSE(editor->isClosing());
    EXPECT_EQ(editor->document().annotations().size(), 1);
    // Still usable: cancel ends it as usual.
    editor->cancelTapped();
    EXPECT_EQ(cancels, 1);
}

TEST_F(EditorTest, ClosingSilentlyCallsNothingBack) {
    auto editor = open();
    // Unlike the close box, which counts as a cancel, this way out leaves cancels at 0.
    editor->closeSilently();
    editor->finishTapped();
    QApplication::processEvents();
    EXPECT_FALSE(editor->window()->isVisible());
    EXPECT_EQ(cancels, 0);
    EXPECT_TRUE(finished.isEmpty());
}

TEST(InkDotButton, DrawsTheInkAndAnAccentRingWhenChosen) {
    InkDotButton dot(Ink::palette[4]);
    EXPECT_EQ(dot.sizeHint(), QSize(18, 18));
    EXPECT_FALSE(dot.isChosen());
    EXPECT_EQ(dot.focusPolicy(), Qt::NoFocus);
    const QImage plainDot = dot.grab().toImage();
    // The middle of the 18 × 18 dot, where the ink shows without the ring. The tolerance of 0.01
    // is about 2.5 of 255 colour steps.
    const QColor centre = plainDot.pixelColor(9, 9);
    EXPECT_NEAR(centre.redF(), 0.15, 0.01);
    EXPECT_NEAR(centre.greenF(), 0.49, 0.01);
    EXPECT_NEAR(centre.blueF(), 0.98, 0.01);
    // The left edge at half height, taken before the dot is chosen, so that the same pixel can
    // show the ring appearing.
    const QColor outside = plainDot.pixelColor(0, 9);
    dot.setChosen(true);
    const QImage chosen = dot.grab().toImage();
    // Read from the widget's own palette, so the check follows the theme in use instead of a fixed
    // colour.
    const QColor accent = dot.palette().color(QPalette::Active, QPalette::Highlight);
    const QColor ring = chosen.pixelColor(0, 9);
    EXPECT_NE(ring, outside);
    EXPECT_NEAR(ring.red(), accent.red(), 40);
    EXPECT_NEAR(ring.blue(), accent.blue(), 40);
}

TEST_F(EditorTest, ReturnWhileTypingCommitsTheTextAndASecondReturnFinishes) {
    auto editor = open();
    editor->toolControl().clickSegment(AnnotationTools::rawValue(AnnotationTool::text));
    AnnotationCanvasView& canvas = editor->canvas();
    // Taken from the image's rectangle, not the canvas's, so that the click lands on the picture.
    const QPoint inside = canvas.imageRect().center().toPoint();
    QTest::mouseClick(&canvas, Qt::LeftButton, Qt::NoModifier, inside);
    QLineEdit* field = canvas.activeField();
    ASSERT_NE(field, nullptr);
    field->insert(QStringLiteral("备注"));
    // Qt passes a key event that a widget ignores on to its parent, so one Return could both
    // commit the text and finish. The checks below require one annotation and no finish started.
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_EQ(editor->document().annotations().size(), 1);
    EXPECT_TRUE(finished.isEmpty());
    EXPECT_FALSE(editor->isFinishing());
    QTest::keyClick(&canvas, Qt::Key_Return);
    ASSERT_TRUE(waitForFinishing(*editor));
    EXPECT_EQ(finished.size(), 1);
}
