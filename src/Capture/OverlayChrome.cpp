/*
 * Computes where the overlay's labels go and paints the size badge and the panel behind it. The
 * rectangle functions are pure geometry: they take a text size already measured, add their padding
 * and move the result to fit the bounds. drawBadge() chains the steps by measuring with
 * badgeFont(), placing with badgeRect() and painting through drawBadgeAt(), so the measuring and
 * painting fonts must stay the same.
 */
#include "Capture/OverlayChrome.h"

#include "Shared/CoordinateMath.h"
#include "Shared/SystemFont.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>
#include <cmath>

QFont OverlayChrome::badgeFont() { return systemFont(11, QFont::Medium); }

QFont OverlayChrome::labelFont() { return systemFont(12, QFont::Medium); }

QFont OverlayChrome::colorFont() {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // Sets the size in pixels, replacing whatever size the system font came with.
    font.setPixelSize(12);
    font.setWeight(QFont::Medium);
    return font;
}

QFont OverlayChrome::hintFont() { return systemFont(12.5, QFont::Medium); }

QRectF OverlayChrome::badgeRect(const QSizeF& textSize, const QRectF& near, const QRectF& bounds) {
    // The padding is 8 on each side and 4 above and below; drawBadgeAt() offsets its text by the
    // same 8 and 4, so change them together.
    const QSizeF size(textSize.width() + 16, textSize.height() + 8);
    double y = near.top() - 8 - size.height();
    if (y < bounds.top())
        y = near.bottom() + 8;
    // With text 14 high, a selection filling bounds from 0 to 1080 fails above at -30 and below at
    // 1088, and ends at 1050, inside its bottom edge.
    if (y + size.height() > bounds.bottom())
        y = near.bottom() - 8 - size.height();
    return QRectF(QPointF(near.left(), y), size);
}

void OverlayChrome::drawPanel(QPainter& painter, const QRectF& rect, double radius, double alpha) {
    // Saving and restoring keeps the caller's pen, brush and render hints intact.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromRgbF(0, 0, 0, float(alpha)));
    painter.drawRoundedRect(rect, radius, radius);
    painter.restore();
}

void OverlayChrome::drawBadge(QPainter& painter, const QString& text, const QRectF& near, const QRectF& bounds) {
    const QFont font = badgeFont();
    const QFontMetricsF metrics(font);
    drawBadgeAt(painter, text, badgeRect(QSizeF(metrics.horizontalAdvance(text), metrics.height()), near, bounds));
}

void OverlayChrome::drawBadgeAt(QPainter& painter, const QString& text, const QRectF& rect) {
    const QFont font = badgeFont();
    const QFontMetricsF metrics(font);
    drawPanel(painter, rect, 4, 0.75);
    painter.save();
    painter.setFont(font);
    painter.setPen(Qt::white);
    // drawText() takes the baseline at a point, hence the ascent below the top padding.
    painter.drawText(QPointF(rect.left() + 8, rect.top() + 4 + metrics.ascent()), text);
    painter.restore();
}

QRectF OverlayChrome::labelRect(const QSizeF& textSize, const QRectF& highlight, const QRectF& bounds) {
    const double height = textSize.height() + 10;
    // Text wider than the bounds allow does not widen the label: in bounds 300 across it stops at
    // 276.
    const double width = std::min(bounds.width() - 24, textSize.width() + 16);
    double y = highlight.top() + 8;
    if (y + height > bounds.bottom() - 8)
        y = highlight.bottom() - 8 - height;
    return QRectF(highlight.left() + 8, y, width, height);
}

QRectF OverlayChrome::colorPanelRect(const QSizeF& textSize, QPointF pointer, const QRectF& bounds) {
    // The height leaves room for at least 16 of content, even when the text is lower.
    const QSizeF size(textSize.width() + 40, std::max(textSize.height(), 16.0) + 12);
    double x = pointer.x() + 18;
    // In bounds 1000 wide, a panel 140 wide at pointer x 900 would end at 1058, past 992, so it
    // flips to start at 742.
    if (x + size.width() > bounds.right() - 8)
        x = pointer.x() - 18 - size.width();
    double y = pointer.y() - 18 - size.height();
    if (y < bounds.top() + 8)
        y = pointer.y() + 18;
    // Clamping comes after both flips, since a flipped panel can overshoot the opposite edge.
    x = std::max(x, bounds.left() + 8);
    y = std::min(y, bounds.bottom() - 8 - size.height());
    return QRectF(QPointF(x, y), size);
}

QRectF OverlayChrome::hintRect(const QSizeF& textSize, const QRectF& bounds) {
    const QSizeF size(textSize.width() + 28, textSize.height() + 14);
    // Half the text plus 14 of padding is half the pill's width, which centres it.
    return QRectF(QPointF(bounds.center().x() - textSize.width() / 2 - 14, bounds.bottom() - 56 - size.height()),
                  size);
}

QRectF OverlayChrome::highlightHole(const QRectF& highlight, const QRectF& bounds) {
    // Clipping to the bounds leaves an empty hole for a highlight far outside them.
    return highlight.adjusted(-30, -30, 30, 42).intersected(bounds);
}

QString OverlayChrome::sizeText(const QSizeF& size, double pixelScale) {
    // Pixels are computed from the unrounded size, not from the rounded points shown beside them.
    const auto pixels = CoordinateMath::pixelSize(size, pixelScale);
    // Each arg() fills the lowest marker left, so the calls must keep this order.
    return QStringLiteral("%1 × %2   %3 × %4 px")
        .arg(std::llround(size.width()))
        .arg(std::llround(size.height()))
        .arg(pixels.width)
        .arg(pixels.height);
}

// Both limits are strict: 40 × 30 shows no label, 41 × 31 does.
bool OverlayChrome::showsSize(const QSizeF& size) { return size.width() > 40 && size.height() > 30; }
