#include "Capture/ScreenCover.h"

#include <QPalette>
#include <QScreen>
#include <QWidget>

namespace ScreenCover {

void prepare(QWidget& window, const QRect& screenFrame, QScreen* screen) {
    window.setAttribute(Qt::WA_DeleteOnClose, false);
    window.setAttribute(Qt::WA_QuitOnClose, false);
    window.setWindowTitle(QStringLiteral("Larkspan"));
    // A palette that differs between active and inactive makes Qt repaint the whole window
    // when it gets the focus, which at 4K costs the first frame as much again.
    QPalette same = window.palette();
    for (int role = 0; role < QPalette::NColorRoles; ++role) {
        const auto r = QPalette::ColorRole(role);
        same.setBrush(QPalette::Inactive, r, same.brush(QPalette::Active, r));
    }
    window.setPalette(same);
    if (screen)
        window.setScreen(screen);
    window.setGeometry(screenFrame);
}

} // namespace ScreenCover
