/*
 * Paints a capsule-shaped filter button whose look follows m_on: an accent tint with medium text
 * when on, a faint tint with normal text when off. A click does not change that state here; it
 * changes through setOn().
 */
#include "UI/FilterChip.h"

#include "UI/PanelStyle.h"

#include <QPainter>
#include <QPainterPath>

FilterChip::FilterChip(const QString& title, QWidget* parent) : QAbstractButton(parent) {
    setText(title);
    // A click on a chip leaves the keyboard focus where it was.
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
    setFont(PanelStyle::font(11, QFont::Medium));
}

void FilterChip::setOn(bool on) {
    if (on == m_on)
        return;
    m_on = on;
    update();
}

QSize FilterChip::sizeHint() const {
    // Sized for the medium weight so a chip does not change width when it turns on.
    const QFontMetrics metrics(PanelStyle::font(11, QFont::Medium));
    return {metrics.horizontalAdvance(text()) + 16, metrics.height() + 6};
}

void FilterChip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette& pal = palette();
    // The half-pixel inset keeps the smoothed edge inside the widget. At a height of 20 the shape
    // is 19 high, and a radius of 9.5 makes its ends half circles.
    const QRectF bounds = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath capsule;
    capsule.addRoundedRect(bounds, bounds.height() / 2, bounds.height() / 2);
    painter.fillPath(capsule, m_on ? PanelStyle::withOpacity(PanelStyle::accent(pal), 0.2)
                                   : PanelStyle::withOpacity(PanelStyle::primary(pal), 0.06));
    painter.setFont(PanelStyle::font(11, m_on ? QFont::Medium : QFont::Normal));
    painter.setPen(m_on ? PanelStyle::accent(pal) : PanelStyle::secondary(pal));
    painter.drawText(rect(), Qt::AlignCenter, text());
}
