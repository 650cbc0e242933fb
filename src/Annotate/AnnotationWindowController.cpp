/*
 * Runs one annotation editor from building its window to handing over the result. The constructor
 * creates the widgets and wires the canvas's cancel and finish callbacks to the same handlers as
 * the buttons, while tool, ink and width choices are passed on to the canvas. finishTapped gives a
 * snapshot of the work to finish() on a pool thread, and finished() takes the outcome back on the
 * main thread. Two flags keep the order: m_isFinishing blocks a second request while one runs, and
 * m_isClosing, never reset once set, lets at most one of onCancel and onFinish be called.
 */
#include "Annotate/AnnotationWindowController.h"

#include "Annotate/AnnotationCanvasView.h"
#include "Annotate/AnnotationChoices.h"
#include "Annotate/AnnotationExporter.h"
#include "Annotate/InkDotButton.h"
#include "Annotate/SegmentedControl.h"
#include "Annotate/ToolbarSymbols.h"
#include "Clipboard/PasteboardReader.h"
#include "Platform/Log.h"
#include "Platform/Sound.h"
#include "Shared/AppSettings.h"
#include "Shared/HotkeyBinding.h"
#include "Shared/ScreenChoice.h"
#include "Shared/Sha256.h"
#include "Shared/WindowFit.h"

#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cmath>

namespace {

const QString kEncodeFailed = QStringLiteral("标注图编码失败");

// The editor's top-level window; reports closes it did not start itself.
class EditorWindow : public QWidget {
public:
    std::function<void()> onClose;

protected:
    // Runs for the controller's own close() calls too. Those set m_isClosing beforehand, so
    // windowWillClose returns at once and does not cancel a second time.
    void closeEvent(QCloseEvent* event) override {
        if (onClose)
            onClose();
        QWidget::closeEvent(event);
    }
};

// A vertical line is the toolbar's divider; any other shape becomes a line of fixed height 1 that
// stretches with the window's width.
QFrame* line(QFrame::Shape shape) {
    if (shape == QFrame::VLine)
        return ToolbarSymbols::divider(18);
    auto* separator = new QFrame;
    separator->setFrameShape(shape);
    separator->setFrameShadow(QFrame::Plain);
    separator->setStyleSheet(QStringLiteral("color: palette(mid);"));
    separator->setFixedHeight(1);
    return separator;
}

} // namespace

AnnotationWindowController::AnnotationWindowController(QImage image, AppSettings& settings, QObject* parent)
    : AnnotationWindowController(
          std::move(image), settings, [](const QImage& flat) { return AnnotationExporter::png(flat); },
          parent) {}

AnnotationWindowController::AnnotationWindowController(QImage image, AppSettings& settings, Encoder encoder,
                                                       QObject* parent)
    : QObject(parent), m_settings(settings), m_image(std::move(image)), m_encode(std::move(encoder)) {
    // Clamped before use, because applyInk and applyWidth index their tables with these values
    // unchecked. Both must be set before makeContentView, since the toolbar reads m_widthIndex.
    m_inkIndex = clampedInkIndex(settings.annotationInkIndex());
    m_widthIndex = clampedWidthIndex(settings.annotationWidthIndex());

    auto* window = new EditorWindow;
    // Owned from here on; makeContentView reads m_window to install its layout.
    m_window.reset(window);
    window->setWindowTitle(QStringLiteral("标注"));
    // Must come before the minimum width is worked out: it installs the layout that
    // window->layout() returns below.
    makeContentView();
    // The toolbar's segments size from their labels: in a wider font than 680 allows for, the
    // window grows with them rather than cutting "马赛克" short.
    const int leastWidth = std::max(minimumSize.width(), window->layout()->minimumSize().width());
    window->setMinimumSize(leastWidth, minimumSize.height());
    const QSizeF content = contentSize(m_image.size());
    window->resize(std::max(leastWidth, int(std::lround(content.width()))),
                   int(std::lround(content.height())));

    // The callbacks hold a guarded pointer, so one that fires after the controller is gone does
    // nothing.
    const QPointer<AnnotationWindowController> self(this);
    window->onClose = [self] {
        if (self)
            self->windowWillClose();
    };
    // Apart from the call at the end of the constructor, this is where the undo and redo buttons
    // get their state, so a change to the document must reach this callback to show there.
    m_canvas->onDocumentChange = [self] {
        if (self)
            self->refreshUndoButtons();
    };
    m_canvas->onCancel = [self] {
        if (self)
            self->cancelTapped();
    };
    m_canvas->onFinish = [self] {
        if (self)
            self->finishTapped();
    };
    // The watcher lives on the controller's thread, so finished() runs there and not on the pool
    // thread that did the work.
    connect(&m_finishing, &QFutureWatcher<Outcome>::finished, this,
            [this] { finished(m_finishing.result()); });

    // These use the canvas, the ink dots and the width control, so they follow makeContentView.
    applyInk();
    applyWidth();
    refreshUndoButtons();
}

// Defined here, where QWidget is a complete type, because unique_ptr has to delete the window. A
// finish() still running is not waited for; it works on its own copies.
AnnotationWindowController::~AnnotationWindowController() = default;

QSizeF AnnotationWindowController::contentSize(QSize pixels) {
    // At least 1 each way, so a null image does not divide by zero below.
    const double w = std::max(pixels.width(), 1), h = std::max(pixels.height(), 1);
    // The tightest of the three limits wins, and 1.0 rules out enlarging. 2360 × 1400 gives s =
    // 0.5 and a picture of 1180 × 700, so the content is 1180 × 812 with the bars' 54 + 58. 100 ×
    // 100 keeps s = 1 and ends at 680 × 412, the same as minimumSize.
    const double s = std::min({1.0, 1180 / w, 700 / h});
    return {std::max(680.0, w * s), std::max(300.0, h * s) + toolbarHeight + bottomBarHeight};
}

int AnnotationWindowController::clampedInkIndex(qint64 saved) {
    return AnnotationChoices::clampedInkIndex(saved);
}

int AnnotationWindowController::clampedWidthIndex(qint64 saved) {
    return AnnotationChoices::clampedWidthIndex(saved);
}

QString AnnotationWindowController::toolTip(AnnotationTool tool) {
    switch (tool) {
    case AnnotationTool::rectangle:
        return QStringLiteral("矩形：拖出一个框");
    case AnnotationTool::arrow:
        return QStringLiteral("箭头：从起点拖到指向的位置");
    case AnnotationTool::text:
        return QStringLiteral("文字：点一下输入，⏎ 确认");
    case AnnotationTool::mosaic:
        return QStringLiteral("马赛克：拖出要打码的区域");
    case AnnotationTool::number:
        return QStringLiteral("序号：点一下放置，选择「细 / 中 / 粗」可调整大小");
    case AnnotationTool::brush:
        return QStringLiteral("画笔：按住拖动自由绘制");
    }
    // Reached for a value that no case above lists; the tooltip is then empty.
    return {};
}

QString AnnotationWindowController::widthToolTip(int widthIndex) {
    return AnnotationChoices::widthToolTip(widthIndex);
}

QPoint AnnotationWindowController::centredOrigin(const QRect& visible, const QSize& frame) {
    // QRectF gives the true middle, where QRect::center() counts by whole pixels: for a width of
    // 1920 from 0 it is 960, not 959. A frame 1180 wide then starts at 960 - 590 = 370.
    const QPointF mid = QRectF(visible).center();
    return {int(std::lround(mid.x() - frame.width() / 2.0)),
            int(std::lround(mid.y() - frame.height() / 2.0))};
}

// The layout makes the widgets children of the window, so the raw pointers kept in the members are
// valid as long as m_window is. The canvas is created ahead of the toolbar, whose handlers use it.
QWidget* AnnotationWindowController::makeContentView() {
    auto* column = new QVBoxLayout(m_window.get());
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_canvas = new AnnotationCanvasView(m_image, m_document);
    m_canvas->setChrome(AnnotationCanvasView::Chrome::window);
    m_canvas->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    column->addWidget(makeToolbar());
    column->addWidget(line(QFrame::HLine));
    // Takes all spare height: the bars and the lines between them have fixed heights.
    column->addWidget(m_canvas, 1);
    column->addWidget(line(QFrame::HLine));
    column->addWidget(makeBottomBar());
    return m_window.get();
}

QWidget* AnnotationWindowController::makeToolbar() {
    auto* bar = new QWidget;
    bar->setFixedHeight(toolbarHeight);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(14, 0, 14, 0);
    row->setSpacing(12);

    QStringList toolTitles;
    // Titles are added in allCases order, but tooltips are set by raw value and toolChanged turns
    // a segment back into a tool by raw value. The two orders must therefore agree: the tool at
    // position n has to have raw value n.
    for (AnnotationTool tool : AnnotationTools::allCases)
        toolTitles << AnnotationTools::title(tool);
    m_toolControl = new SegmentedControl(toolTitles);
    for (AnnotationTool tool : AnnotationTools::allCases)
        m_toolControl->setSegmentToolTip(AnnotationTools::rawValue(tool), toolTip(tool));
    // Selected before onChange is set, so building the bar cannot run toolChanged.
    m_toolControl->setSelectedSegment(0);
    m_toolControl->onChange = [this](int segment) { toolChanged(segment); };
    row->addWidget(m_toolControl, 0, Qt::AlignVCenter);
    row->addWidget(line(QFrame::VLine), 0, Qt::AlignVCenter);

    auto* dots = new QHBoxLayout;
    dots->setSpacing(5);
    // Dots are appended in palette order, since applyInk matches a dot's position against
    // m_inkIndex. The index is captured by value, one for each dot.
    for (int i = 0; i < int(Ink::palette.size()); ++i) {
        auto* dot = new InkDotButton(Ink::palette[std::size_t(i)]);
        connect(dot, &QAbstractButton::clicked, this, [this, i] { inkChanged(i); });
        m_dotButtons.append(dot);
        dots->addWidget(dot);
    }
    row->addLayout(dots);
    row->addWidget(line(QFrame::VLine), 0, Qt::AlignVCenter);

    QStringList widthTitles;
    for (const QString& title : AnnotationMetrics::widthTitles)
        widthTitles << title;
    m_widthControl = new SegmentedControl(widthTitles);
    m_widthControl->setToolTip(QStringLiteral("线条粗细；文字与序号大小"));
    for (int i = 0; i < m_widthControl->count(); ++i)
        m_widthControl->setSegmentToolTip(i, widthToolTip(i));
    m_widthControl->setSelectedSegment(m_widthIndex);
    m_widthControl->onChange = [this](int segment) { widthChanged(segment); };
    row->addWidget(m_widthControl, 0, Qt::AlignVCenter);
    row->addWidget(line(QFrame::VLine), 0, Qt::AlignVCenter);

    const QColor ink = bar->palette().color(QPalette::ButtonText);
    const auto iconButton = [&](bool forward, const QString& tip) {
        auto* button = new QToolButton;
        button->setIcon(ToolbarSymbols::symbol(
            forward ? QStringLiteral("arrow.uturn.forward") : QStringLiteral("arrow.uturn.backward"), ink));
        button->setIconSize(QSize(18, 18));
        button->setAutoRaise(true);
        button->setToolButtonStyle(Qt::ToolButtonIconOnly);
        // A click here must leave the keyboard with the canvas.
        button->setFocusPolicy(Qt::NoFocus);
        button->setToolTip(tip);
        row->addWidget(button, 0, Qt::AlignVCenter);
        return button;
    };
    // The key is merely named in the tooltip; no shortcut is bound to the button here.
    m_undoButton =
        iconButton(false, QStringLiteral("撤销 ") + HotkeyBinding::windowKeyText(QStringLiteral("Z")));
    m_redoButton = iconButton(true, QStringLiteral("重做 ") + HotkeyBinding::windowKeyText(
                                                                  QStringLiteral("Z"), HotkeyBinding::shift));
    connect(m_undoButton, &QToolButton::clicked, this, &AnnotationWindowController::undoTapped);
    connect(m_redoButton, &QToolButton::clicked, this, &AnnotationWindowController::redoTapped);
    row->addStretch(1);
    return bar;
}

QWidget* AnnotationWindowController::makeBottomBar() {
    auto* bar = new QWidget;
    bar->setFixedHeight(bottomBarHeight);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(14, 0, 14, 0);
    row->setSpacing(10);

    auto* hint =
        new QLabel(QStringLiteral("拖动绘制 · ") + HotkeyBinding::windowKeyText(QStringLiteral("Z")) +
                   QStringLiteral(" 撤销 · ⏎ 完成 · Esc 取消"));
    QFont font = hint->font();
    font.setPixelSize(11);
    hint->setFont(font);
    // The hint borrows the palette's placeholder colour for its text, so it stays in step with the
    // desktop's colours without a fixed value.
    QPalette tertiary = hint->palette();
    tertiary.setColor(QPalette::WindowText, tertiary.color(QPalette::PlaceholderText));
    hint->setPalette(tertiary);
    row->addWidget(hint, 0, Qt::AlignVCenter);
    row->addStretch(1);

    // No key equivalents: Return and Escape reach the editor through the canvas.
    const auto button = [&](const QString& title) {
        auto* b = new QPushButton(title);
        b->setAutoDefault(false);
        b->setDefault(false);
        b->setFocusPolicy(Qt::NoFocus);
        row->addWidget(b, 0, Qt::AlignVCenter);
        return b;
    };
    QPushButton* cancel = button(QStringLiteral("取消"));
    QPushButton* finish = button(QStringLiteral("完成"));
    finish->setStyleSheet(QStringLiteral("QPushButton { background: palette(highlight); color: white;"
                                         " border: none; border-radius: 6px; padding: 4px 14px; }"
                                         "QPushButton:pressed { background: palette(dark); }"));
    connect(cancel, &QPushButton::clicked, this, &AnnotationWindowController::cancelTapped);
    connect(finish, &QPushButton::clicked, this, &AnnotationWindowController::finishTapped);
    return bar;
}

// The window's size has to be settled first, as both branches work from it. A window that fits is
// centred; one that does not is left to WindowFit to place.
void AnnotationWindowController::centerOnScreen() {
    QScreen* screen = ScreenChoice::screenUnderPointer();
    if (!screen)
        return; // the window manager places it
    const QRect area = screen->availableGeometry();
    // A large picture asks for up to 812 high, more than a 1366 × 768 screen has.
    if (WindowFit::fitted(m_window->size(), area).size() != m_window->size()) {
        WindowFit::place(*m_window, m_window->size(), area);
        return;
    }
    // move() positions the outer frame, so the frame's size is centred, not the content's.
    m_window->move(centredOrigin(area, m_window->frameGeometry().size()));
}

void AnnotationWindowController::toolChanged(int segment) {
    // A segment that matches no tool is ignored and the current tool stays. Unlike ink and width,
    // the choice is not saved to the settings.
    const auto tool = AnnotationTools::fromRawValue(segment);
    if (!tool)
        return;
    m_canvas->setTool(*tool);
    m_canvas->update();
    // Gives the keyboard back to the canvas, where Return and Escape are handled.
    m_canvas->setFocus(Qt::OtherFocusReason);
}

void AnnotationWindowController::inkChanged(int index) {
    // The check guards the unchecked palette lookup in applyInk. An index outside the range
    // changes neither the editor nor the saved setting.
    if (index < 0 || index >= int(Ink::palette.size()))
        return;
    m_inkIndex = index;
    applyInk();
    m_settings.setAnnotationInkIndex(m_inkIndex);
    m_canvas->setFocus(Qt::OtherFocusReason);
}

void AnnotationWindowController::widthChanged(int segment) {
    // Checked against widths alone, though applyWidth uses the same index for fontSizes; that
    // table must have at least as many entries.
    if (segment < 0 || segment >= int(AnnotationMetrics::widths.size()))
        return;
    m_widthIndex = segment;
    applyWidth();
    m_settings.setAnnotationWidthIndex(m_widthIndex);
    m_canvas->setFocus(Qt::OtherFocusReason);
}

void AnnotationWindowController::applyInk() {
    m_canvas->setInk(Ink::palette[std::size_t(m_inkIndex)]);
    // Goes through all dots, so the one chosen before is unmarked in the same pass.
    for (int i = 0; i < m_dotButtons.size(); ++i)
        m_dotButtons[i]->setChosen(i == m_inkIndex);
}

void AnnotationWindowController::applyWidth() {
    m_canvas->setLineWidthPoints(AnnotationMetrics::widths[std::size_t(m_widthIndex)]);
    m_canvas->setFontSizePoints(AnnotationMetrics::fontSizes[std::size_t(m_widthIndex)]);
    // Keeps the control in step when widthChanged is called from code and not by a click on a
    // segment.
    m_widthControl->setSelectedSegment(m_widthIndex);
}

void AnnotationWindowController::undoTapped() {
    (void)m_document.undo();
}

void AnnotationWindowController::redoTapped() {
    (void)m_document.redo();
}

void AnnotationWindowController::refreshUndoButtons() {
    // Undo is offered as long as any annotation exists, redo as long as the redo stack holds
    // something.
    m_undoButton->setEnabled(!m_document.annotations().isEmpty());
    m_redoButton->setEnabled(!m_document.redoStack().isEmpty());
}

void AnnotationWindowController::cancelTapped() {
    if (m_isClosing)
        return;
    // Set before close(), which runs windowWillClose through the close event; otherwise onCancel
    // would be called twice. Cancelling while a finish runs is allowed: finished() sees the flag
    // and drops the result.
    m_isClosing = true;
    m_window->close();
    if (onCancel)
        onCancel();
}

void AnnotationWindowController::windowWillClose() {
    if (m_isClosing)
        return;
    // Also ends a finish that is still running, whose result finished() then discards.
    m_isClosing = true;
    if (onCancel)
        onCancel();
}

void AnnotationWindowController::closeSilently() {
    // The callbacks go first and the flag is set before close(), so neither the close event nor a
    // finish still under way can reach the owner any more.
    onFinish = nullptr;
    onCancel = nullptr;
    onFailure = nullptr;
    m_isClosing = true;
    m_window->close();
}

void AnnotationWindowController::finishTapped() {
    // Return pressed again during the encode, or after the window began to close, starts nothing.
    if (m_isClosing || m_isFinishing)
        return;
    // Must precede the reading of the annotations below, or text still being typed would miss the
    // snapshot.
    m_canvas->commitTextEntry();
    m_isFinishing = true;
    // The window stays open until the image is flattened and encoded: a failure keeps the work.
    // On the shared pool, not a WorkQueue: the encode cannot be cut short, and neither the
    // window's end nor the quit may wait for it.
    m_finishing.setFuture(
        QtConcurrent::run(&AnnotationWindowController::finish, m_image, m_document.annotations(), m_encode));
}

AnnotationWindowController::Outcome
AnnotationWindowController::finish(QImage image, QList<Annotation> annotations, Encoder encode) {
    // The document is rebuilt here from the copied list, in the same order, because render takes a
    // document and the editor's own belongs to the main thread.
    AnnotationDocument document;
    for (Annotation& annotation : annotations)
        document.add(std::move(annotation));
    auto flattened = AnnotationExporter::render(document, image);
    if (!flattened)
        return Failure::flatten;
    // An encoder that is not set counts as a failed encode, and so does one that returns no bytes.
    auto png = encode ? encode(*flattened) : std::nullopt;
    if (!png || png->isEmpty())
        return Failure::encode;
    AnnotationOutput output;
    // Hash and thumbnail are made before the moves below, which empty the image and the bytes they
    // read. A missing thumbnail is not treated as a failure.
    output.contentHash = sha256Hex(sha256Digest(*png));
    output.thumbnailPNG = PasteboardReader::thumbnailPNG(*flattened, thumbnailMaxPixel);
    output.image = std::move(*flattened);
    output.png = std::move(*png);
    return output;
}

void AnnotationWindowController::finished(const Outcome& outcome) {
    // Cleared first, so that after a failure the user can finish again.
    m_isFinishing = false;
    if (m_isClosing)
        return; // cancelled or replaced meanwhile
    if (const auto* failure = std::get_if<Failure>(&outcome)) {
        Sound::beep();
        // A failed flatten ends with the beep; a failed encode is logged and reported as well. The
        // canvas is used after onFailure returns, so that callback must not destroy the editor.
        if (*failure == Failure::encode) {
            Log::line(u"[Larkspan] %@", {kEncodeFailed});
            if (onFailure)
                onFailure(kEncodeFailed);
        }
        m_canvas->setFocus(Qt::OtherFocusReason);
        return;
    }
    // Set before close() so that the close event is not taken for a cancel. The callback comes
    // last, and the outcome it receives lives just until this method returns, so the owner must
    // copy what it keeps.
    m_isClosing = true;
    m_window->close();
    if (onFinish)
        onFinish(std::get<AnnotationOutput>(outcome));
}
