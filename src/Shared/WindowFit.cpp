#include "Shared/WindowFit.h"

#include <QWidget>

#include <algorithm>

namespace WindowFit {

QRect fitted(QSize wanted, const QRect& available) {
    const QRect room = available.adjusted(0, titleBarReserve, 0, 0);
    const QSize size(std::clamp(wanted.width(), 1, std::max(1, room.width())),
                     std::clamp(wanted.height(), 1, std::max(1, room.height())));
    return QRect(
        QPoint(room.x() + (room.width() - size.width()) / 2, room.y() + (room.height() - size.height()) / 2),
        size);
}

void place(QWidget& window, QSize wanted, const QRect& available) {
    const QRect rect = fitted(wanted, available);
    window.resize(rect.size());
    // The frame goes above the content: the position given is the content's less the reserve.
    window.move(rect.topLeft() - QPoint(0, titleBarReserve));
}

} // namespace WindowFit
