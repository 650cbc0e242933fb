/*
 * Places and paints a size label through OverlayChrome, adding only a shift away from the right
 * edge. Measuring uses the badge font, so the rectangle fits the text.
 */
#include "Capture/StageChrome.h"

#include "Capture/OverlayChrome.h"

#include <QFontMetricsF>

#include <algorithm>

QRectF StageChrome::badgeRect(QSizeF textSize, const QRectF& near, const QRectF& bounds, bool alignLeft) {
    QRectF label = OverlayChrome::badgeRect(textSize, near, bounds);
    // With bounds ending at 800 and a label 90 wide at 750, the left edge becomes 706.
    if (alignLeft)
        label.moveLeft(std::min(label.left(), bounds.right() - label.width() - 4));
    return label;
}

void StageChrome::drawBadge(QPainter& painter, const QString& text, const QRectF& near, const QRectF& bounds,
                            bool alignLeft) {
    const QFontMetricsF metrics(OverlayChrome::badgeFont());
    const QSizeF textSize(metrics.horizontalAdvance(text), metrics.height());
    OverlayChrome::drawBadgeAt(painter, text, badgeRect(textSize, near, bounds, alignLeft));
}
