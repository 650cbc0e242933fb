#pragma once

#include <QByteArray>

#include <zlib.h>

#include <vector>

// A PNG of 8-bit pixels (colour type 0: grey, 2: RGB, 6: RGBA) every one of them 0x50, whose
// compressed pixel data goes on after its rows with `zeros` more bytes of zeros (about a
// kilobyte each per mebibyte, as a hostile owner offers them), then with `tail` as it is, then
// ends with its checksum. A correct file when the tail is empty; a damaged one past its rows
// when the tail is not valid deflate data.
inline QByteArray pngWithExcess(int width, int height, int colourType, qint64 zeros,
                                const QByteArray& tail = {}) {
    const int channels = colourType == 6 ? 4 : colourType == 2 ? 3 : 1;
    // Raw deflate, each piece flushed whole: the pieces can be repeated and put end to end.
    const auto deflated = [](const QByteArray& data) {
        z_stream z{};
        deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
        std::vector<Bytef> out(deflateBound(&z, uLong(data.size())) + 16);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
        z.avail_in = uInt(data.size());
        z.next_out = out.data();
        z.avail_out = uInt(out.size());
        deflate(&z, Z_FULL_FLUSH);
        const QByteArray packed(reinterpret_cast<const char*>(out.data()),
                                qsizetype(out.size() - z.avail_out));
        deflateEnd(&z);
        return packed;
    };
    QByteArray rows;
    for (int y = 0; y < height; ++y)
        rows += '\0' + QByteArray(width * channels, '\x50');
    uLong adler =
        adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(rows.constData()), uInt(rows.size()));
    QByteArray stream("\x78\x01", 2);
    stream += deflated(rows);
    constexpr qint64 piece = qint64(1) << 20;
    const QByteArray zeroPiece(piece, '\0');
    const QByteArray packedPiece = deflated(zeroPiece);
    const uLong pieceAdler =
        adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(zeroPiece.constData()), uInt(piece));
    qint64 left = zeros;
    for (; left >= piece; left -= piece) {
        stream += packedPiece;
        adler = adler32_combine(adler, pieceAdler, piece);
    }
    if (left > 0) {
        const QByteArray rest(left, '\0');
        stream += deflated(rest);
        adler = adler32_combine(
            adler,
            adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(rest.constData()), uInt(left)),
            left);
    }
    stream += tail;
    stream += QByteArray("\x03\x00", 2); // an empty final block
    for (int shift = 24; shift >= 0; shift -= 8)
        stream += char((adler >> shift) & 0xff);

    const auto bigEndian = [](quint32 v) {
        const char bytes[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
        return QByteArray(bytes, 4);
    };
    const auto chunk = [&](const QByteArray& typeAndData) {
        return bigEndian(quint32(typeAndData.size() - 4)) + typeAndData +
               bigEndian(quint32(crc32(0, reinterpret_cast<const Bytef*>(typeAndData.constData()),
                                       uInt(typeAndData.size()))));
    };
    const QByteArray header = QByteArray("IHDR") + bigEndian(quint32(width)) + bigEndian(quint32(height)) +
                              char(8) + char(colourType) + QByteArray(3, '\0');
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk(header) + chunk("IDAT" + stream) +
           chunk(QByteArray("IEND"));
}
