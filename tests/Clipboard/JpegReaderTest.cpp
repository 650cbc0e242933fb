/*
 * Checks the JPEG reader against Qt's own and against known sizes. Test pictures are drawn as
 * gradients and encoded in memory, then read back by both readers and compared in size, colour
 * space and pixels. Further tests cover the reduced sizes, the input that has to be refused, and
 * the stop token that ends a long decode.
 */
#include "Clipboard/JpegReader.h"

#include "support/EncodedImage.h"
#include "support/NoiseImage.h"

#include <QBuffer>
#include <QColorSpace>
#include <QElapsedTimer>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>

#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <thread>

namespace {

// Counted in pixels, not bytes: the refusal test below passes 200 * 100 - 1 for a 200 × 100
// picture.
constexpr qint64 limit = 100'000'000;

// Each channel varies differently, so swapped axes, mirrored rows or exchanged channels show up as
// pixel differences. Width and height must be at least 1, since both are divisors.
QImage gradient(int width, int height, QImage::Format format = QImage::Format_RGB32) {
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgb(x * 255 / width, y * 255 / height, (x + y) % 256));
    return image.convertToFormat(format);
}

// The transformation is stored as an orientation tag and the rows are written unturned. A 90 × 40
// gradient with a quarter turn is thus still 90 × 40 in the file and becomes 40 × 90 when the tag
// is applied.
QByteArray jpegOf(const QImage& image, QImageIOHandler::Transformations transformation = {}) {
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(90);
    writer.setTransformation(transformation);
    writer.write(image);
    return jpeg;
}

// Qt's reader, as the reference.
QImage readByQt(const QByteArray& jpeg) {
    // The data has to be set before the buffer is opened, because QBuffer ignores setData() while
    // open.
    QBuffer buffer;
    buffer.setData(jpeg);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "jpeg");
    // Off by default in Qt. Without it the reference for the rotated cases would stay 90 × 40 and
    // the size check would fail.
    reader.setAutoTransform(true);
    return reader.read();
}

} // namespace

TEST(JpegReader, ReadsWhatQtsReaderReadsOrientationAndProfileIncluded) {
    const struct {
        const char* name;
        QByteArray jpeg;
    } cases[] = {
        {"colour", jpegOf(gradient(333, 101))},
        {"grey", jpegOf(gradient(64, 48, QImage::Format_Grayscale8))},
        {"rotated", jpegOf(gradient(90, 40), QImageIOHandler::TransformationRotate90)},
        {"mirrored and rotated", jpegOf(gradient(90, 40), QImageIOHandler::TransformationMirrorAndRotate90)},
        {"flipped", jpegOf(gradient(90, 40), QImageIOHandler::TransformationFlip)},
        {"with a colour profile",
         jpegWithProfile(jpegOf(gradient(120, 80)), QColorSpace(QColorSpace::DisplayP3).iccProfile())},
        {"one pixel", jpegOf(gradient(1, 1))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.jpeg.isEmpty());
        const std::optional<QImage> read = JpegReader::read(c.jpeg, limit);
        ASSERT_TRUE(read);
        const QImage reference = readByQt(c.jpeg);
        // Must end the test on a mismatch: the pixel loop below walks the first image's size and
        // reads the reference at the same coordinates.
        ASSERT_EQ(read->size(), reference.size());
        EXPECT_EQ(read->colorSpace(), reference.colorSpace());
        // Equal colour spaces alone would also pass if both readers dropped the profile, so this
        // case names the expected primaries.
        if (QByteArrayView(c.name) == "with a colour profile")
            EXPECT_EQ(read->colorSpace().primaries(), QColorSpace::Primaries::DciP3D65);
        // Both run libjpeg; its IDCT may differ by a step where the settings differ.
        const QImage a = read->convertToFormat(QImage::Format_RGB32);
        const QImage b = reference.convertToFormat(QImage::Format_RGB32);
        // The largest difference found in a channel of a pixel. One far-off pixel is enough to
        // fail, which an average would hide.
        int worst = 0;
        for (int y = 0; y < a.height(); ++y)
            for (int x = 0; x < a.width(); ++x) {
                const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
                worst = std::max({worst, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                                  std::abs(qBlue(p) - qBlue(q))});
            }
        EXPECT_LE(worst, 2);
    }
}

// The expected sizes are halvings of the picture, the smallest whose longest side still reaches
// the request. For 480 an eighth gives 500, which is enough; for 600 it is too small, so a quarter
// gives 1000. For 3000 even half, 2000, falls short and the full size is kept, as it is for 0.
TEST(JpegReader, ScaledReadKeepsTheLongestSideAtLeastAsAsked) {
    const QByteArray jpeg = jpegOf(gradient(4000, 1000));
    const struct {
        int minSide;
        QSize size;
    } cases[] = {
        {0, {4000, 1000}}, {480, {500, 125}}, {600, {1000, 250}}, {1500, {2000, 500}}, {3000, {4000, 1000}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.minSide);
        const std::optional<QImage> read = JpegReader::read(jpeg, limit, {}, c.minSide);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->size(), c.size);
    }
}

// The last refused case is a sound file whose 20,000 pixels exceed a limit of 19,999, so it is the
// limit alone that turns it down.
TEST(JpegReader, RefusesWhatIsNoJpegOrClaimsTooMuch) {
    const QByteArray jpeg = jpegOf(gradient(200, 100));
    const struct {
        const char* name;
        QByteArray data;
        qint64 limit;
    } cases[] = {
        {"empty", {}, limit},
        {"not a JPEG", QByteArray("GIF89a").repeated(50), limit},
        {"header cut", jpeg.first(20), limit},
        {"more pixels than allowed", jpeg, 200 * 100 - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(JpegReader::read(c.data, c.limit));
    }
    // A file cut in its rows still gives its picture, as Qt's reader does.
    const std::optional<QImage> cut = JpegReader::read(jpeg.first(jpeg.size() / 2), limit);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->size(), QSize(200, 100));
}

// A camera-sized picture: a stop given before the decode, or while it runs, ends it at once.
TEST(JpegReader, StopEndsTheDecodeOfAHundredMegapixelsAtOnce) {
    const QByteArray jpeg = noisyJpeg(10'000);
    // 0 requests the stop before the read begins; 150 requests it from a second thread while the
    // read is running.
    for (const int stopAfterMs : {0, 150}) {
        std::stop_source stop;
        if (stopAfterMs == 0)
            stop.request_stop();
        QElapsedTimer clock;
        clock.start();
        // Stays 0 when the stop came first, so the printed time then covers the whole call.
        // Otherwise the stopper thread writes it, and it may be read only after the join.
        qint64 stoppedAt = 0;
        std::jthread stopper;
        if (stopAfterMs > 0)
            stopper = std::jthread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(stopAfterMs));
                stoppedAt = clock.elapsed();
                stop.request_stop();
            });
        const std::optional<QImage> read = JpegReader::read(jpeg, limit, stop.get_token());
        // Taken before the join, so that waiting for the stopper thread is not counted as decoding
        // time.
        const qint64 endedAt = clock.elapsed();
        if (stopper.joinable())
            stopper.join();
        std::printf("stop %s: the decode ended %lld ms after the stop\n",
                    stopAfterMs == 0 ? "before the start" : "150 ms in",
                    static_cast<long long>(endedAt - stoppedAt));
        // The check is that a stopped read yields no picture, not even a partial one; the time is
        // printed and not asserted.
        EXPECT_FALSE(read);
    }
}
