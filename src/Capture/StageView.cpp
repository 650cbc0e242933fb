/*
 * Wires an annotation canvas and a toolbar around one shared document and paints the dimmed
 * surroundings behind them. Choices made in the toolbar go straight to the canvas or the document,
 * while cancel, recognise and the final actions are passed on to the callbacks of the view's
 * owner. Document changes come back through the canvas and refresh the undo buttons. Each resize
 * places both children again, and painting uses the same area rectangle, so canvas, frame and
 * dimming stay aligned.
 */
#include "Capture/StageView.h"

#include "Annotate/AnnotationCanvasView.h"
#include "Annotate/AnnotationDocument.h"
#include "Capture/StageChrome.h"
#include "Capture/StageToolbar.h"

#include <QKeyEvent>
#include <QPainter>
#include <QPointer>

#include <algorithm>

// The pixel size comes from the image and only feeds the label; all layout uses localRect, which
// is in view coordinates. The document is dereferenced here, so it must not be null.
StageView::StageView(const QImage& image, const QRectF& localRect,
                     std::shared_ptr<AnnotationDocument> document, AppSettings& settings, QWidget* parent)
    : QWidget(parent), m_document(std::move(document)), m_pixelWidth(image.width()),
      m_pixelHeight(image.height()), m_localRect(localRect) {
    // Both children exist before anything can deliver a resize event, because layoutSubviews()
    // uses them without a check.
    m_toolbar = new StageToolbar(settings);
    m_canvas = new AnnotationCanvasView(image, *m_document);
    setFocusPolicy(Qt::StrongFocus);
    resize(0, 0);
    m_canvas->setChrome(AnnotationCanvasView::Chrome::inline_);
    m_canvas->setParent(this);
    m_toolbar->setParent(this);
    m_toolbar->setDocument(m_document);

    // The callbacks hold a guarded pointer, so one that fires after the view is gone does nothing.
    // They look up the view's own callbacks when called, so the owner may set those after
    // construction.
    const QPointer<StageView> self(this);
    m_toolbar->onAction = [self](CaptureStage::Action action) {
        if (self && self->onAction)
            self->onAction(action);
    };
    m_toolbar->onCancel = [self] {
        if (self && self->onCancel)
            self->onCancel();
    };
    m_toolbar->onRecognize = [self] {
        if (self && self->onRecognize)
            self->onRecognize();
    };
    m_toolbar->onTool = [self](AnnotationTool tool) {
        if (!self)
            return;
        self->m_canvas->setTool(tool);
        self->m_canvas->update();
    };
    m_toolbar->onInk = [self](Ink ink) {
        if (self)
            self->m_canvas->setInk(ink);
    };
    m_toolbar->onWidth = [self](double points) {
        if (self)
            self->m_canvas->setLineWidthPoints(points);
    };
    m_toolbar->onFontSize = [self](double points) {
        if (self)
            self->m_canvas->setFontSizePoints(points);
    };
    m_toolbar->onUndo = [self] {
        if (self)
            self->m_document->undo();
    };
    m_toolbar->onRedo = [self] {
        if (self)
            self->m_document->redo();
    };
    // Cancel and finish from the canvas take the same way out as the toolbar and the keys;
    // finishing means commit.
    m_canvas->onCancel = [self] {
        if (self && self->onCancel)
            self->onCancel();
    };
    m_canvas->onFinish = [self] {
        if (self && self->onAction)
            self->onAction(CaptureStage::Action::commit);
    };
    m_canvas->onDocumentChange = [self] {
        if (self)
            self->m_toolbar->refreshUndoState();
    };

    // The toolbar reports only later choices, so its starting values are copied by hand. Without
    // this the canvas would keep its own defaults until the user picked something.
    m_canvas->setTool(m_toolbar->currentTool());
    m_canvas->update();
    m_canvas->setInk(m_toolbar->currentInk());
    m_canvas->setLineWidthPoints(m_toolbar->currentWidth());
    m_canvas->setFontSizePoints(m_toolbar->currentFontSize());
    m_toolbar->refreshUndoState();
}

// Members are destroyed before QWidget deletes its children, so a canvas left to the base class
// could outlive the document it refers to. Deleting it here also takes it off the child list, so
// it is not deleted twice.
StageView::~StageView() {
    // The canvas goes before the document it draws.
    delete m_canvas;
}

void StageView::setBackdrop(const QImage& screenImage) {
    // In the backing store's own layout, so every repaint is a plain copy.
    m_backdrop =
        screenImage.isNull() || screenImage.format() == QImage::Format_RGB32 ||
                screenImage.format() == QImage::Format_ARGB32_Premultiplied
            ? screenImage
            : screenImage.convertToFormat(screenImage.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied
                                                                        : QImage::Format_RGB32);
    // With this attribute Qt does not clear the background first. That holds only while
    // paintEvent() covers the whole view with a backdrop, so a null image turns it off again.
    setAttribute(Qt::WA_OpaquePaintEvent, !m_backdrop.isNull());
    update();
}

QString StageView::sizeText() const {
    return QString::number(m_pixelWidth) + QStringLiteral(" × ") + QString::number(m_pixelHeight) +
           QStringLiteral(" px");
}

// With bounds 1920 × 1080 and an area from y 100 to 1040, below would be 1050 + 42 = 1092, past
// 1072, so the bar goes above at 100 - 10 - 42 = 48. Were the top at 40, above would be -12, so it
// goes inside at 1040 - 8 - 42 = 990.
QRectF StageView::toolbarFrame(const QRectF& localRect, const QRectF& bounds, double width) {
    constexpr double h = StageToolbar::barHeight;
    double y = localRect.bottom() + 10; // just below the area
    if (y + h > bounds.bottom() - 8) {
        y = localRect.top() - 10 - h; // just above it
        if (y < bounds.top() + 8)
            y = localRect.bottom() - 8 - h; // inside it, at its bottom
    }
    // When the view is too narrow for both margins, the left one wins and the bar runs over on the
    // right: 500 wide with a bar of 600 gives -108, so x is 8.
    const double rightmost = bounds.right() - width - 8;
    double x = 0;
    if (rightmost < bounds.left() + 8)
        x = bounds.left() + 8;
    else
        x = std::min(std::max(localRect.center().x() - width / 2, bounds.left() + 8), rightmost);
    return {x, y, width, h};
}

void StageView::layoutSubviews() {
    const QRect canvasFrame = m_localRect.toRect();
    if (m_canvas->geometry() != canvasFrame)
        m_canvas->setGeometry(canvasFrame);
    const QRect toolbar = toolbarFrame(m_localRect, QRectF(rect()), m_toolbar->fittingWidth()).toRect();
    if (m_toolbar->geometry() != toolbar)
        m_toolbar->setGeometry(toolbar);
}

void StageView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutSubviews();
}

void StageView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRectF bounds(rect());
    if (!m_backdrop.isNull())
        painter.drawImage(bounds, m_backdrop);
    // The dimming covers only what lies outside the area: four bands around it.
    const QColor dim = QColor::fromRgbF(0, 0, 0, 0.32f);
    // Clipping to the view keeps the four bands from getting negative sizes. They must not overlap
    // either, since translucent black laid twice would show darker; the side bands therefore span
    // only the area's height.
    const QRectF area = m_localRect.intersected(bounds);
    if (area.isEmpty()) {
        painter.fillRect(bounds, dim);
    } else {
        painter.fillRect(QRectF(bounds.left(), bounds.top(), bounds.width(), area.top() - bounds.top()), dim);
        painter.fillRect(
            QRectF(bounds.left(), area.bottom(), bounds.width(), bounds.bottom() - area.bottom()), dim);
        painter.fillRect(QRectF(bounds.left(), area.top(), area.left() - bounds.left(), area.height()), dim);
        painter.fillRect(QRectF(area.right(), area.top(), bounds.right() - area.right(), area.height()), dim);
    }
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(QPen(palette().color(QPalette::Active, QPalette::Highlight), 1));
    painter.setBrush(Qt::NoBrush);
    // Half a pixel outwards puts the 1 pixel line just outside the area; on the edge itself the
    // canvas, a child painted on top, would hide its inner half.
    painter.drawRect(m_localRect.adjusted(-0.5, -0.5, 0.5, 0.5));
    StageChrome::drawBadge(painter, sizeText(), m_localRect, bounds, true);
}

void StageView::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Escape:
        if (onCancel)
            onCancel();
        event->accept();
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (onAction)
            onAction(CaptureStage::Action::commit);
        // Accepted even with no callback set, so the key does not travel on to the parent.
        event->accept();
        return;
    default:
        QWidget::keyPressEvent(event);
    }
}
