#include "Capture/StageChrome.h"

#include "Shared/SystemFont.h"

#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>

QFont StageChrome::badgeFont() {
    return systemFont(11, QFont::Medium);
}

QSizeF StageChrome::badgeSize(const QString& text) {
    const QFontMetricsF metrics(badgeFont());
    return {metrics.horizontalAdvance(text) + 16, metrics.height() + 8};
}

QRectF StageChrome::badgeRect(QSizeF size, const QRectF& near, const QRectF& bounds, bool alignLeft) {
    const double w = size.width(), h = size.height();
    double y = near.top() - 8 - h; // above
    if (y < bounds.top())
        y = near.bottom() + 8; // below
    if (y + h > bounds.bottom())
        y = near.bottom() - 8 - h; // inside, at the bottom
    double x = 0;
    if (alignLeft)
        x = std::min(near.left(), bounds.right() - w - 4);
    else
        x = std::clamp(near.center().x() - w / 2, bounds.left() + 4,
                       std::max(bounds.left() + 4, bounds.right() - w - 4));
    return {x, y, w, h};
}

void StageChrome::drawBadge(QPainter& painter, const QString& text, const QRectF& near, const QRectF& bounds,
                            bool alignLeft) {
    const QRectF label = badgeRect(badgeSize(text), near, bounds, alignLeft);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromRgbF(0, 0, 0, 0.75f));
    painter.drawRoundedRect(label, 4, 4);
    painter.setFont(badgeFont());
    painter.setPen(Qt::white);
    painter.drawText(label.adjusted(8, 4, -8, -4), Qt::AlignLeft | Qt::AlignVCenter, text);
    painter.restore();
}
