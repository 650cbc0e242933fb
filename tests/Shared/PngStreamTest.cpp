/*
 * Checks that PngStream::withinRows cuts compressed data running on past a picture's last row, and
 * otherwise hands the input back unchanged. Ordinary files, and input that is broken or no PNG,
 * must come back byte for byte. Files with excess must come back small and still load in Qt with
 * the same size and last pixel. A stop requested beforehand must give an empty optional.
 */
#include "Shared/PngStream.h"

#include "support/EncodedImage.h"
#include "support/PngWithExcess.h"

#include <QImage>

#include <gtest/gtest.h>

namespace {

QImage picture(QImage::Format format) {
    // At 13 by 7 the channels reach at most 228, 222 and 72, so none wraps.
    QImage image(13, 7, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, qRgb(x * 19, y * 37, (x * y) % 256));
    return image.convertToFormat(format);
}

} // namespace

TEST(PngStream, FileWhoseStreamEndsWithItsRowsIsLeftAsItIs) {
    const QByteArray good = encodedImage(picture(QImage::Format_RGB32));
    struct Case {
        const char* name;
        QByteArray data;
    };
    const Case cases[] = {
        {"RGB", good},
        {"RGBA", encodedImage(picture(QImage::Format_ARGB32))},
        {"palette", encodedImage(picture(QImage::Format_Indexed8))},
        {"grey", encodedImage(picture(QImage::Format_Grayscale8))},
        {"16 bits per channel", encodedImage(picture(QImage::Format_RGBA64))},
        {"one bit per pixel", encodedImage(picture(QImage::Format_Mono))},
        {"grey from our own writer", pngWithExcess(5, 3, 0, 0)},
        {"cut short", good.left(good.size() / 2)},
        {"not a PNG", QByteArray("GIF89a and more")},
        {"empty", QByteArray()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty optional would not equal the data, so even empty or unreadable input has to
        // come back as a value.
        EXPECT_EQ(PngStream::withinRows(c.data), c.data);
    }
}

TEST(PngStream, DataPastTheRowsIsCutAndThePictureKept) {
    struct Case {
        const char* name;
        QByteArray png;
        QSize size;
        QRgb pixel;
    };
    const Case cases[] = {
        // 4 MB that inflate to 4 GiB, as a hostile owner offered it.
        {"one pixel, then 4 GiB of zeros",
         pngWithExcess(1, 1, 2, qint64(4) << 30),
         {1, 1},
         qRgb(0x50, 0x50, 0x50)},
        {"grey, then zeros and damage",
         pngWithExcess(13, 7, 0, 1 << 20, "\x07"),
         {13, 7},
         qRgb(0x50, 0x50, 0x50)},
        {"RGBA, then a few bytes more", pngWithExcess(4, 4, 6, 3), {4, 4}, qRgba(0x50, 0x50, 0x50, 0x50)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<QByteArray> cut = PngStream::withinRows(c.png);
        ASSERT_TRUE(cut);
        // The bound shows that the excess is really gone, as the first case alone starts at about
        // 4 MB.
        EXPECT_LT(cut->size(), 1000);
        // Loading the result with Qt proves that the cut file is still a complete PNG, not just a
        // shorter one.
        const QImage image = QImage::fromData(*cut, "PNG");
        EXPECT_EQ(image.size(), c.size);
        EXPECT_EQ(image.pixel(c.size.width() - 1, c.size.height() - 1), c.pixel);
    }
}

TEST(PngStream, StopGivesNothing) {
    std::stop_source stop;
    stop.request_stop();
    // The stop is requested before the call, so the outcome does not depend on timing. Without it,
    // this input would be cut and returned like those above.
    EXPECT_FALSE(PngStream::withinRows(pngWithExcess(1, 1, 2, 1 << 20), stop.get_token()));
}
