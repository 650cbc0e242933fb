/*
 * Holds one capture view in a window over a whole screen and keeps the view's geometry equal to
 * the window's, replacing the old view when a new one is set.
 */
#include "Capture/OverlayWindow.h"

#include "Capture/CaptureOverlayView.h"
#include "Capture/ScreenCover.h"

#include <QScreen>

OverlayWindow::OverlayWindow(const QRect& screenFrame, QScreen* screen)
    : QWidget(nullptr, ScreenCover::windowFlags) {
    // With these two attributes Qt clears nothing before painting, so the content has to cover
    // every pixel itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    ScreenCover::prepare(*this, screenFrame, screen);
}

void OverlayWindow::setContentView(CaptureOverlayView* view) {
    removeContentView();
    m_view = view;
    view->setParent(this);
    view->setGeometry(rect());
    view->show();
}

void OverlayWindow::removeContentView() {
    if (!m_view)
        return;
    // Deleted later: the view may be inside one of its own event handlers right now.
    m_view->hide();
    m_view->deleteLater();
    // Cleared at once, so a resize before the deferred deletion no longer reaches the old view.
    m_view = nullptr;
}

void OverlayWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (m_view)
        m_view->setGeometry(rect());
}
