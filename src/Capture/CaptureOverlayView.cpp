/*
 * Paints the overlay shown while a screen capture is picked and passes pointer and key events on
 * through callbacks. Its owner sets the public fields and then calls redraw(), which takes a
 * snapshot of them, compares it with the one stored at the previous call and schedules a repaint
 * of the areas that differ. paintEvent draws from the live fields, so a field set without redraw()
 * shows only where something else causes a repaint. The rectangle helpers used for the comparison
 * must agree with the drawing methods in place, size and conditions; where they do not, stale
 * pixels stay on the screen.
 */
#include "Capture/CaptureOverlayView.h"

#include "Capture/OverlayChrome.h"
#include "Platform/KeyPositions.h"

#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>

#include <cmath>

namespace {

constexpr std::uint32_t escapeKey = 53;

QSizeF textSize(const QFont& font, const QString& text) {
    const QFontMetricsF metrics(font);
    return QSizeF(metrics.horizontalAdvance(text), metrics.height());
}

QColor accentColor(const QWidget& widget) { return widget.palette().color(QPalette::Active, QPalette::Highlight); }

// Pixels a 1-wide line at a coordinate may touch, with the shadow line beside it.
QRect horizontalStrip(double y, int width) { return QRect(0, int(std::floor(y)) - 2, width, 5); }
// The floor keeps the strip right for negative coordinates too: x = 100.6 gives columns 98 to 102,
// and x = -0.5 gives -3 to 1.
QRect verticalStrip(double x, int height) { return QRect(int(std::floor(x)) - 2, 0, 5, height); }

} // namespace

CaptureOverlayView::CaptureOverlayView(QWidget* parent) : QWidget(parent) {
    // Qt clears nothing before a paint with this set, so paintEvent itself has to cover the pixels
    // it is asked for.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::CrossCursor);
}

QColor CaptureOverlayView::dimColor(double dim) {
    // For dim 0.18, 255 × 0.82 = 209.1 rounds to 209, so the black gets alpha 46 and turns white
    // into 209.
    const int kept = int(std::lround(255 * (1 - dim)));
    return QColor(0, 0, 0, 255 - kept);
}

ScreenGrabber::Shade CaptureOverlayView::shade(double dim) {
    // Asked of the painter itself, so the backdrop matches the painted dimming to the bit.
    QImage ramp(256, 1, QImage::Format_RGB32);
    auto* line = reinterpret_cast<QRgb*>(ramp.scanLine(0));
    for (int i = 0; i < 256; ++i)
        line[i] = qRgb(i, i, i);
    // The temporary painter ends with this statement, so the ramp is finished before the loop
    // below reads it back through line.
    QPainter(&ramp).fillRect(ramp.rect(), dimColor(dim));
    ScreenGrabber::Shade table{};
    for (int i = 0; i < 256; ++i)
        table[std::size_t(i)] = std::uint8_t(qRed(line[i]));
    return table;
}

// Copies the fields that difference() compares. The backdrop is not among them, so replacing only
// that schedules no repaint.
CaptureOverlayView::Picture CaptureOverlayView::picture() const {
    Picture p;
    // Copies of one QImage share a cache key, so setting the same picture again does not count as
    // a change; 0 stands for no picture.
    p.imageKey = frozenImage ? frozenImage->cacheKey() : 0;
    p.cursor = cursorLocal;
    p.region = regionLocal;
    p.hover = hoverLocal;
    p.hoverLabel = hoverLabel;
    if (colorSwatch)
        p.swatch = colorSwatch->rgba();
    p.colorText = colorText;
    p.showsHint = showsHint;
    p.hintText = hintText;
    p.pixelScale = pixelScale;
    p.size = size();
    return p;
}

// A selection takes precedence over a highlight. No value means that everything is dimmed.
std::optional<QRectF> CaptureOverlayView::hole(const Picture& picture, const QRectF& bounds) {
    if (picture.region)
        return *picture.region;
    if (picture.hover)
        return OverlayChrome::highlightHole(*picture.hover, bounds);
    return std::nullopt;
}

// Empty unless cursor, text and swatch are all set, the same conditions under which the panel is
// painted; difference() skips empty rectangles.
QRectF CaptureOverlayView::colorPanelRect(const Picture& p) const {
    if (!p.cursor || !p.colorText || !p.swatch)
        return {};
    return OverlayChrome::colorPanelRect(textSize(OverlayChrome::colorFont(), *p.colorText), *p.cursor,
                                         QRectF(QPointF(0, 0), QSizeF(p.size)));
}

QRectF CaptureOverlayView::highlightLabelRect(const Picture& p) const {
    if (!p.hover || !p.hoverLabel || p.region)
        return {};
    return OverlayChrome::labelRect(textSize(OverlayChrome::labelFont(), *p.hoverLabel), *p.hover,
                                    QRectF(QPointF(0, 0), QSizeF(p.size)));
}

// The text depends on pixelScale as well as on the selection, so a change of scale alone can
// resize the badge.
QRectF CaptureOverlayView::sizeBadgeRect(const Picture& p) const {
    if (!p.region || !OverlayChrome::showsSize(p.region->size()))
        return {};
    const QString text = OverlayChrome::sizeText(p.region->size(), p.pixelScale);
    return OverlayChrome::badgeRect(textSize(OverlayChrome::badgeFont(), text), *p.region,
                                    QRectF(QPointF(0, 0), QSizeF(p.size)));
}

QRectF CaptureOverlayView::hintPillRect(const Picture& p) const {
    if (!p.showsHint || p.region)
        return {};
    return OverlayChrome::hintRect(textSize(OverlayChrome::hintFont(), p.hintText), QRectF(QPointF(0, 0), QSizeF(p.size)));
}

QRegion CaptureOverlayView::difference(const Picture& before, const Picture& after) const {
    const QRect all(QPoint(0, 0), after.size);
    // The picture itself, the dimming everywhere, or the hint text: all of it.
    if (before.imageKey != after.imageKey || before.size != after.size ||
        before.region.has_value() != after.region.has_value() || before.hintText != after.hintText)
        return all;
    QRegion changed;
    // Rounds outward and adds 2 on each side for pen width and smoothed edges: a span from 10.4 to
    // 40.4 becomes 10 to 41, then 8 to 43.
    auto add = [&](const QRectF& rect) {
        if (!rect.isEmpty())
            changed += rect.toAlignedRect().adjusted(-2, -2, 2, 2);
    };
    const QRectF bounds(QPointF(0, 0), QSizeF(after.size));
    const auto holeBefore = hole(before, bounds);
    const auto holeAfter = hole(after, bounds);
    if (holeBefore != holeAfter) {
        add(holeBefore.value_or(QRectF()));
        add(holeAfter.value_or(QRectF()));
    }
    if (before.hover != after.hover || before.hoverLabel != after.hoverLabel || before.region != after.region) {
        // The highlight and its label, the selection with its handles and its size label.
        for (const Picture* p : {&before, &after}) {
            if (p->hover)
                add(*p->hover);
            add(highlightLabelRect(*p));
            // The corner handles reach 3 outside the selection, so the area is widened beyond the
            // frame before add() widens it again.
            if (p->region)
                add(p->region->adjusted(-4, -4, 4, 4));
            add(sizeBadgeRect(*p));
        }
    } else if (before.pixelScale != after.pixelScale) {
        add(sizeBadgeRect(before));
        add(sizeBadgeRect(after));
    }
    if (before.cursor != after.cursor) {
        for (const Picture* p : {&before, &after}) {
            if (p->cursor) {
                changed += horizontalStrip(p->cursor->y(), after.size.width());
                changed += verticalStrip(p->cursor->x(), after.size.height());
            }
        }
    }
    // The panel is placed from the cursor, so a move shifts it even when the colour stays the
    // same.
    if (before.cursor != after.cursor || before.colorText != after.colorText || before.swatch != after.swatch) {
        add(colorPanelRect(before));
        add(colorPanelRect(after));
    }
    if (before.showsHint != after.showsHint || before.region.has_value() != after.region.has_value()) {
        add(hintPillRect(before));
        add(hintPillRect(after));
    }
    // Anything drawn over a repainted part is drawn again with it; the hint may lie under the
    // crosshair or the colour panel, which paint clips to the region anyway.
    return changed & all;
}

QRegion CaptureOverlayView::changedRegion() const { return difference(m_drawn, picture()); }

void CaptureOverlayView::redraw() {
    const Picture now = picture();
    const QRegion changed = difference(m_drawn, now);
    // Stored when the repaint is scheduled, not when it is painted. Calls made before the next
    // paint still add up, since Qt joins the regions passed to update().
    m_drawn = now;
    if (!changed.isEmpty())
        update(changed);
}

void CaptureOverlayView::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    const QRectF bounds(rect());
    // Qt clips the painter to this region, so the parts below can be drawn whole without touching
    // pixels outside it.
    const QRegion region = event->region();

    const bool dragging = regionLocal.has_value();
    QRegion dimmed = region;
    if (const auto cut = hole(picture(), bounds); cut && !cut->isEmpty())
        dimmed -= QRegion(cut->intersected(bounds).toAlignedRect());
    // At rest the dimmed parts come ready from the backdrop: one copy, no blending.
    const QImage shaded = backdrop && !dragging ? backdrop->image() : QImage();
    // The shaded image is read with the source rectangles computed for the frozen one, so it is
    // used only when both have the same size. During a drag it is not used, because its dimming is
    // the one for rest.
    const bool fromBackdrop = frozenImage && !shaded.isNull() && shaded.size() == frozenImage->size();

    if (frozenImage && !frozenImage->isNull()) {
        // Image pixels per view unit: a picture 3840 wide in a view 1920 wide gives 2. The lower
        // bound of 1 avoids a division by zero in an empty view.
        const double sx = frozenImage->width() / std::max(1.0, bounds.width());
        const double sy = frozenImage->height() / std::max(1.0, bounds.height());
        const auto draw = [&](const QRegion& part, const QImage& image) {
            for (const QRect& r : part) {
                const QRectF source(r.x() * sx, r.y() * sy, r.width() * sx, r.height() * sy);
                painter.drawImage(QRectF(r), image, source);
            }
        };
        // The two parts do not overlap and together make up the region, so each pixel is copied
        // once.
        if (fromBackdrop) {
            draw(dimmed, shaded);
            draw(region - dimmed, *frozenImage);
        } else {
            draw(region, *frozenImage);
        }
    }

    if (!fromBackdrop) {
        const QColor dim = dimColor(dragging ? dragDim : restDim);
        for (const QRect& r : dimmed)
            painter.fillRect(r, dim);
    }

    // From here the order is the stacking: the crosshair lies over the selection, and the colour
    // panel over the crosshair.
    if (hoverLocal && hoverLabel && !dragging)
        drawHighlight(painter, *hoverLocal, *hoverLabel);
    if (regionLocal)
        drawSelection(painter, *regionLocal);
    if (cursorLocal) {
        drawCrosshair(painter, *cursorLocal);
        drawColorPanel(painter, *cursorLocal);
    }
    if (showsHint && !dragging)
        drawHint(painter);
}

void CaptureOverlayView::drawHighlight(QPainter& painter, const QRectF& rect, const QString& label) {
    const QColor accent = accentColor(*this);
    QColor fill = accent;
    fill.setAlphaF(0.08f);
    painter.fillRect(rect, fill);
    painter.save();
    painter.setPen(QPen(accent, 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(rect.adjusted(0.5, 0.5, -0.5, -0.5));
    painter.restore();

    const QFont font = OverlayChrome::labelFont();
    // Measured from the full label, as highlightLabelRect() does, so that the repainted area fits
    // the box; only the text inside is shortened.
    const QRectF box = OverlayChrome::labelRect(textSize(font, label), rect, QRectF(this->rect()));
    OverlayChrome::drawPanel(painter, box, 5, 0.78);
    painter.save();
    painter.setFont(font);
    painter.setPen(Qt::white);
    const QRectF textBox = box.adjusted(8, 5, -8, -5);
    const QString shown = QFontMetricsF(font).elidedText(label, Qt::ElideRight, textBox.width());
    painter.drawText(textBox, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
    painter.restore();
}

void CaptureOverlayView::drawSelection(QPainter& painter, const QRectF& rect) {
    if (rect.isEmpty())
        return;
    const QColor accent = accentColor(*this);
    painter.save();
    painter.setPen(QPen(accent, 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(rect.adjusted(0.5, 0.5, -0.5, -0.5));
    painter.setPen(Qt::NoPen);
    for (const QPointF corner : {rect.topLeft(), rect.topRight(), rect.bottomLeft(), rect.bottomRight()})
        painter.fillRect(QRectF(corner - QPointF(3, 3), QSizeF(6, 6)), accent);
    painter.restore();
    if (OverlayChrome::showsSize(rect.size()))
        OverlayChrome::drawBadge(painter, OverlayChrome::sizeText(rect.size(), pixelScale), rect, QRectF(this->rect()));
}

void CaptureOverlayView::drawCrosshair(QPainter& painter, QPointF at) {
    const double w = width();
    const double h = height();
    painter.save();
    // A dark line 1 below each light one, so the cross shows on light and dark pictures alike.
    painter.setPen(QPen(QColor::fromRgbF(0, 0, 0, 0.3f), 1));
    painter.drawLine(QPointF(0, at.y() + 1), QPointF(w, at.y() + 1));
    painter.drawLine(QPointF(at.x(), 1), QPointF(at.x(), h + 1));
    painter.setPen(QPen(QColor::fromRgbF(1, 1, 1, 0.65f), 1));
    painter.drawLine(QPointF(0, at.y()), QPointF(w, at.y()));
    painter.drawLine(QPointF(at.x(), 0), QPointF(at.x(), h));
    painter.restore();
}

void CaptureOverlayView::drawColorPanel(QPainter& painter, QPointF at) {
    if (!colorText || !colorSwatch)
        return;
    const QFont font = OverlayChrome::colorFont();
    const QSizeF text = textSize(font, *colorText);
    const QRectF panel = OverlayChrome::colorPanelRect(text, at, QRectF(rect()));
    OverlayChrome::drawPanel(painter, panel, 6, 0.82);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const QRectF swatch(panel.left() + 8, panel.center().y() - 8, 16, 16);
    painter.setBrush(*colorSwatch);
    painter.drawRoundedRect(swatch, 3, 3);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(QColor::fromRgbF(1, 1, 1, 0.5f), 1));
    painter.drawRoundedRect(swatch.adjusted(0.5, 0.5, -0.5, -0.5), 3, 3);
    painter.setFont(font);
    painter.setPen(Qt::white);
    const QFontMetricsF metrics(font);
    // Drawing at a point sets the baseline, so the ascent is added to the top of the centred text:
    // centre 100, height 16 and ascent 12 give 100 - 8 + 12 = 104.
    painter.drawText(QPointF(swatch.right() + 8, panel.center().y() - text.height() / 2 + metrics.ascent()),
                     *colorText);
    painter.restore();
}

void CaptureOverlayView::drawHint(QPainter& painter) {
    const QFont font = OverlayChrome::hintFont();
    const QRectF pill = OverlayChrome::hintRect(textSize(font, hintText), QRectF(rect()));
    OverlayChrome::drawPanel(painter, pill, 8, 0.7);
    painter.save();
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QPointF(pill.left() + 14, pill.top() + 7 + QFontMetricsF(font).ascent()), hintText);
    painter.restore();
}

void CaptureOverlayView::mouseMoveEvent(QMouseEvent* event) {
    if (event->buttons() & Qt::LeftButton) {
        if (onDrag)
            onDrag(event->globalPosition());
    } else if (onMove) {
        onMove(event->globalPosition());
    }
}

void CaptureOverlayView::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::RightButton) {
        if (onCancel)
            onCancel();
        return;
    }
    if (event->button() != Qt::LeftButton)
        return;
    // Takes the keyboard focus, which keyPressEvent needs for Escape to arrive.
    setFocus(Qt::MouseFocusReason);
    if (onDown)
        onDown(event->globalPosition());
}

void CaptureOverlayView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && onUp)
        onUp(event->globalPosition());
}

void CaptureOverlayView::enterEvent(QEnterEvent* event) {
    // Reports the position on entry, so the owner need not wait for the first move inside the
    // view.
    if (onMove)
        onMove(event->globalPosition());
}

void CaptureOverlayView::leaveEvent(QEvent*) {
    if (onExit)
        onExit();
}

void CaptureOverlayView::keyPressEvent(QKeyEvent* event) {
    // Goes by the position of the key rather than its symbol, so the keyboard layout does not
    // matter.
    if (KeyPositions::virtualKeyCodeOfNative(event->nativeScanCode()) == escapeKey) {
        if (onCancel)
            onCancel();
        return;
    }
    QWidget::keyPressEvent(event);
}
