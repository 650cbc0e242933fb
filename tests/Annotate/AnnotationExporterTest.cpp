/*
 * Tests the two export steps: flattening a document's annotations onto an image in sRGB, and
 * encoding an image as PNG. Most checks are exact: the PNG bytes are decoded by Qt and compared
 * pixel by pixel with the image that went in. The rest cover empty input, which yields no result,
 * colour space handling, and annotations that were undone before the export.
 */
#include "Annotate/AnnotationExporter.h"
#include "SamePixels.h"

#include <QBuffer>
#include <QColorSpace>
#include <QImageReader>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <cstring>

TEST(AnnotationExporter, EmptyImageGivesNothing) {
    AnnotationDocument document;
    EXPECT_FALSE(AnnotationExporter::render(document, QImage()));
    // Zero width with a height of 10 counts as empty too, not just the null image.
    EXPECT_FALSE(AnnotationExporter::render(document, QImage(0, 10, QImage::Format_RGB32)));
    EXPECT_FALSE(AnnotationExporter::png(QImage()));
}

TEST(AnnotationExporter, NoAnnotationsGivesACopyInSrgb) {
    // Largest values are 29 × 8 = 232 and 19 × 12 = 228, so the ramp stays within a byte and does
    // not wrap.
    QImage image(30, 20, QImage::Format_ARGB32);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 30; ++x)
            image.setPixel(x, y, qRgba(x * 8, y * 12, 100, 255));
    AnnotationDocument document;
    const auto out = AnnotationExporter::render(document, image);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->size(), image.size());
    EXPECT_EQ(out->colorSpace(), QColorSpace(QColorSpace::SRgb));
    // The source has no colour space set, so its numbers must come through unchanged and only gain
    // the sRGB label.
    EXPECT_TRUE(samePixels(*out, image));
}

TEST(AnnotationExporter, OtherColourSpacesAreConvertedToSrgb) {
    QImage image(4, 4, QImage::Format_RGB32);
    image.fill(qRgb(200, 40, 40));
    // Setting the colour space relabels the pixels without changing their values, which leaves the
    // conversion to render.
    image.setColorSpace(QColorSpace(QColorSpace::DisplayP3));
    AnnotationDocument document;
    const auto out = AnnotationExporter::render(document, image);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->colorSpace(), QColorSpace(QColorSpace::SRgb));
    EXPECT_GT(qRed(out->pixel(1, 1)), 200); // P3 red is more saturated than sRGB red of the same numbers
}

TEST(AnnotationExporter, UndoneAnnotationsAreNotDrawn) {
    QImage image(40, 40, QImage::Format_RGB32);
    image.fill(Qt::white);
    AnnotationDocument document;
    document.add(Annotation::make(Annotation::Rectangle{}, {5, 5}, {35, 35}, Ink::palette[0], 4, 18));
    // The rectangle has to show up first; otherwise the comparison after undo would also pass if
    // nothing were ever drawn.
    EXPECT_FALSE(samePixels(*AnnotationExporter::render(document, image), image));
    document.undo();
    EXPECT_TRUE(samePixels(*AnnotationExporter::render(document, image), image));
}

TEST(AnnotationExporter, PngRoundTripsExactly) {
    struct Case {
        QSize size;
        QImage::Format format;
    };
    // Sizes that give one strip, several strips with rows left over, and single rows and columns.
    const Case cases[] = {
        {{25, 13}, QImage::Format_RGB32},
        {{1, 1}, QImage::Format_RGB32},
        {{1, 700}, QImage::Format_RGB32},
        {{333, 1001}, QImage::Format_RGB32},
        {{700, 1}, QImage::Format_ARGB32},
        {{97, 515}, QImage::Format_ARGB32},
        {{64, 64}, QImage::Format_ARGB32_Premultiplied},
    };
    // A fixed seed gives the same pixels on each run, so a failure can be repeated.
    QRandomGenerator random(5);
    for (const Case& c : cases) {
        QImage image(c.size, QImage::Format_ARGB32);
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                // RGB32 stores no alpha, so its cases stay opaque; the other formats get the full
                // range, including fully transparent pixels.
                const int a = c.format == QImage::Format_RGB32 ? 255 : int(random.bounded(256));
                // Half smooth, half noise, so both compressible and incompressible rows occur.
                const QRgb rgb = y % 2 ? random.generate() : qRgb(x * 3, y * 5, x + y);
                // The smooth rows exceed 255 in the wider images, and qRgb keeps just the low
                // byte: x = 332 gives 996, stored as 228.
                image.setPixel(x, y, qRgba(qRed(rgb), qGreen(rgb), qBlue(rgb), a));
            }
        // Converting before encoding matters for the premultiplied case: that step rounds colours
        // under low alpha, so the round trip is measured against the converted image and not the
        // straight values.
        image = image.convertToFormat(c.format);
        const auto bytes = AnnotationExporter::png(image);
        ASSERT_TRUE(bytes) << c.size.width() << "x" << c.size.height();
        // This is the eight-byte PNG signature. It holds no zero byte, so the literal is compared
        // in full.
        EXPECT_TRUE(bytes->startsWith("\x89PNG\r\n\x1a\n"));
        QImage back;
        ASSERT_TRUE(back.loadFromData(*bytes, "PNG")) << c.size.width() << "x" << c.size.height();
        // An opaque format must be written without an alpha channel, not with one filled with 255.
        EXPECT_EQ(back.hasAlphaChannel(), c.format != QImage::Format_RGB32);
        EXPECT_TRUE(samePixels(back, image))
            << c.size.width() << "x" << c.size.height() << " format " << c.format;
    }
}

TEST(AnnotationExporter, PngKeepsTheColourSpace) {
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(qRgb(1, 2, 3));
    image.setColorSpace(QColorSpace(QColorSpace::SRgb));
    QImage back;
    ASSERT_TRUE(back.loadFromData(*AnnotationExporter::png(image), "PNG"));
    EXPECT_EQ(back.colorSpace(), QColorSpace(QColorSpace::SRgb));
    image.setColorSpace(QColorSpace(QColorSpace::DisplayP3));
    ASSERT_TRUE(back.loadFromData(*AnnotationExporter::png(image), "PNG"));
    // Only the primaries are compared here, while the sRGB case above compares the whole colour
    // space.
    EXPECT_EQ(back.colorSpace().primaries(), QColorSpace::Primaries::DciP3D65);
}

TEST(AnnotationExporter, FlattenedDocumentEncodesAsPng) {
    QImage image(300, 200, QImage::Format_RGB32);
    image.fill(qRgb(90, 100, 110));
    AnnotationDocument document;
    document.add(Annotation::make(Annotation::Arrow{}, {20, 20}, {250, 150}, Ink::palette[1], 6, 18));
    document.add(Annotation::make(Annotation::Mosaic{}, {100, 40}, {200, 120}, Ink::palette[1], 6, 18));
    // The arrow passes through the mosaic area, so the flattened image mixes anti-aliased edges
    // with averaged blocks before it is encoded.
    const auto flat = AnnotationExporter::render(document, image);
    ASSERT_TRUE(flat);
    QImage back;
    ASSERT_TRUE(back.loadFromData(*AnnotationExporter::png(*flat), "PNG"));
    EXPECT_TRUE(samePixels(back, *flat));
}
