#pragma once

#include <QImage>
#include <QPainter>
#include <QRandomGenerator>

// A 3840 x 2160 picture like a desktop: a soft gradient with windows, bars and lines of "text";
// with a photo, also an area of detail that does not compress.
inline QImage desktopPicture(bool withPhoto = false) {
    constexpr int W = 3840, H = 2160;
    QImage image(W, H, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, W, H);
    gradient.setColorAt(0, QColor(40, 70, 120));
    gradient.setColorAt(1, QColor(150, 90, 60));
    painter.fillRect(image.rect(), gradient);
    QRandomGenerator random(42);
    for (int i = 0; i < 12; ++i) {
        const QRect window(random.bounded(W - 900), random.bounded(H - 700), 900, 700);
        painter.fillRect(window, QColor(245, 245, 245));
        painter.fillRect(window.adjusted(0, 0, 0, -660), QColor(220, 220, 225));
        for (int line = 0; line < 30; ++line)
            painter.fillRect(window.x() + 20, window.y() + 60 + line * 20, 200 + random.bounded(600), 8,
                             QColor(60, 60, 70));
    }
    if (withPhoto) {
        QImage photo(1400, 900, QImage::Format_RGB32);
        for (int y = 0; y < photo.height(); ++y) {
            auto* row = reinterpret_cast<QRgb*>(photo.scanLine(y));
            for (int x = 0; x < photo.width(); ++x)
                row[x] = qRgb((x * 3 + y) % 256, random.bounded(256), (x + y * 2) % 256);
        }
        painter.drawImage(1800, 1000, photo);
    }
    return image;
}
