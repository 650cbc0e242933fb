#include "OCR/RecognitionImage.h"

#include "OcrFixtures.h"

#include <gtest/gtest.h>

using namespace RecognitionImage;

TEST(RecognitionImage, SpacesGoOnlyBetweenTwoCJKCharacters) {
    const struct {
        QString in;
        QString out;
    } table[] = {
        {u"世 界 你 好"_qs, u"世界你好"_qs},
        {u"  Hello World \n"_qs, u"Hello World"_qs},
        {u"你好 World 世界"_qs, u"你好 World 世界"_qs},
        {u"价格 ： 100 元"_qs, u"价格： 100 元"_qs},
        {u"第 1 章"_qs, u"第 1 章"_qs},
        {u"𠀀 𠀁"_qs, u"𠀀𠀁"_qs}, // outside the basic plane
        {u"한국 어"_qs, u"한국 어"_qs},
    };
    for (const auto& row : table)
        EXPECT_EQ(joinCJK(row.in), row.out) << row.in.toStdString();
}

TEST(RecognitionImage, ScaleBringsLinesIntoTheReadableRange) {
    const struct {
        int lineHeight;
        QSize size;
        double factor;
    } table[] = {
        {0, {600, 200}, 1.0},  // no text found: leave it
        {14, {600, 200}, 2.0}, // ordinary screen text
        {25, {600, 200}, 1.0}, // already readable
        {35, {600, 200}, 1.0},
        {5, {600, 200}, 4.0},                                  // capped
        {112, {600, 200}, 0.5},                                // large headings shrink, at most by half
        {14, {3840, 2160}, std::sqrt(24e6 / (3840.0 * 2160))}, // bounded size
    };
    for (const auto& row : table)
        EXPECT_NEAR(scaleFor(row.lineHeight, row.size), row.factor, 1e-9) << row.lineHeight;
}

TEST(RecognitionImage, LineHeightOfRenderedText) {
    const QImage gray =
        OcrFixtures::render({{true, u"世界你好"_qs}, {false, u"Hello"_qs}, {true, u"文字识别"_qs}},
                            QSize(400, 200), 16)
            .convertToFormat(QImage::Format_Grayscale8);
    const int height = typicalLineHeight(gray);
    EXPECT_GE(height, 12);
    EXPECT_LE(height, 20);
}

TEST(RecognitionImage, DarkThemeIsInvertedAndAlphaFlattenedOntoWhite) {
    const QImage dark = OcrFixtures::render({{false, u"Dark"_qs}}, QSize(200, 60), 20, QColor(220, 220, 220),
                                            QColor(30, 30, 30));
    const Prepared fromDark = prepare(dark);
    EXPECT_GT(qGray(fromDark.gray.pixel(2, 2)), 200);

    QImage clear(200, 60, QImage::Format_ARGB32);
    clear.fill(QColor(0, 0, 0, 0));
    const Prepared fromClear = prepare(clear);
    EXPECT_EQ(fromClear.gray.format(), QImage::Format_Grayscale8);
    EXPECT_EQ(qGray(fromClear.gray.pixel(100, 30)), 255);
    EXPECT_EQ(fromClear.scale, 1.0);
    EXPECT_EQ(fromClear.gray.width(), 200 + 2 * fromClear.padding);
}

TEST(RecognitionImage, SmallScreenTextIsEnlarged) {
    const QImage small = OcrFixtures::render({{true, u"世界你好"_qs}}, QSize(300, 60), 13);
    const Prepared prepared = prepare(small);
    EXPECT_GT(prepared.scale, 1.5);
    EXPECT_EQ(prepared.gray.width(), int(std::lround(300 * prepared.scale)) + 2 * prepared.padding);
}
