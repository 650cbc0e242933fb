#include "Capture/OverlayWindow.h"

#include "Capture/CaptureOverlayView.h"

#include <QPalette>
#include <QScreen>

OverlayWindow::OverlayWindow(const QRect& screenFrame, QScreen* screen)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint |
                           Qt::WindowStaysOnTopHint | Qt::NoDropShadowWindowHint) {
    setAttribute(Qt::WA_DeleteOnClose, false);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_QuitOnClose, false);
    setWindowTitle(QStringLiteral("Larkspan"));
    // A palette that differs between active and inactive makes Qt repaint the whole window
    // when it gets the focus, which at 4K costs the first frame as much again.
    QPalette same = palette();
    for (int role = 0; role < QPalette::NColorRoles; ++role) {
        const auto r = QPalette::ColorRole(role);
        same.setBrush(QPalette::Inactive, r, same.brush(QPalette::Active, r));
    }
    setPalette(same);
    if (screen)
        setScreen(screen);
    setGeometry(screenFrame);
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
    m_view = nullptr;
}

void OverlayWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (m_view)
        m_view->setGeometry(rect());
}
