#include "Shared/SystemFont.h"

#include <QCloseEvent>
#include <QGuiApplication>

QFont systemFont(qreal pixelSize, QFont::Weight weight) {
    QFont font = QGuiApplication::font();
    font.setPixelSize(qMax(1, qRound(pixelSize)));
    font.setWeight(weight);
    return font;
}

void ClosingWindow::closeEvent(QCloseEvent* event) {
    event->accept();
    if (onClose)
        onClose();
}
