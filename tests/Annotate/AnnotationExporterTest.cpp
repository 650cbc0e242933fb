#include "Annotate/AnnotationExporter.h"

#include <QBuffer>
#include <QColorSpace>
#include <QImageReader>

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Pixels only; the exporter's result also carries the sRGB colour space.
bool samePixels(const QImage& a, const QImage& b) {
    const QImage x = a.convertToFormat(QImage::Format_ARGB32), y = b.convertToFormat(QImage::Format_ARGB32);
    if (x.size() != y.size())
        return false;
    for (int row = 0; row < x.height(); ++row)
        if (std::memcmp(x.constScanLine(row), y.constScanLine(row), std::size_t(x.width()) * 4) != 0)
            return false;
    return true;
}

} // namespace

TEST(AnnotationExporter, EmptyImageGivesNothing) {
    AnnotationDocument document;
    EXPECT_FALSE(AnnotationExporter::render(document, QImage()));
    EXPECT_FALSE(AnnotationExporter::render(document, QImage(0, 10, QImage::Format_RGB32)));
    EXPECT_FALSE(AnnotationExporter::png(QImage()));
}

TEST(AnnotationExporter, NoAnnotationsGivesACopyInSrgb) {
    QImage image(30, 20, QImage::Format_ARGB32);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 30; ++x)
            image.setPixel(x, y, qRgba(x * 8, y * 12, 100, 255));
    AnnotationDocument document;
    const auto out = AnnotationExporter::render(document, image);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->size(), image.size());
    EXPECT_EQ(out->colorSpace(), QColorSpace(QColorSpace::SRgb));
    EXPECT_TRUE(samePixels(*out, image));
}

TEST(AnnotationExporter, OtherColourSpacesAreConvertedToSrgb) {
    QImage image(4, 4, QImage::Format_RGB32);
    image.fill(qRgb(200, 40, 40));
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
    EXPECT_FALSE(samePixels(*AnnotationExporter::render(document, image), image));
    document.undo();
    EXPECT_TRUE(samePixels(*AnnotationExporter::render(document, image), image));
}

TEST(AnnotationExporter, PngRoundTrips) {
    QImage image(25, 13, QImage::Format_ARGB32);
    for (int y = 0; y < 13; ++y)
        for (int x = 0; x < 25; ++x)
            image.setPixel(x, y, qRgba(x * 10, y * 19, 7, 255));
    const auto bytes = AnnotationExporter::png(image);
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(bytes->startsWith("\x89PNG\r\n\x1a\n"));
    QImage back;
    ASSERT_TRUE(back.loadFromData(*bytes, "PNG"));
    EXPECT_EQ(back.convertToFormat(QImage::Format_ARGB32), image);
}
