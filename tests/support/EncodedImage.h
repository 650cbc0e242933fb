#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QtEndian>

// The image as a file of that format, as Qt's own writer makes it.
inline QByteArray encodedImage(const QImage& image, const char* format = "PNG") {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

// A small PNG file whose header claims a size its few bytes of pixel data cannot hold.
inline QByteArray pngClaiming(quint32 width, quint32 height) {
    const auto bigEndian = [](quint32 value) {
        const char bytes[4] = {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
        return QByteArray(bytes, 4);
    };
    const auto crc32 = [](const QByteArray& bytes) {
        quint32 crc = 0xFFFFFFFFu;
        for (const char byte : bytes) {
            crc ^= quint8(byte);
            for (int bit = 0; bit < 8; ++bit)
                crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
        return ~crc;
    };
    const auto chunk = [&](const QByteArray& typeAndData) {
        return bigEndian(quint32(typeAndData.size() - 4)) + typeAndData + bigEndian(crc32(typeAndData));
    };
    const QByteArray header =
        QByteArray("IHDR") + bigEndian(width) + bigEndian(height) + QByteArray("\x08\x02\x00\x00\x00", 5);
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk(header) +
           chunk(QByteArray("IDAT\x78\x9c\x03\x00\x00\x00\x00\x01", 12)) + chunk(QByteArray("IEND"));
}

// A 24-bit BMP header that claims width × height pixels with no pixel data behind it.
inline QByteArray bmpClaiming(qint32 width, qint32 height) {
    QByteArray bmp(54, 0);
    bmp[0] = 'B';
    bmp[1] = 'M';
    qToLittleEndian<quint32>(54, bmp.data() + 10);
    qToLittleEndian<quint32>(40, bmp.data() + 14);
    qToLittleEndian<qint32>(width, bmp.data() + 18);
    qToLittleEndian<qint32>(height, bmp.data() + 22);
    qToLittleEndian<quint16>(1, bmp.data() + 26);
    qToLittleEndian<quint16>(24, bmp.data() + 28);
    qToLittleEndian<quint32>(quint32(54 + qint64(width) * 3 * height), bmp.data() + 2);
    return bmp;
}

// The JPEG with an ICC profile in one APP2 marker right after its start, as cameras and image
// editors store it (Qt's writer stores none).
inline QByteArray jpegWithProfile(const QByteArray& jpeg, const QByteArray& profile) {
    QByteArray marker("\xff\xe2", 2);
    const quint16 length = quint16(2 + 14 + profile.size());
    marker += char(length >> 8);
    marker += char(length & 0xff);
    marker += QByteArray("ICC_PROFILE\0\x01\x01", 14);
    marker += profile;
    return jpeg.first(2) + marker + jpeg.sliced(2);
}
