/*
 * Builds the row of annotation controls and turns clicks into callbacks for the owner, each of
 * which may be left empty. The tool, ink and width are mirrored in members, and the last two are
 * also written to the settings, from which the next toolbar starts. Undo and redo are enabled from
 * a weakly held document, which the bar reads but does not change. The row sits in an inner widget
 * that is centred again on each resize, while the bar itself paints the background behind it.
 */
#include "Capture/StageToolbar.h"

#include "Annotate/AnnotationChoices.h"
#include "Annotate/AnnotationDocument.h"
#include "Annotate/InkDotButton.h"
#include "Annotate/SegmentedControl.h"
#include "Annotate/ToolbarSymbols.h"
#include "Shared/AppSettings.h"
#include "Shared/HotkeyBinding.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace {

// The symbol is a key for ToolbarSymbols, the name is the UTF-8 text of the tooltip. Both point to
// string literals, so copies stay valid.
struct ToolLook {
    const char* symbol;
    const char* name;
};

ToolLook look(AnnotationTool tool) {
    switch (tool) {
    case AnnotationTool::rectangle:
        return {"rectangle", "矩形"};
    case AnnotationTool::arrow:
        return {"arrow.up.right", "箭头"};
    case AnnotationTool::text:
        return {"textformat", "文字"};
    case AnnotationTool::mosaic:
        return {"square.grid.3x3.fill", "马赛克"};
    case AnnotationTool::number:
        return {"1.circle", "序号"};
    case AnnotationTool::brush:
        return {"pencil.tip", "画笔"};
    }
    // Reached only by a value outside the enumeration. Without a default case, compilers can warn
    // when a new tool is not handled above.
    return {"", ""};
}

} // namespace

StageToolbar::StageToolbar(AppSettings& settings, QWidget* parent) : QWidget(parent), m_settings(settings) {
    // Stored indexes are clamped first because they go straight into the fixed arrays below.
    const int inkIndex = AnnotationChoices::clampedInkIndex(settings.annotationInkIndex());
    const int widthIndex = AnnotationChoices::clampedWidthIndex(settings.annotationWidthIndex());
    m_currentInk = Ink::palette[std::size_t(inkIndex)];
    m_currentWidth = AnnotationMetrics::widths[std::size_t(widthIndex)];
    // One stored index selects both the line width and the font size, so the two arrays must stay
    // parallel.
    m_currentFontSize = AnnotationMetrics::fontSizes[std::size_t(widthIndex)];

    // The chosen segment shows its picture in the highlighted text colour.
    QList<QIcon> toolImages;
    // Segments are later addressed by raw value, so allCases has to list the tools in raw value
    // order.
    for (AnnotationTool tool : AnnotationTools::allCases) {
        const QString name = QString::fromUtf8(look(tool).symbol);
        QIcon icon = symbol(name);
        const QIcon on = ToolbarSymbols::symbol(name, palette().color(QPalette::HighlightedText));
        // If either picture is missing, the segment keeps its ordinary icon in both states.
        if (!icon.isNull() && !on.isNull())
            icon.addPixmap(on.pixmap(QSize(ToolbarSymbols::side, ToolbarSymbols::side)), QIcon::Normal,
                           QIcon::On);
        toolImages << icon;
    }
    QStringList widthTitles;
    for (const QString& title : AnnotationMetrics::widthTitles)
        widthTitles << title;

    m_stack = new QWidget(this);
    m_row = new QHBoxLayout(m_stack);
    m_row->setContentsMargins(0, 0, 0, 0);
    m_row->setSpacing(6);
    // The inner widget takes exactly the size its row asks for; fittingWidth() and layoutStack()
    // build on that size hint.
    m_row->setSizeConstraint(QLayout::SetFixedSize);

    m_toolControl = new SegmentedControl(toolImages);
    m_toolControl->setSelectedSegment(AnnotationTools::rawValue(m_currentTool));
    m_toolControl->setAccessibleName(QStringLiteral("标注工具"));
    for (AnnotationTool tool : AnnotationTools::allCases)
        m_toolControl->setSegmentToolTip(AnnotationTools::rawValue(tool), toolTip(tool));
    // Set after the initial selection, so building the bar cannot run toolChanged().
    m_toolControl->onChange = [this](int) { toolChanged(); };

    m_widthControl = new SegmentedControl(widthTitles);
    m_widthControl->setSelectedSegment(widthIndex);
    m_widthControl->setToolTip(QStringLiteral("线条粗细；文字与序号大小"));
    for (int i = 0; i < m_widthControl->count(); ++i)
        m_widthControl->setSegmentToolTip(i, AnnotationChoices::widthToolTip(i));
    // Also set late: widthChanged() writes the settings, which construction must not do.
    m_widthControl->onChange = [this](int) { widthChanged(); };

    auto* dotsView = new QWidget;
    auto* dotsRow = new QHBoxLayout(dotsView);
    dotsRow->setContentsMargins(0, 0, 0, 0);
    dotsRow->setSpacing(2);
    // A dot's position in m_dots equals its palette index; inkChanged() relies on this.
    for (int i = 0; i < int(Ink::palette.size()); ++i) {
        auto* dot = new InkDotButton(Ink::palette[std::size_t(i)]);
        dot->setChosen(i == inkIndex);
        connect(dot, &QAbstractButton::clicked, this, [this, i] { inkChanged(i); });
        m_dots.append(dot);
        dotsRow->addWidget(dot);
    }

    m_row->addWidget(m_toolControl, 0, Qt::AlignVCenter);
    m_row->addWidget(divider(), 0, Qt::AlignVCenter);
    m_row->addWidget(dotsView, 0, Qt::AlignVCenter);
    m_row->addWidget(divider(), 0, Qt::AlignVCenter);
    m_row->addWidget(m_widthControl, 0, Qt::AlignVCenter);
    m_row->addWidget(divider(), 0, Qt::AlignVCenter);
    // Only undo and redo are kept in members, because refreshUndoState() switches them on and off.
    m_undoButton = addButton(QStringLiteral("arrow.uturn.backward"),
                             QStringLiteral("撤销 ") + HotkeyBinding::windowKeyText(QStringLiteral("Z")),
                             &StageToolbar::undoTapped);
    m_redoButton = addButton(QStringLiteral("arrow.uturn.forward"),
                             QStringLiteral("重做 ") +
                                 HotkeyBinding::windowKeyText(QStringLiteral("Z"), HotkeyBinding::shift),
                             &StageToolbar::redoTapped);
    m_row->addWidget(divider(), 0, Qt::AlignVCenter);
    addButton(QStringLiteral("doc.on.doc"),
              QStringLiteral("复制到剪贴板 ") + HotkeyBinding::windowKeyText(QStringLiteral("C")),
              &StageToolbar::copyTapped);
    addButton(QStringLiteral("text.viewfinder"), QStringLiteral("识别文字并复制"),
              &StageToolbar::recognizeTapped);
    addButton(QStringLiteral("square.and.arrow.down"),
              QStringLiteral("保存文件 ") + HotkeyBinding::windowKeyText(QStringLiteral("S")),
              &StageToolbar::saveTapped);
    addButton(QStringLiteral("pin"),
              QStringLiteral("钉在屏幕上 ") + HotkeyBinding::windowKeyText(QStringLiteral("D")),
              &StageToolbar::pinTapped);
    QToolButton* done =
        addButton(QStringLiteral("checkmark"), QStringLiteral("完成 ⏎"), &StageToolbar::doneTapped);
    // Replaces the ordinary icon that addButton() has just set, so that the finishing button
    // stands out in the highlight colour.
    done->setIcon(ToolbarSymbols::symbol(QStringLiteral("checkmark"), palette().color(QPalette::Highlight)));
    addButton(QStringLiteral("xmark"), QStringLiteral("取消 ⎋"), &StageToolbar::cancelTapped);

    m_stack->adjustSize();
    // Has to follow the last added button, as the width comes from the finished row.
    resize(fittingWidth(), barHeight);
    refreshUndoState();
}

StageToolbar::~StageToolbar() = default;

// The number shown is the digit key that StageKeyTable accepts: raw value 0 is labelled (1).
QString StageToolbar::toolTip(AnnotationTool tool) {
    return QString::fromUtf8(look(tool).name) + QStringLiteral(" (") +
           QString::number(AnnotationTools::rawValue(tool) + 1) + QStringLiteral(")");
}

QIcon StageToolbar::symbol(const QString& name) {
    // A default-constructed palette is the application's, so a palette set on this widget alone
    // does not reach these icons.
    return ToolbarSymbols::symbol(name, QPalette().color(QPalette::ButtonText));
}

QFrame* StageToolbar::divider() {
    return ToolbarSymbols::divider(16);
}

// Appends to the end of the row, so the order of the calls is the order on screen. The button
// starts without a parent and gets one when the layout of m_stack takes it.
QToolButton* StageToolbar::addButton(const QString& symbolName, const QString& tip,
                                     void (StageToolbar::*action)()) {
    auto* button = new QToolButton;
    button->setIcon(symbol(symbolName));
    button->setIconSize(QSize(ToolbarSymbols::side, ToolbarSymbols::side));
    button->setAutoRaise(true);
    button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    // The canvas keeps the keyboard.
    button->setFocusPolicy(Qt::NoFocus);
    button->setToolTip(tip);
    connect(button, &QToolButton::clicked, this, action);
    m_row->addWidget(button, 0, Qt::AlignVCenter);
    m_buttons.append(button);
    return button;
}

// The bar does not keep the document alive. Nothing here watches it either, so refreshUndoState()
// must be called again after its annotations change.
void StageToolbar::setDocument(std::weak_ptr<AnnotationDocument> document) {
    m_document = std::move(document);
    refreshUndoState();
}

// Keeps the member and the highlighted segment in step when the tool is chosen from outside the
// bar.
void StageToolbar::showTool(AnnotationTool tool) {
    m_currentTool = tool;
    m_toolControl->setSelectedSegment(AnnotationTools::rawValue(tool));
}

int StageToolbar::fittingWidth() const {
    // The 20 is the margin of 10 on both sides; layoutStack() places the row at x = 10, so change
    // them together.
    return int(std::ceil(m_stack->sizeHint().width())) + 20;
}

void StageToolbar::refreshUndoState() {
    // Locked once, so the document cannot vanish between the two tests. With none set, or one
    // already gone, both buttons are disabled.
    const std::shared_ptr<AnnotationDocument> document = m_document.lock();
    m_undoButton->setEnabled(document && !document->annotations().isEmpty());
    m_redoButton->setEnabled(document && !document->redoStack().isEmpty());
}

void StageToolbar::toolChanged() {
    const auto tool = AnnotationTools::fromRawValue(m_toolControl->selectedSegment());
    // A segment index that matches no tool leaves the current one in place and tells nobody.
    if (!tool)
        return;
    m_currentTool = *tool;
    if (onTool)
        onTool(*tool);
}

void StageToolbar::inkChanged(int tag) {
    const int i = AnnotationChoices::clampedInkIndex(tag);
    m_currentInk = Ink::palette[std::size_t(i)];
    // Runs over all dots, which clears the previous choice and leaves one marked.
    for (int position = 0; position < m_dots.size(); ++position)
        m_dots[position]->setChosen(position == i);
    m_settings.setAnnotationInkIndex(i);
    if (onInk)
        onInk(m_currentInk);
}

void StageToolbar::widthChanged() {
    // No selection counts as the first width.
    const int i = AnnotationChoices::clampedWidthIndex(m_widthControl->selectedSegment());
    m_currentWidth = AnnotationMetrics::widths[std::size_t(i)];
    m_currentFontSize = AnnotationMetrics::fontSizes[std::size_t(i)];
    m_settings.setAnnotationWidthIndex(i);
    // Member values and settings are updated before either callback, so a handler that reads them
    // back sees the new width and font size together.
    if (onWidth)
        onWidth(m_currentWidth);
    if (onFontSize)
        onFontSize(m_currentFontSize);
}

// Only passes the click on; the handler changes the document and has to have the buttons
// refreshed.
void StageToolbar::undoTapped() {
    if (onUndo)
        onUndo();
}

void StageToolbar::redoTapped() {
    if (onRedo)
        onRedo();
}

void StageToolbar::copyTapped() {
    if (onAction)
        onAction(CaptureStage::Action::copy);
}

void StageToolbar::recognizeTapped() {
    if (onRecognize)
        onRecognize();
}

void StageToolbar::saveTapped() {
    if (onAction)
        onAction(CaptureStage::Action::save);
}

void StageToolbar::pinTapped() {
    if (onAction)
        onAction(CaptureStage::Action::pin);
}

// The same action as Return in StageKeyTable, so button and key end the stage alike.
void StageToolbar::doneTapped() {
    if (onAction)
        onAction(CaptureStage::Action::commit);
}

void StageToolbar::cancelTapped() {
    if (onCancel)
        onCancel();
}

void StageToolbar::layoutStack() {
    const QSize fitting = m_stack->sizeHint();
    // Centred vertically: a row 28 high in a bar 44 high starts at y = 8.
    const QRect frame(10, (height() - fitting.height()) / 2, fitting.width(), fitting.height());
    if (m_stack->geometry() != frame)
        m_stack->setGeometry(frame);
}

void StageToolbar::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutStack();
}

void StageToolbar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    // The half-pixel inset keeps the antialiased outline inside the widget.
    const QRectF bar = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // A soft shadow inside the bounds, from a few translucent rims, then the glassless fill.
    constexpr int rims = 3;
    // Drawn from the narrowest to the widest: i = 3 is inset by 2 at the sides and 4 at the top, i
    // = 1 by 0 and 2. Each has an alpha of 0.075, and the overlap makes the middle darker than the
    // edges.
    for (int i = rims; i >= 1; --i) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor::fromRgbF(0, 0, 0, float(0.3 / (rims + 1))));
        painter.drawRoundedRect(bar.adjusted(i - 1, i + 1, -(i - 1), 0), 10, 10);
    }
    QColor fill = palette().color(QPalette::Window);
    fill.setAlphaF(0.97f);
    QColor outline = palette().color(QPalette::Mid);
    outline.setAlphaF(0.7f);
    painter.setBrush(fill);
    painter.setPen(QPen(outline, 0.5));
    // Ends 2 above the bottom of the rims, so the shadow stays visible as a strip below the bar.
    painter.drawRoundedRect(bar.adjusted(0, 0, 0, -2), 10, 10);
}
