#pragma once

#include <QByteArray>
#include <QImage>

#include <optional>
#include <stop_token>

// Decodes a JPEG with libjpeg, stopping within a few rows or 64 KB of input once asked: Qt's
// reader, given a failing device, pads the file and decodes every remaining row. The
// orientation and the colour profile are applied as Qt's reader applies them.
class JpegReader {
public:
    JpegReader() = delete;

    // The picture, decoded at full size, or at the smallest of 1/2, 1/4 and 1/8 of it whose
    // longest side is still at least minSide (for thumbnails); none for data that is not a
    // JPEG, is damaged before its first row, declares more than maxPixels, or when stopped.
    static std::optional<QImage> read(const QByteArray& jpeg, qint64 maxPixels, std::stop_token stop = {},
                                      int minSide = 0);
};
