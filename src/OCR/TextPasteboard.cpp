#include "OCR/TextPasteboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace TextPasteboard {

void write(const QString& text) {
    auto* data = new QMimeData;
    data->setData(QStringLiteral("text/plain;charset=utf-8"), text.toUtf8());
    data->setText(text);
    data->setData(QStringLiteral("com.corvo.wrenfold.internal"), QByteArray());
    QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
}

} // namespace TextPasteboard
