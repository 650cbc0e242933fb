#pragma once

#include <QImage>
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
