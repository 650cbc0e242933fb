/*
 * Shows an image with its annotations and turns mouse and keyboard input into changes of the
 * document. A left press starts a draft, places a badge or opens a text field; moves reshape the
 * draft, and the release hands it to the document unless it is too small. The document's change
 * callback then asks for the repaint. Annotations are stored in image pixels while the mouse, the
 * field and the chosen sizes use view points, so conversions go through imageRect(). The open
 * field and its anchor are set and cleared together.
 */
#include "Annotate/AnnotationCanvasView.h"

#include "Annotate/AnnotationGeometry.h"

#include <QFocusEvent>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace {

// The application's semibold font at a size in view points (logical pixels).
QFont fieldFont(double points, const QPaintDevice* device) {
    QFont font = QGuiApplication::font();
    font.setWeight(QFont::DemiBold);
    const int dpi = device && device->logicalDpiY() > 0 ? device->logicalDpiY() : 96;
    // Converts logical pixels to typographic points of 1/72 inch: 18 at 96 dpi becomes 13.5. The
    // floor of 0.01 is there because Qt rejects a size of zero or less.
    font.setPointSizeF(std::max(points, 0.01) * 72.0 / dpi);
    return font;
}

// Clamping first keeps the result within 0 to 255; 0.58 gives 147.9 and rounds to 148.
int channel(double v) {
    return int(std::lround(std::clamp(v, 0.0, 1.0) * 255));
}

} // namespace

// The document is held by reference and must outlive the canvas. The renderer is built from
// m_image, not from the moved-from parameter, which relies on m_image being declared before it.
AnnotationCanvasView::AnnotationCanvasView(QImage image, AnnotationDocument& document, QWidget* parent)
    : QWidget(parent), m_document(document), m_image(std::move(image)), m_renderer(m_image) {
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::CrossCursor);
    setChrome(Chrome::window);
    resize(0, 0);
    // The callback stays in the document after the canvas is gone, so it holds a guarded pointer
    // that becomes null instead of a bare this.
    QPointer<AnnotationCanvasView> self(this);
    m_document.onChange = [self] {
        if (!self)
            return;
        self->update();
        if (self->onDocumentChange)
            self->onDocumentChange();
    };
}

AnnotationCanvasView::~AnnotationCanvasView() = default;

void AnnotationCanvasView::setChrome(Chrome chrome) {
    m_chrome = chrome;
    updateOpaqueness();
    update();
}

// The result depends on the chrome and the widget's size, so both setChrome() and resizeEvent()
// call this. An outdated true would leave old pixels standing around the image.
void AnnotationCanvasView::updateOpaqueness() {
    const bool covered = !m_image.hasAlphaChannel() && imageRect().contains(QRectF(rect()));
    setAttribute(Qt::WA_OpaquePaintEvent, m_chrome == Chrome::window || covered);
}

QRectF AnnotationCanvasView::draftArea() const {
    if (!m_draft)
        return {};
    QRectF pixels;
    if (const auto* brush = m_draft->as<Annotation::Brush>(); brush && brush->points.size() > 1) {
        // A new point bends the path only from the one before the last on.
        const qsizetype n = brush->points.size();
        QPointF low = brush->points[n - 1], high = low;
        // With 10 points this covers indexes 7 to 9; the max guards a two-point path, where n - 3
        // is -1.
        for (qsizetype i = std::max<qsizetype>(0, n - 3); i < n; ++i) {
            const QPointF p = brush->points[i];
            low = {std::min(low.x(), p.x()), std::min(low.y(), p.y())};
            high = {std::max(high.x(), p.x()), std::max(high.y(), p.y())};
        }
        pixels = QRectF(low, high);
    } else {
        pixels = m_draft->bounds();
    }
    // Stroke, arrow head and antialiasing reach beyond the points.
    const double reach = std::max(2 * m_draft->lineWidth, 8.0) + 2;
    pixels.adjust(-reach, -reach, reach, reach);
    const QRectF r = imageRect();
    // The same scale paintEvent() applies to both axes, so the area matches what is painted: an
    // image 2000 pixels wide shown at 1000 gives 0.5.
    const double k = m_image.width() > 0 ? r.width() / m_image.width() : 1;
    return {r.left() + pixels.left() * k, r.top() + pixels.top() * k, pixels.width() * k,
            pixels.height() * k};
}

void AnnotationCanvasView::updateArea(const QRectF& area) {
    // Rounds outward to whole pixels and adds one more per side, so fractional edges leave no
    // trace of an earlier draft.
    update(area.toAlignedRect().adjusted(-1, -1, 1, 1));
}

QRectF AnnotationCanvasView::imageRect() const {
    return AnnotationGeometry::imageRect(m_image.size(), QSizeF(size()));
}

double AnnotationCanvasView::pixelsPerPoint() const {
    return AnnotationGeometry::pixelsPerPoint(imageRect(), m_image.size());
}

QPointF AnnotationCanvasView::toImage(QPointF viewPoint) const {
    return AnnotationGeometry::viewToImage(viewPoint, imageRect(), m_image.size());
}

Annotation AnnotationCanvasView::newAnnotation(Annotation::Kind kind, QPointF start, QPointF end) const {
    // Sizes are fixed in image pixels at the current fit: at 2 pixels per point a 6 point line is
    // stored as 12. A later resize then scales the annotation together with the image.
    const double perPoint = pixelsPerPoint();
    return Annotation::make(std::move(kind), start, end, m_ink, m_lineWidthPoints * perPoint,
                            m_fontSizePoints * perPoint);
}

void AnnotationCanvasView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRectF r = imageRect();
    const QColor underPage = palette().color(QPalette::Window).darker(112);
    // Too small to draw an image, but the window chrome still has to fill its area because it is
    // declared opaque to Qt.
    if (!(r.width() > 1 && r.height() > 1)) {
        if (m_chrome == Chrome::window)
            painter.fillRect(rect(), underPage);
        return;
    }
    if (m_chrome == Chrome::window) {
        painter.fillRect(rect(), underPage);
        // A soft drop shadow below the image, built from a few widening translucent rims.
        painter.setRenderHint(QPainter::Antialiasing, true);
        const QRectF shadow = r.translated(0, 2);
        constexpr int rims = 8;
        // The rims reach from 16 down to 2 points, each at alpha 0.035. All eight overlap next to
        // the image and add up to about 0.25, fading to a single layer at the outer edge.
        for (int i = rims; i >= 1; --i) {
            const double grow = 16.0 * i / rims;
            painter.setPen(Qt::NoPen);
            painter.setBrush(QColor::fromRgbF(0, 0, 0, float(0.28 / rims)));
            painter.drawRoundedRect(shadow.adjusted(-grow, -grow, grow, grow), grow, grow);
        }
        // Gives an image with transparency a white ground; otherwise the shadow would show through
        // it.
        painter.fillRect(r, Qt::white);
    }
    const double k = r.width() / m_image.width();
    painter.save();
    // From here to restore() the painter works in image pixels, so annotations are drawn with
    // their stored coordinates.
    painter.translate(r.topLeft());
    painter.scale(k, k);
    m_renderer.drawBaseImage(painter);
    m_renderer.draw(m_document.annotations(), painter);
    if (m_draft)
        m_renderer.drawPreview(*m_draft, painter);
    painter.restore();
    if (m_chrome == Chrome::window) {
        QColor separator = palette().color(QPalette::Mid);
        separator.setAlphaF(0.55f);
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.setPen(QPen(separator, 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(r.adjusted(-0.5, -0.5, 0.5, 0.5));
    }
}

void AnnotationCanvasView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    updateOpaqueness();
    update();
}

void AnnotationCanvasView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    setFocus(Qt::MouseFocusReason);
    commitTextEntry(); // a click anywhere ends the open text entry first
    const QPointF p = event->position();
    const QRectF r = imageRect();
    // A press beside the image has only ended the text entry. The empty test is needed because the
    // inclusive edges of an empty rectangle could still match a point.
    if (!(p.x() >= r.left() && p.x() <= r.right() && p.y() >= r.top() && p.y() <= r.bottom()) || r.isEmpty())
        return;
    const QPointF q = toImage(p);
    switch (m_tool) {
    case AnnotationTool::text:
        openTextEntry(q);
        break;
    case AnnotationTool::number: {
        // Built at the click first, because the radius needs the font size and line width already
        // scaled to image pixels; the centre is then worked out from that radius.
        Annotation badge = newAnnotation(Annotation::Number{m_document.nextNumber()}, q, q);
        const double radius = AnnotationGeometry::badgeRadius(badge.fontSize, badge.lineWidth);
        badge.start = badge.end = AnnotationGeometry::badgeCentre(q, radius, QSizeF(m_image.size()));
        m_document.add(std::move(badge));
        break;
    }
    case AnnotationTool::rectangle:
        m_draft = newAnnotation(Annotation::Rectangle{}, q, q);
        break;
    case AnnotationTool::arrow:
        m_draft = newAnnotation(Annotation::Arrow{}, q, q);
        break;
    case AnnotationTool::mosaic:
        m_draft = newAnnotation(Annotation::Mosaic{}, q, q);
        break;
    case AnnotationTool::brush:
        // The path starts with the press point, so the first move has a point to measure from.
        m_draft = newAnnotation(Annotation::Brush{{q}}, q, q);
        break;
    }
    if (m_draft)
        updateArea(draftArea());
}

void AnnotationCanvasView::mouseMoveEvent(QMouseEvent* event) {
    if (!m_draft)
        return;
    QPointF q = toImage(event->position());
    if (event->modifiers() & Qt::ShiftModifier) {
        // The kind is taken from the draft, not from m_tool, since setTool() can be called during
        // a drag.
        const AnnotationTool kindTool = m_draft->is<Annotation::Rectangle>() ? AnnotationTool::rectangle
                                        : m_draft->is<Annotation::Mosaic>()  ? AnnotationTool::mosaic
                                        : m_draft->is<Annotation::Arrow>()   ? AnnotationTool::arrow
                                                                             : AnnotationTool::brush;
        q = AnnotationGeometry::constrained(kindTool, m_draft->start, q, QSizeF(m_image.size()));
    }
    // Taken before the draft changes: a shrinking shape must also be erased where it was. A brush
    // path only grows, so its branch repaints just the new piece.
    const QRectF before = draftArea();
    if (auto* brush = std::get_if<Annotation::Brush>(&m_draft->kind)) {
        const QPointF last = brush->points.isEmpty() ? m_draft->start : brush->points.last();
        // Distance is measured from the last stored point, so slow movement still adds up to a
        // step while tiny moves don't fill the list.
        if (QLineF(last, q).length() < AnnotationGeometry::brushStep(imageRect(), m_image.size()))
            return;
        brush->points.append(q);
        m_draft->end = q;
        updateArea(draftArea());
        return;
    }
    m_draft->end = q;
    updateArea(before | draftArea());
}

void AnnotationCanvasView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !m_draft)
        return;
    Annotation finished = std::move(*m_draft);
    // Cleared before add(), which runs the change callback at once; a listener would otherwise
    // find the same shape both as draft and in the document.
    m_draft.reset();
    if (finished.isDegenerate())
        update(); // the draft's traces go
    else
        m_document.add(std::move(finished));
}

void AnnotationCanvasView::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Z:
        // Plain Z goes on to the base class. Ctrl+Z is accepted even when there is nothing to
        // undo, so it does not travel to a parent widget.
        if (!(event->modifiers() & Qt::ControlModifier))
            break;
        if (event->modifiers() & Qt::ShiftModifier)
            m_document.redo();
        else
            m_document.undo();
        event->accept();
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (onFinish)
            onFinish();
        event->accept();
        return;
    case Qt::Key_Escape:
        if (onCancel)
            onCancel();
        event->accept();
        return;
    default:
        break;
    }
    QWidget::keyPressEvent(event);
}

void AnnotationCanvasView::openTextEntry(QPointF pixel) {
    const QFont font = fieldFont(m_fontSizePoints, this);
    const QFontMetricsF metrics(font, this);
    const int h = int(std::ceil(metrics.ascent() + metrics.descent() + 8));
    const QPointF at = AnnotationGeometry::imageToView(pixel, imageRect(), m_image.size());

    auto* field = new QLineEdit(this);
    field->setFont(font);
    field->setFrame(false);
    field->setPlaceholderText(QStringLiteral("输入文字"));
    field->setStyleSheet(
        QStringLiteral("QLineEdit { border: none; background: rgba(0, 0, 0, 115); color: rgb(%1, %2, %3); }")
            .arg(channel(m_ink.red))
            .arg(channel(m_ink.green))
            .arg(channel(m_ink.blue)));
    field->setGeometry(int(std::lround(at.x())), int(std::lround(at.y())), 180, h);
    field->installEventFilter(this);
    connect(field, &QLineEdit::textChanged, this, &AnnotationCanvasView::growTextField);
    // Kept in image pixels, so the text's place does not depend on the fit at the time of the
    // commit.
    m_textAnchor = pixel;
    // Set before the field takes the focus, because eventFilter() handles only events of the
    // active field.
    m_activeField = field;
    field->show();
    field->setFocus(Qt::OtherFocusReason);
}

void AnnotationCanvasView::growTextField() {
    QLineEdit* field = m_activeField;
    if (!field)
        return;
    const double textWidth = QFontMetricsF(field->font(), field).horizontalAdvance(field->text());
    // The text width plus 32, at least 180, is capped by the room up to 8 points from the right
    // edge, and that cap is at least 120. With the field at x 700 in a canvas 800 wide, the room
    // is 92, the cap 120 and the field 120 wide.
    const double width =
        std::min(std::max(double(this->width() - field->x() - 8), 120.0), std::max(textWidth + 32, 180.0));
    field->resize(int(std::lround(width)), field->height());
}

bool AnnotationCanvasView::eventFilter(QObject* watched, QEvent* event) {
    if (watched != m_activeField)
        return QWidget::eventFilter(watched, event);
    if (event->type() == QEvent::KeyPress) {
        // The field ends its entry with these keys and keeps them: a line edit would pass them
        // on to the canvas, where they mean finish and cancel.
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Escape) {
            discardTextEntry();
            return true;
        }
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            commitTextEntry();
            return true;
        }
    }
    if (event->type() == QEvent::FocusOut) {
        // Only a focus moving on inside this window ends the entry: a user who switches to
        // another application, or opens a menu, comes back to the field as it was.
        const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
        if (reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason)
            return QWidget::eventFilter(watched, event);
        // Commit on the next turn, and only if this field is still the open one by then.
        QPointer<QLineEdit> field(m_activeField);
        // With this as the context object, the pending call is dropped if the canvas is destroyed
        // first. A press may meanwhile have committed this entry and opened another field, which
        // the comparison leaves alone.
        QTimer::singleShot(0, this, [this, field] {
            if (field && m_activeField == field)
                commitTextEntry();
        });
    }
    return QWidget::eventFilter(watched, event);
}

void AnnotationCanvasView::discardTextEntry() {
    if (!m_activeField)
        return;
    // The flag and the cleared members make a commitTextEntry() call during the focus changes
    // below return at once, so discarded text is not stored.
    m_isCommittingText = true;
    QLineEdit* field = m_activeField;
    m_activeField = nullptr;
    m_textAnchor.reset();
    closeField(field);
    m_isCommittingText = false;
}

void AnnotationCanvasView::commitTextEntry() {
    if (m_isCommittingText || !m_activeField || !m_textAnchor)
        return;
    m_isCommittingText = true;
    QLineEdit* field = m_activeField;
    const QPointF anchor = *m_textAnchor;
    m_activeField = nullptr;
    m_textAnchor.reset();
    const QString text = field->text().trimmed();
    closeField(field);
    m_isCommittingText = false;
    // Comes last, with the field closed and the flag down, because add() runs the change callback.
    // Text of only whitespace closes the field and adds nothing.
    if (!text.isEmpty())
        m_document.add(newAnnotation(Annotation::Text{text}, anchor, anchor));
}

void AnnotationCanvasView::closeField(QLineEdit* field) {
    // The filter and connections go first, so the focus loss caused by hide() does not count as
    // another end of the entry.
    field->removeEventFilter(this);
    disconnect(field, nullptr, this, nullptr);
    field->hide();
    // Deferred because this can run inside the field's own key event, which Qt is still delivering
    // to it.
    field->deleteLater();
    setFocus(Qt::OtherFocusReason);
}
