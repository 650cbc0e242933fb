#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QImage>

// The image as a file of that format, as Qt's own writer makes it.
inline QByteArray encodedImage(const QImage& image, const char* format = "PNG") {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}
