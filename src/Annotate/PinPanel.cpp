/*
 * Keeps a pin window's fractional frame beside the whole-pixel geometry that Qt works with.
 * setFrame() stores the exact rectangle and applies its rounded form; frame() hands the exact one
 * back while the two still agree. Repeated zooms and turns therefore start from unrounded numbers.
 */
#include "Annotate/PinPanel.h"

#include "Annotate/PinImageView.h"

#include <QCloseEvent>

#include <algorithm>
#include <cmath>

PinPanel::PinPanel(const QRectF& contentRect)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setAttribute(Qt::WA_ShowWithoutActivating);
    setObjectName(QStringLiteral("PinPanel"));
    setFrame(contentRect);
}

void PinPanel::setContentView(PinImageView* view) {
    m_view = view;
    view->setParent(this);
    view->setGeometry(rect());
    setFocusProxy(view);
    // setParent() leaves a widget hidden, so it has to be shown again.
    view->show();
}

QRect PinPanel::windowGeometry(const QRectF& f) {
    const auto whole = [](double v) { return int(std::lround(v)); };
    // Position and size are rounded separately: x 10.4 and width 99.6 become 10 and 100.
    return QRect(whole(f.x()), whole(f.y()), std::max(whole(f.width()), 1), std::max(whole(f.height()), 1));
}

void PinPanel::setFrame(const QRectF& frame) {
    m_frame = frame;
    setGeometry(windowGeometry(frame));
}

QRectF PinPanel::frame() const {
    // Moved by the mouse or the window manager since: the window's own rectangle counts.
    if (geometry() != windowGeometry(m_frame))
        return QRectF(geometry());
    return m_frame;
}

void PinPanel::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (m_view)
        m_view->setGeometry(rect());
}

void PinPanel::closeEvent(QCloseEvent* event) {
    QWidget::closeEvent(event);
    if (onWillClose)
        onWillClose();
}
