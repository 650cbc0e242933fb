/*
 * Paints a fixed-size round swatch in one ink, with a ring around it while it is chosen; the owner
 * decides which swatch that is and tells it through setChosen.
 */
#include "Annotate/InkDotButton.h"

#include <QPainter>

InkDotButton::InkDotButton(Ink ink, QWidget* parent) : QAbstractButton(parent), m_ink(ink) {
    setFixedSize(side, side);
    // The canvas keeps the keyboard: Return and Escape must reach it, not a swatch.
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
}

void InkDotButton::setChosen(bool chosen) {
    // Lets the owner call this on all swatches at each change while unchanged ones skip the
    // repaint.
    if (chosen == m_isChosen)
        return;
    m_isChosen = chosen;
    update();
}

QSize InkDotButton::sizeHint() const {
    return {side, side};
}

QSize InkDotButton::minimumSizeHint() const {
    return sizeHint();
}

void InkDotButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    const QRectF bounds = QRectF(rect());
    const QColor fill = QColor::fromRgbF(float(m_ink.red), float(m_ink.green), float(m_ink.blue), 1);
    // On the 18-pixel square the dot has radius 6.5. The ring's inner edge lies at 8.25 - 0.9 =
    // 7.35, which leaves a gap of 0.85.
    const QRectF dot = bounds.adjusted(2.5, 2.5, -2.5, -2.5);
    painter.setBrush(fill);
    if (m_isChosen) {
        painter.setPen(Qt::NoPen);
        painter.drawEllipse(dot);
        painter.setBrush(Qt::NoBrush);
        // The Active group keeps the ring's colour the same when the window loses focus.
        painter.setPen(QPen(palette().color(QPalette::Active, QPalette::Highlight), 1.8));
        painter.drawEllipse(bounds.adjusted(0.75, 0.75, -0.75, -0.75));
    } else {
        QColor separator = palette().color(QPalette::Mid);
        painter.setPen(QPen(separator, 0.5));
        painter.drawEllipse(dot);
    }
}
