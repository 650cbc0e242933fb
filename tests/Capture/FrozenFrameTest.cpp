/*
 * Checks how a frozen screen image is addressed in global coordinates, and how colours are read
 * from an image and written as text. The rectangle, crop and point cases share one frame, 200 ×
 * 100 points at (1920, 0) with a 400 × 200 image, so a global position becomes a pixel by
 * subtracting the origin and doubling. Each image pixel encodes its own column and row as a
 * colour, so a mapping that is off by one shows as a wrong colour. The text and PixelColor tests
 * need no frame.
 */
#include "Capture/FrozenFrame.h"

#include <QColorSpace>
#include <QPainter>

#include <gtest/gtest.h>

namespace {

// A frame whose every image pixel holds its own coordinates: red = column, green = row.
FrozenFrame coordinateFrame(QRectF frame, QSize pixels) {
    QImage image(pixels, QImage::Format_RGB32);
    // A channel holds 0 to 255, so columns repeat every 256: column 399 is stored as red 143 and
    // cannot be told from column 143 by colour.
    for (int y = 0; y < pixels.height(); ++y)
        for (int x = 0; x < pixels.width(); ++x)
            image.setPixel(x, y, qRgb(x % 256, y % 256, 7));
    return FrozenFrame(nullptr, frame, image);
}

// Second screen to the right of a 1920-wide one, at twice the pixel density.
const QRectF kRetina(1920, 0, 200, 100);

} // namespace

// The expected rectangle may lie partly outside the image, because pixelRect() only converts and
// leaves clipping to crop().
struct PixelRectCase {
    const char* name;
    QRectF global;
    QRect pixels;
};

class PixelRectTest : public ::testing::TestWithParam<PixelRectCase> {};

TEST_P(PixelRectTest, MapsGlobalRectangleToImagePixels) {
    const FrozenFrame frame = coordinateFrame(kRetina, {400, 200});
    EXPECT_EQ(frame.pixelRect(GetParam().global), GetParam().pixels);
}

// In the half-point case the offset (0.25, 10.25) doubles to (0.5, 20.5) and the origin goes down
// to (0, 20), while the size 1.5 × 2.5 comes out as 2 × 3. A size of 0.2 pixels is raised to 1, so
// a rectangle never becomes empty.
INSTANTIATE_TEST_SUITE_P(
    Rectangles, PixelRectTest,
    ::testing::Values(
        // The top 30 points, 10 in from the left edge, on a 2x screen.
        PixelRectCase{"TopStripOnDoubleScreen", {1920 + 10, 0, 20, 30}, {20, 0, 40, 60}},
        PixelRectCase{"HalfPointsRoundAwayFromZero", {1920 + 0.25, 10.25, 0.75, 1.25}, {0, 20, 2, 3}},
        PixelRectCase{"NeverNarrowerThanOnePixel", {1920 + 5, 5, 0.1, 0.1}, {10, 10, 1, 1}},
        PixelRectCase{"NotClippedToTheImage", {1920 - 10, 90, 40, 40}, {-20, 180, 80, 80}}),
    [](const auto& info) { return info.param.name; });

struct CropCase {
    const char* name;
    QRectF global;
    std::optional<QRect> pixels; // of the 2x image; none: no image
};

class CropTest : public ::testing::TestWithParam<CropCase> {};

// Covers clipping and the refusal to crop: a case without expected pixels demands that crop()
// returns no image at all.
TEST_P(CropTest, CropsFrozenPixelsClippedToTheScreen) {
    const FrozenFrame frame = coordinateFrame(kRetina, {400, 200});
    const auto cropped = frame.crop(GetParam().global);
    ASSERT_EQ(cropped.has_value(), GetParam().pixels.has_value());
    // After the assertion both sides agree, so an empty result here is the expected one and there
    // is nothing to dereference below.
    if (!cropped)
        return;
    const QRect expected = *GetParam().pixels;
    EXPECT_EQ(cropped->size(), expected.size());
    // No resampling: the corners hold the frozen pixels of the expected rectangle.
    EXPECT_EQ(cropped->pixel(0, 0), frame.image.pixel(expected.topLeft()));
    // QRect::bottomRight() is the last pixel inside the rectangle, left + width - 1, which is why
    // it pairs with width() - 1 here.
    EXPECT_EQ(cropped->pixel(cropped->width() - 1, cropped->height() - 1), frame.image.pixel(expected.bottomRight()));
}

// A negative size is normalised: from 1960 going back 30 covers 1930 to 1960, the same pixels as
// the first case. Clipping 1900 to 1960 leaves 40 points, so 80 pixels. The smallest crop is
// measured in points after clipping: 1910 to 1920.5 leaves half a point and gives nothing, though
// that is a whole pixel, while one point gives 2 × 2 pixels.
INSTANTIATE_TEST_SUITE_P(
    Rectangles, CropTest,
    ::testing::Values(CropCase{"Inside", {1920 + 10, 20, 30, 40}, QRect(20, 40, 60, 80)},
                      CropCase{"DraggedBackwards", {1920 + 40, 60, -30, -40}, QRect(20, 40, 60, 80)},
                      CropCase{"ReachingBeyondTheScreenIsClipped", {1900, -10, 60, 30}, QRect(0, 0, 80, 40)},
                      CropCase{"WhollyOnAnotherScreen", {100, 10, 50, 50}, std::nullopt},
                      CropCase{"HalfAPointWideAfterClipping", {1920 - 10, 10, 10.5, 20}, std::nullopt},
                      CropCase{"ExactlyOnePointWide", {1920 + 199, 10, 1, 1}, QRect(398, 20, 2, 2)}),
    [](const auto& info) { return info.param.name; });

struct ColorAtCase {
    const char* name;
    QPointF global;
    std::optional<QPoint> pixel; // none: no colour
};

class ColorAtTest : public ::testing::TestWithParam<ColorAtCase> {};

// The expected colour is built straight from the case's coordinates, so a column above 255 must be
// written already reduced by 256, as the last point of the screen does.
TEST_P(ColorAtTest, SamplesThePixelUnderThePoint) {
    const FrozenFrame frame = coordinateFrame(kRetina, {400, 200});
    const auto color = frame.pixelColor(GetParam().global);
    ASSERT_EQ(color.has_value(), GetParam().pixel.has_value());
    if (color) {
        EXPECT_EQ(*color, (PixelColor{GetParam().pixel->x(), GetParam().pixel->y(), 7}));
    }
}

// The left and top edges belong to the screen, the right and bottom ones do not: 2120 is 1920 +
// 200 and gives no colour. Fractions are cut, not rounded: 199.9 points double to 399.8 and give
// column 399, and 20.4 points double to 40.8 and give row 40.
INSTANTIATE_TEST_SUITE_P(
    Points, ColorAtTest,
    ::testing::Values(ColorAtCase{"LeftEdgeIsColumnZero", {1920, 0}, QPoint(0, 0)},
                      ColorAtCase{"RightEdgeBelongsToTheNextScreen", {2120, 50}, std::nullopt},
                      ColorAtCase{"BottomEdgeBelongsToTheNextScreen", {2000, 100}, std::nullopt},
                      ColorAtCase{"LastPointOfTheScreen", {2119.9, 99.9}, QPoint(399 % 256, 199)},
                      ColorAtCase{"DevicePixelUnderAFractionalPoint", {1920 + 10.6, 20.4}, QPoint(21, 40)},
                      ColorAtCase{"LeftOfTheScreen", {1919.5, 10}, std::nullopt}),
    [](const auto& info) { return info.param.name; });

// A screen whose image is not a whole multiple of its frame (a scaled mode).
TEST(FrozenFrameTest, ScalesComeFromTheActualSizes) {
    // 1920 / 1280 and 1200 / 800 are both 1.5, so an assumed factor of 1 or 2 would fail.
    const FrozenFrame frame = coordinateFrame({0, 0, 1280, 800}, {1920, 1200});
    EXPECT_DOUBLE_EQ(frame.scaleX(), 1.5);
    EXPECT_EQ(frame.pixelRect({100, 100, 11, 11}), QRect(150, 150, 17, 17)); // 16.5 rounds up
}

struct ColorTextCase {
    PixelColor color;
    const char* hex;
    const char* rgb;
};

class ColorTextTest : public ::testing::TestWithParam<ColorTextCase> {};

TEST_P(ColorTextTest, HexAndRgbTexts) {
    const auto& c = GetParam();
    EXPECT_EQ(c.color.hexText(), QString::fromLatin1(c.hex));
    EXPECT_EQ(c.color.rgbText(), QString::fromLatin1(c.rgb));
    EXPECT_EQ(c.color.text(ColorFormat::hex), QString::fromLatin1(c.hex));
    EXPECT_EQ(c.color.text(ColorFormat::rgb), QString::fromLatin1(c.rgb));
}

// The value 10 shows that hex digits are upper case and padded to two places: 0A, not a.
INSTANTIATE_TEST_SUITE_P(Colors, ColorTextTest,
                         ::testing::Values(ColorTextCase{{255, 0, 128}, "#FF0080", "rgb(255, 0, 128)"},
                                           ColorTextCase{{0, 0, 0}, "#000000", "rgb(0, 0, 0)"},
                                           ColorTextCase{{10, 171, 255}, "#0AABFF", "rgb(10, 171, 255)"}));

TEST(PixelColorTest, ReadsTheFirstPixelInSrgb) {
    QImage image(2, 2, QImage::Format_ARGB32);
    image.fill(QColor(1, 2, 3));
    // Only this pixel differs from the fill, so reading any other one would give (1, 2, 3).
    image.setPixel(0, 0, qRgb(255, 0, 128));
    EXPECT_EQ(PixelColor::read(image), (PixelColor{255, 0, 128}));
    EXPECT_EQ(PixelColor::read(QImage()), std::nullopt);

    // Translucent pixels come out premultiplied, as drawn onto a cleared pixel.
    QImage translucent(1, 1, QImage::Format_ARGB32);
    // 200 × 128 / 255 is 100.4, and the other channels give 50.2 and 25.1, hence the expected 100,
    // 50, 25.
    translucent.setPixel(0, 0, qRgba(200, 100, 50, 128));
    EXPECT_EQ(PixelColor::read(translucent), (PixelColor{100, 50, 25}));

    // A wider-gamut image is converted to sRGB, as Qt's own colour transform does it.
    const QColor p3Colour(128, 64, 200);
    QImage p3(1, 1, QImage::Format_RGB32);
    p3.setPixel(0, 0, p3Colour.rgb());
    // Setting the colour space only labels the image. The stored numbers stay as they are, and the
    // conversion has to happen in read().
    p3.setColorSpace(QColorSpace(QColorSpace::DisplayP3));
    const QColor expected =
        QColorSpace(QColorSpace::DisplayP3).transformationToColorSpace(QColorSpace::SRgb).map(p3Colour);
    const auto converted = PixelColor::read(p3);
    ASSERT_TRUE(converted);
    EXPECT_NE(*converted, (PixelColor{128, 64, 200}));
    // One step of difference is allowed per channel, since the image conversion and the
    // single-colour one may round differently.
    EXPECT_NEAR(converted->red, expected.red(), 1);
    EXPECT_NEAR(converted->green, expected.green(), 1);
    EXPECT_NEAR(converted->blue, expected.blue(), 1);
}
