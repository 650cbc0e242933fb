/*
 * Encodes generated pictures with PngWriter and decodes them with Qt's own PNG reader, so pixels,
 * alpha and colour space are judged by a second implementation. The pictures come from generators
 * with fixed seeds, so a failing case repeats with the same input. The stop test feeds the encoder
 * huge noise pictures instead and watches the process's peak memory through Linux's /proc. There
 * the order matters: make the picture, reset the peak, read the baseline, encode, read again.
 */
#include "Shared/PngWriter.h"

#include "Shared/PngStream.h"

#include <QColorSpace>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QRandomGenerator>

#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <thread>

namespace {

QImage picture(QImage::Format format, QSize size = {13, 7}) {
    // Drawn in ARGB32 because setPixel on an indexed or mono image takes a palette index, not a
    // colour. The conversion at the end derives the palette or the lower depth.
    QImage image(size, QImage::Format_ARGB32);
    QRandomGenerator random(7);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            // Half smooth, half noise, so both compressible and incompressible rows occur.
            const QRgb rgb = y % 2 ? random.generate() : qRgb(x * 19, y * 37, (x * y) % 256);
            // A random value carries noise in its alpha byte too, so alpha is forced to 255:
            // 0x12ABCDEF is stored as 0xFFABCDEF.
            image.setPixel(x, y, qRgba(qRed(rgb), qGreen(rgb), qBlue(rgb), 255));
        }
    return image.convertToFormat(format);
}

// The process's peak resident memory, in kilobytes, since the last reset.
qint64 peakKB() {
    // Gives -1 when the file cannot be opened or has no VmHWM line.
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // The six characters of "VmHWM:" are cut off and the unit dropped: "VmHWM:   20480 kB" gives
    // 20480.
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

void resetPeak() {
    // Writing 5 sets the peak back to the memory resident now. If the file cannot be opened, the
    // earlier, higher peak stays as the baseline.
    QFile reset(QStringLiteral("/proc/self/clear_refs"));
    if (reset.open(QIODevice::WriteOnly))
        reset.write("5");
}

// A hundred megapixels of noise in the given format, every page touched: seconds of work for
// the encoder, so a stop 100 ms in falls in the middle of it.
QImage hundredMegapixels(QImage::Format format) {
    // A failed allocation gives a null image, which is returned before its bits are touched.
    QImage image(10'000, 10'000, format);
    if (image.isNull())
        return image;
    if (format == QImage::Format_Indexed8) {
        // As a GIF decodes: a palette of 256 colours, one of them transparent.
        QList<QRgb> palette;
        // Index 10, for example, becomes (10, 245, 5). With 256 entries, whatever byte the noise
        // produces is a valid index.
        for (int i = 0; i < 256; ++i)
            palette.append(i == 0 ? qRgba(0, 0, 0, 0) : qRgb(i, 255 - i, i / 2));
        image.setColorTable(palette);
    } else if (format == QImage::Format_Mono) {
        image.setColorTable({qRgb(0, 0, 0), qRgb(255, 255, 255)});
    }
    // The count is in 32-bit words. Scan lines are padded to four bytes, so the division leaves no
    // rest: a mono row of 10,000 pixels takes 1252 bytes, not 1250.
    QRandomGenerator(3).fillRange(reinterpret_cast<quint32*>(image.bits()), image.sizeInBytes() / 4);
    return image;
}

} // namespace

TEST(PngWriter, PicturesOfEveryFormatReadBackPixelForPixel) {
    QImage translucent = picture(QImage::Format_ARGB32, {97, 515});
    // Alpha climbs from 0 at x = 0 to 192 at x = 96, in this row alone; the rest of the picture
    // stays opaque.
    for (int x = 0; x < translucent.width(); ++x)
        translucent.setPixel(x, 2, qRgba(x * 19, 40, 200, x * 2));
    QImage indexed = picture(QImage::Format_Indexed8, {200, 130});
    QList<QRgb> palette = indexed.colorTable();
    // Changing only the palette leaves the pixel indices as they were, so the transparency comes
    // from the colour table alone.
    palette[0] = qRgba(0, 0, 0, 0);
    indexed.setColorTable(palette);
    // Both sides are converted to readAs before they are compared, since the reader may choose
    // another layout. The sixteen-bit formats are therefore compared at eight bits per channel.
    const struct {
        const char* name;
        QImage image;
        QImage::Format readAs;
    } cases[] = {
        {"opaque", picture(QImage::Format_RGB32, {333, 1001}), QImage::Format_RGB32},
        {"translucent", translucent, QImage::Format_ARGB32},
        {"premultiplied", translucent.convertToFormat(QImage::Format_ARGB32_Premultiplied),
         QImage::Format_ARGB32},
        {"RGB888", picture(QImage::Format_RGB888, {64, 300}), QImage::Format_RGB32},
        {"RGB16", picture(QImage::Format_RGB16, {64, 300}), QImage::Format_RGB32},
        {"grey", picture(QImage::Format_Grayscale8, {131, 260}), QImage::Format_RGB32},
        {"grey16", picture(QImage::Format_Grayscale16, {31, 70}), QImage::Format_RGB32},
        {"indexed with transparency", indexed, QImage::Format_ARGB32},
        {"mono", picture(QImage::Format_Mono, {77, 190}), QImage::Format_RGB32},
        {"RGBA64", picture(QImage::Format_RGBA64, {40, 200}), QImage::Format_ARGB32},
        {"one pixel", picture(QImage::Format_RGB32, {1, 1}), QImage::Format_RGB32},
        {"one column", picture(QImage::Format_RGB32, {1, 700}), QImage::Format_RGB32},
        {"one row", picture(QImage::Format_ARGB32, {700, 1}), QImage::Format_ARGB32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const int level : {PngWriter::defaultLevel, PngWriter::fastestLevel}) {
            const std::optional<QByteArray> png = PngWriter::encode(c.image, level);
            // Stops the test before an empty optional is dereferenced below.
            ASSERT_TRUE(png);
            const QImage read = QImage::fromData(*png, "PNG");
            ASSERT_FALSE(read.isNull());
            // The answer depends on the format or the palette, not on the pixels: "one row" is
            // opaque throughout, yet has to come back with an alpha channel.
            EXPECT_EQ(read.hasAlphaChannel(), c.image.hasAlphaChannel());
            EXPECT_EQ(read.convertToFormat(c.readAs), c.image.convertToFormat(c.readAs));
            // The stream ends with the rows, and every chunk's checksum holds.
            EXPECT_EQ(PngStream::withinRows(*png), *png);
        }
    }
}

TEST(PngWriter, ColourProfileIsKept) {
    const struct {
        const char* name;
        QColorSpace space;
    } cases[] = {
        {"sRGB", QColorSpace(QColorSpace::SRgb)},
        {"Display P3", QColorSpace(QColorSpace::DisplayP3)},
        {"Adobe RGB", QColorSpace(QColorSpace::AdobeRgb)},
        {"linear sRGB", QColorSpace(QColorSpace::SRgbLinear)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One true-colour, one palette and one grey format, because PNG stores each as a different
        // colour type.
        for (const QImage::Format format :
             {QImage::Format_RGB32, QImage::Format_Indexed8, QImage::Format_Grayscale8}) {
            QImage image = picture(format, {20, 10});
            image.setColorSpace(c.space);
            const std::optional<QByteArray> png = PngWriter::encode(image);
            ASSERT_TRUE(png);
            const QImage read = QImage::fromData(*png, "PNG");
            ASSERT_TRUE(read.colorSpace().isValid());
            // The profile has to be recognised, not merely present: Display P3 must come back with
            // its own primaries and the sRGB curve.
            EXPECT_EQ(read.colorSpace().primaries(), c.space.primaries());
            EXPECT_EQ(read.colorSpace().transferFunction(), c.space.transferFunction());
        }
    }
    // A picture without a colour space gets none.
    EXPECT_FALSE(
        QImage::fromData(*PngWriter::encode(picture(QImage::Format_RGB32)), "PNG").colorSpace().isValid());
}

TEST(PngWriter, NullPictureGivesNothing) {
    EXPECT_FALSE(PngWriter::encode(QImage()));
}

// A stop given before or during the encoding of a hundred megapixels ends it within a few rows,
// and nothing the size of the picture is allocated: rows are converted a band at a time.
TEST(PngWriter, StopDuringAHundredMegapixelsOfEveryFormatEndsWithoutACopy) {
    const struct {
        const char* name;
        QImage::Format format;
    } cases[] = {
        {"RGB32", QImage::Format_RGB32},
        {"ARGB32 premultiplied", QImage::Format_ARGB32_Premultiplied},
        {"RGB888", QImage::Format_RGB888},
        {"grey", QImage::Format_Grayscale8},
        {"indexed, as from a GIF", QImage::Format_Indexed8},
        {"mono", QImage::Format_Mono},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QImage image = hundredMegapixels(c.format);
        ASSERT_FALSE(image.isNull());
        const qint64 pictureKB = image.sizeInBytes() >> 10;
        for (const int stopAfterMs : {0, 100}) {
            // A stop cannot be withdrawn, so each run needs a fresh source.
            std::stop_source stop;
            if (stopAfterMs == 0)
                stop.request_stop();
            // The picture is already resident here, so the growth measured later is what encoding
            // adds.
            resetPeak();
            const qint64 before = peakKB();
            QElapsedTimer clock;
            clock.start();
            // Declared after the stop source it refers to, so it is joined before that source is
            // destroyed.
            std::jthread stopper;
            if (stopAfterMs > 0)
                stopper = std::jthread([&] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(stopAfterMs));
                    stop.request_stop();
                });
            const std::optional<QByteArray> png =
                PngWriter::encode(image, PngWriter::defaultLevel, stop.get_token());
            // Read before the join, so waiting for the sleeping thread is not counted as encoding
            // time.
            const qint64 tookMs = clock.elapsed();
            if (stopper.joinable())
                stopper.join();
            const qint64 grownKB = peakKB() - before;
            // The duration is only printed; the missing result and the memory bound decide the
            // test.
            std::printf(
                "%s, stop %s: returned after %lld ms; peak memory grew by %lld MB (picture %lld MB)\n",
                c.name, stopAfterMs == 0 ? "before the start" : "after 100 ms",
                static_cast<long long>(tookMs), static_cast<long long>(grownKB >> 10),
                static_cast<long long>(pictureKB >> 10));
            EXPECT_FALSE(png);
            // A converted copy of the picture would be at least as large as a grey one.
            EXPECT_LT(grownKB, (qint64(10'000) * 10'000 >> 10) / 2);
        }
    }
}
