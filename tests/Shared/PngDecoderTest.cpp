/*
 * Compares PngDecoder with Qt's own PNG reader, and checks which files it must decline. Some
 * inputs come from Qt's or the project's writer; others are assembled here chunk by chunk, to
 * force certain row filters, sizes or damage. Files the decoder should handle go through
 * expectSameAsQt, which compares format, size, colour space and pixel bytes. For the rest decode()
 * has to return an empty optional, whether the file is of another kind, broken or too large.
 */
#include "Shared/PngDecoder.h"

#include "Shared/PngWriter.h"
#include "support/EncodedImage.h"
#include "support/PngWithExcess.h"

#include <QBuffer>
#include <QColorSpace>
#include <QImageReader>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <zlib.h>

namespace {

// Qt's own reader, the reference every decoded image is compared with.
QImage qtRead(const QByteArray& png) {
    QBuffer buffer;
    buffer.setData(png);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // With this off, orientation metadata is not applied, so the reference has its pixels in
    // stored order.
    reader.setAutoTransform(false);
    return reader.read();
}

// Screen-like content with noise, so that the writers pick every kind of row filter.
QImage picture(int width, int height, QImage::Format format, quint32 seed) {
    QImage image(width, height, format);
    // A fixed seed gives the same picture on every run, so a failure can be repeated.
    QRandomGenerator random(seed);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Alpha is drawn from the generator for ARGB32 alone, so the same seed gives different
            // noise in the two formats.
            const int alpha = format == QImage::Format_ARGB32 ? int(random.bounded(256)) : 255;
            image.setPixel(x, y,
                           y % 3 == 0 ? qRgba(x * 5 % 256, y * 3 % 256, 90, alpha)
                                      : qRgba(int(random.bounded(256)), (x + y) % 256, 30, alpha));
        }
    return image;
}

// Writes the length, the type, the data and a checksum, both numbers with the high byte first.
// `type` must have at least four characters.
void appendChunk(QByteArray& png, const char* type, const QByteArray& data) {
    const auto be = [&](quint32 v) {
        for (int shift = 24; shift >= 0; shift -= 8)
            png.append(char((v >> shift) & 0xff));
    };
    be(quint32(data.size()));
    const QByteArray body = QByteArray(type, 4) + data;
    png.append(body);
    // The checksum covers the type and the data but not the length, which is why those two are
    // joined first.
    be(quint32(crc32(0, reinterpret_cast<const Bytef*>(body.constData()), uInt(body.size()))));
}

// An RGB file whose rows use the filters 0 to 4 in turn, its data split over several IDAT chunks.
QByteArray everyFilter(int width, int height, bool gamma = false) {
    QByteArray rows;
    const int length = width * 3;
    // The first row has no row above it, and the filters then count those bytes as zero.
    QByteArray above(length, '\0');
    QRandomGenerator random(7);
    for (int y = 0; y < height; ++y) {
        QByteArray row(length, '\0');
        for (int i = 0; i < length; ++i)
            row[i] = char(i % 3 == 0 ? random.bounded(256) : (i * 7 + y) % 256);
        // With 23 rows, filters 0 to 2 are used five times each and filters 3 and 4 four times
        // each.
        const int filter = y % 5;
        rows.append(char(filter));
        for (int i = 0; i < length; ++i) {
            // The neighbour to the left is three bytes back, one whole RGB pixel, and counts as
            // zero for the first pixel of a row.
            const int a = i >= 3 ? uchar(row[i - 3]) : 0, b = uchar(above[i]),
                      c = i >= 3 ? uchar(above[i - 3]) : 0;
            const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
            // One entry per filter type, the last being the Paeth choice. With a = 10, b = 20 and
            // c = 15, p is 15 and the distances are 5, 5 and 0, so c is the predictor.
            const int predictor[] = {0, a, b, (a + b) / 2, pa <= pb && pa <= pc ? a : (pb <= pc ? b : c)};
            // The difference wraps modulo 256: a byte of 5 with predictor 10 is stored as 251.
            rows.append(char(uchar(row[i]) - predictor[filter]));
        }
        // Keeps the unfiltered row, since the predictors work on original bytes and not on the
        // stored differences.
        above = row;
    }
    // compress() needs room for the worst case; it then sets `size` to the length really used, and
    // the buffer is cut to that.
    uLongf size = compressBound(uLong(rows.size()));
    QByteArray packed(qsizetype(size), '\0');
    compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(rows.constData()),
             uLong(rows.size()));
    packed.truncate(qsizetype(size));
    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    QByteArray header;
    for (quint32 v : {quint32(width), quint32(height)})
        for (int shift = 24; shift >= 0; shift -= 8)
            header.append(char((v >> shift) & 0xff));
    header.append("\x08\x02\x00\x00\x00", 5);
    appendChunk(png, "IHDR", header);
    if (gamma)
        appendChunk(png, "gAMA", QByteArray("\x00\x00\xb1\x8f", 4));
    // All pieces but the last hold exactly 100 bytes. The test with a wrong checksum relies on
    // this to find the checksum of the first one.
    for (qsizetype at = 0; at < packed.size(); at += 100)
        appendChunk(png, "IDAT", packed.mid(at, 100));
    appendChunk(png, "IEND", {});
    return png;
}

// A valid RGB file of the given size, all black: its data is deflated a row at a time, so a
// large picture costs little memory to make.
QByteArray blackPicture(quint32 width, quint32 height) {
    z_stream z{};
    deflateInit(&z, Z_BEST_SPEED);
    // One filter byte of 0 followed by three zero bytes per pixel, so the same buffer serves for
    // every row.
    const QByteArray row(qsizetype(width) * 3 + 1, '\0');
    QByteArray packed;
    char out[64 * 1024];
    // Runs one pass more than there are rows; the extra one has no input and only finishes the
    // stream.
    for (quint32 y = 0; y <= height; ++y) {
        const bool last = y == height;
        z.next_in = last ? nullptr : reinterpret_cast<Bytef*>(const_cast<char*>(row.constData()));
        z.avail_in = last ? 0 : uInt(row.size());
        do {
            z.next_out = reinterpret_cast<Bytef*>(out);
            z.avail_out = sizeof out;
            deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
            packed.append(out, qsizetype(sizeof out - z.avail_out));
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    QByteArray header;
    for (quint32 v : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8)
            header.append(char((v >> shift) & 0xff));
    header.append("\x08\x02\x00\x00\x00", 5);
    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    appendChunk(png, "IHDR", header);
    appendChunk(png, "IDAT", packed);
    appendChunk(png, "IEND", {});
    return png;
}

// The memcmp takes four bytes per pixel, so it suits 32-bit formats only and leaves out any
// padding at the end of a row. An ASSERT here ends this function but not the calling test, so
// later cases still run.
void expectSameAsQt(const QByteArray& png) {
    const QImage reference = qtRead(png);
    ASSERT_FALSE(reference.isNull());
    const std::optional<QImage> decoded = PngDecoder::decode(png);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->format(), reference.format());
    EXPECT_EQ(decoded->size(), reference.size());
    EXPECT_EQ(decoded->colorSpace(), reference.colorSpace());
    for (int y = 0; y < reference.height(); ++y)
        ASSERT_EQ(std::memcmp(decoded->constScanLine(y), reference.constScanLine(y),
                              std::size_t(reference.width()) * 4),
                  0)
            << "row " << y;
}

} // namespace

TEST(PngDecoder, DecodesWhatQtDecodes) {
    struct Case {
        const char* name;
        QByteArray png;
    };
    const Case cases[] = {
        {"RGB from Qt's writer", encodedImage(picture(97, 61, QImage::Format_RGB32, 1))},
        {"RGBA from Qt's writer", encodedImage(picture(64, 40, QImage::Format_ARGB32, 2))},
        {"one pixel", encodedImage(picture(1, 1, QImage::Format_RGB32, 3))},
        {"one column", encodedImage(picture(1, 300, QImage::Format_ARGB32, 4))},
        {"more rows than the ring holds, from the exporter",
         *PngWriter::encode(picture(333, 517, QImage::Format_RGB32, 5))},
        {"every row filter, many data chunks", everyFilter(41, 23)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectSameAsQt(c.png);
    }
}

TEST(PngDecoder, LeavesOtherKindsAndDamageToQt) {
    QImage indexed = picture(20, 10, QImage::Format_RGB32, 6).convertToFormat(QImage::Format_Indexed8);
    QImage grey = picture(20, 10, QImage::Format_RGB32, 7).convertToFormat(QImage::Format_Grayscale8);
    QImage deep = picture(20, 10, QImage::Format_RGB32, 8).convertToFormat(QImage::Format_RGBA64);
    const QByteArray good = encodedImage(picture(50, 50, QImage::Format_RGB32, 9));
    QByteArray flipped = everyFilter(41, 23);
    // The XOR is certain to change the byte, and no checksum is recomputed to match.
    flipped[flipped.size() / 2] = char(flipped[flipped.size() / 2] ^ 0x55);
    // A few bytes that claim one row fifty million pixels wide, within the callers' pixel limit.
    QByteArray wide("\x89PNG\r\n\x1a\n", 8);
    appendChunk(wide, "IHDR",
                QByteArray::fromHex("02faf080"
                                    "00000001"
                                    "0806000000"));
    appendChunk(wide, "IDAT", QByteArray::fromHex("789c030000000001"));
    appendChunk(wide, "IEND", {});
    // 75 bytes that claim one column of 1,375,731,713 pixels: 5.5 GB if the image were made.
    QByteArray tall("\x89PNG\r\n\x1a\n", 8);
    appendChunk(tall, "IHDR",
                QByteArray::fromHex("00000001"
                                    "52000001"
                                    "0806000000"));
    appendChunk(tall, "IDAT", QByteArray::fromHex("789c63000000000100010000000000000000"));
    appendChunk(tall, "IEND", {});
    // Every byte as written, but for one bit of a data chunk's checksum.
    QByteArray badChecksum = everyFilter(41, 23);
    const qsizetype firstData = badChecksum.indexOf("IDAT");
    // Skips the four letters of the type and the 100 data bytes, landing on the first byte of the
    // checksum.
    badChecksum[firstData + 4 + 100] = char(badChecksum[firstData + 4 + 100] ^ 0x01);
    struct Case {
        const char* name;
        QByteArray png;
    };
    // The 12 bytes removed for "without its end" are the whole IEND chunk: length, type and
    // checksum, four bytes each, with no data. All pixel data is still there, yet the file must be
    // declined.
    const Case cases[] = {
        {"one row fifty million pixels wide", wide},
        {"one column 1,375,731,713 pixels tall", tall},
        {"a wrong chunk checksum", badChecksum},
        {"palette", encodedImage(indexed)},
        {"grey", encodedImage(grey)},
        {"16 bits per channel", encodedImage(deep)},
        {"gamma of its own", everyFilter(10, 10, true)},
        {"not a PNG", QByteArray("GIF89a and more")},
        {"cut short", good.left(good.size() * 2 / 3)},
        {"without its end", good.left(good.size() - 12)},
        {"a damaged byte in the data", flipped},
        {"empty", QByteArray()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(PngDecoder::decode(c.png));
    }
}

TEST(PngDecoder, PictureIsKeptWithoutInflatingWhatFollowsItsRows) {
    expectSameAsQt(pngWithExcess(3, 2, 2, 0));
    // Zeros past the rows, then bytes that are no deflate data at all: only a decoder that
    // inflates on after the last row ever meets them.
    const std::optional<QImage> image = PngDecoder::decode(pngWithExcess(3, 2, 2, 16 << 20, "\x07"));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), QSize(3, 2));
    // The last pixel of the last row, so the picture was filled to its end before decoding
    // stopped.
    EXPECT_EQ(image->pixel(2, 1), qRgb(0x50, 0x50, 0x50));
}

TEST(PngDecoder, RefusesMoreThanAHundredMegapixelsEvenWhenTheDataIsComplete) {
    // That is 100,010,000 pixels, just over the limit. The file is otherwise valid, so its size is
    // the one reason to decline it.
    const QByteArray over = blackPicture(10'001, 10'000);
    EXPECT_GT(qint64(10'001) * 10'000, PngDecoder::maxPixels);
    EXPECT_FALSE(PngDecoder::decode(over));
    // The same kind of file within the limit is decoded.
    const std::optional<QImage> small = PngDecoder::decode(blackPicture(300, 200));
    ASSERT_TRUE(small);
    EXPECT_EQ(small->size(), QSize(300, 200));
    EXPECT_EQ(small->pixel(299, 199), qRgb(0, 0, 0));
}
