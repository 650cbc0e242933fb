#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageWriter>
#include <QRandomGenerator>
#include <QString>

// A side x side picture of random pixels saved as an uncompressed PNG (about 3 bytes a pixel),
// so that its size on the clipboard is known in advance.
inline QString writeNoisePNG(const QString& path, int side) {
    QImage image(side, side, QImage::Format_RGB888);
    QRandomGenerator generator(11);
    for (int y = 0; y < side; ++y) {
        uchar* line = image.scanLine(y);
        for (int x = 0; x < side * 3; ++x)
            line[x] = uchar(generator.generate());
    }
    image.save(path, "PNG", 0);
    return path;
}

// A side x side JPEG of noise around a grey, as a camera's large picture is: slow to decode and
// to convert (100 megapixels take seconds), and a few bits a pixel.
inline QByteArray noisyJpeg(int side) {
    QImage image(side, side, QImage::Format_RGB32);
    quint32 state = 2463534242u;
    for (int y = 0; y < side; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < side; ++x) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            const int v = 96 + int(state & 63);
            line[x] = qRgb(v, v + int((state >> 8) & 15), v - int((state >> 16) & 15));
        }
    }
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "JPEG");
    writer.setQuality(60);
    writer.write(image);
    return jpeg;
}
