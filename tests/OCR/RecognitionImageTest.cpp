#include "OCR/RecognitionImage.h"

#include "OcrFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace RecognitionImage;

namespace {

struct Joined {
    QString in;
    QString out;
};

void expectJoined(const std::vector<Joined>& table) {
    for (const Joined& row : table)
        EXPECT_EQ(joinCJK(row.in), row.out) << row.in.toStdString();
}

} // namespace

TEST(RecognitionImage, FixturesAreDrawnInThePinnedFonts) {
    EXPECT_EQ(OcrFixtures::missingFonts(), QStringList{});
}

TEST(RecognitionImage, SpacesGoOnlyBetweenTwoCJKCharacters) {
    expectJoined({
        {u"世 界 你 好"_qs, u"世界你好"_qs},
        {u"  Hello World \n"_qs, u"Hello World"_qs},
        {u"你好 World 世界"_qs, u"你好 World 世界"_qs},
        {u"价格 ： 100 元"_qs, u"价格： 100 元"_qs},
        {u"第 1 章"_qs, u"第 1 章"_qs},
        {u"𠀀 𠀁"_qs, u"𠀀𠀁"_qs}, // outside the basic plane
        {u"한국 어"_qs, u"한국 어"_qs},
    });
}

TEST(RecognitionImage, PunctuationBetweenTwoCJKCharactersIsFullWidth) {
    expectJoined({
        {u"终端输出 : 编译成功"_qs, u"终端输出：编译成功"_qs},
        {u"你好,世界"_qs, u"你好，世界"_qs},
        {u"第一 ; 第二"_qs, u"第一；第二"_qs},
        {u"真的?是的!好"_qs, u"真的？是的！好"_qs},
        {u"你好 (世界) 再见"_qs, u"你好（世界）再见"_qs},
        {u"Hello, World: yes; no? (maybe)!"_qs, u"Hello, World: yes; no? (maybe)!"_qs},
        {u"价格: 100 元"_qs, u"价格: 100 元"_qs},       // a digit on one side
        {u"你好, World"_qs, u"你好, World"_qs},         // Latin on one side
        {u"结果:"_qs, u"结果:"_qs},                     // nothing after it
        {u": 开始"_qs, u": 开始"_qs},                   // nothing before it
        {u"时间 12:30 到了"_qs, u"时间 12:30 到了"_qs}, // between digits
        {u"价格 ： 100 元"_qs, u"价格： 100 元"_qs},    // already full-width
    });
}

TEST(RecognitionImage, RunsOfMarksBetweenCJKAndSentenceEndsWidenToo) {
    expectJoined({
        {u"注意 (重要) : 请先保存，然后退出!"_qs, u"注意（重要）：请先保存，然后退出！"_qs},
        {u"真的吗?"_qs, u"真的吗？"_qs},
        {u"好了 !"_qs, u"好了！"_qs},
        {u"版本 (2.0) 发布"_qs, u"版本 (2.0) 发布"_qs}, // a digit inside the brackets
        {u"结果: :"_qs, u"结果: :"_qs},                 // colons lead on to the next line
        {u"Done!"_qs, u"Done!"_qs},
        {u"完成 ) ok"_qs, u"完成 ) ok"_qs}, // Latin after the run
    });
}

TEST(RecognitionImage, ChineseLinesAreEnlargedToAboutThirtyPixels) {
    const struct {
        int lineHeight;
        double factor;
    } table[] = {
        {0, 1.0},            // no height: leave it
        {15, 2.0},           // 14-16 px screen text to about three times its size
        {10, 3.0}, {5, 4.0}, // capped
        {30, 1.0},           // large enough already
        {60, 1.0},           // never shrunk
    };
    for (const auto& row : table)
        EXPECT_NEAR(chineseLineScale(row.lineHeight), row.factor, 1e-9) << row.lineHeight;
}

TEST(RecognitionImage, LineImageIsCutWithAMarginScaledAndPadded) {
    QImage source(200, 100, QImage::Format_Grayscale8);
    source.fill(255);
    const QImage line = lineImage(source, QRect(10, 40, 80, 16), 2.0);
    // A margin of a quarter of the height (4 px) on every side, doubled, and the padding.
    const Prepared reference = prepare(source);
    EXPECT_EQ(line.size(), QSize((80 + 8) * 2 + 2 * reference.padding, (16 + 8) * 2 + 2 * reference.padding));
    EXPECT_EQ(line.format(), QImage::Format_Grayscale8);

    // Clipped at the image's edge, and nothing for a line outside it.
    EXPECT_EQ(lineImage(source, QRect(0, 0, 40, 8), 1.0).size(),
              QSize(40 + 2 + 2 * reference.padding, 8 + 2 + 2 * reference.padding));
    EXPECT_TRUE(lineImage(source, QRect(300, 300, 40, 10), 1.0).isNull());
}

TEST(RecognitionImage, PreparedImageKeepsTheUnscaledSource) {
    const QImage small = OcrFixtures::render({{true, u"世界你好"_qs}}, QSize(300, 60), 10,
                                             QColor(220, 220, 220), QColor(30, 30, 30));
    const Prepared prepared = prepare(small);
    EXPECT_GT(prepared.scale, 1.3);
    EXPECT_EQ(prepared.source.size(), QSize(300, 60));
    EXPECT_EQ(prepared.source.format(), QImage::Format_Grayscale8);
    // Dark themes are inverted in the source as well: dark text on light.
    EXPECT_GT(qGray(prepared.source.pixel(2, 2)), 200);
}

TEST(RecognitionImage, ScaleBringsLinesIntoTheReadableRange) {
    const struct {
        int lineHeight;
        QSize size;
        double factor;
    } table[] = {
        {0, {600, 200}, 1.0},  // no text found: leave it
        {17, {600, 200}, 1.0}, // ordinary screen text is read as it is
        {16, {600, 200}, 1.0}, // the readable range, both ends
        {26, {600, 200}, 1.0},
        {14, {600, 200}, 20.0 / 14},                           // small text to a 20 px line
        {32, {600, 200}, 20.0 / 32},                           // large text too
        {5, {600, 200}, 4.0},                                  // capped
        {112, {600, 200}, 0.5},                                // large headings shrink, at most by half
        {10, {3840, 2160}, std::sqrt(24e6 / (3840.0 * 2160))}, // bounded size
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
    const QImage small = OcrFixtures::render({{true, u"世界你好"_qs}}, QSize(300, 60), 10);
    const Prepared prepared = prepare(small);
    EXPECT_GT(prepared.scale, 1.3);
    EXPECT_EQ(prepared.gray.width(), int(std::lround(300 * prepared.scale)) + 2 * prepared.padding);
}

namespace {

// The rectangle around the ink of a dark-on-light gray image, as the engine's line box would be.
QRect inkBox(const QImage& gray) {
    QRect box;
    for (int y = 0; y < gray.height(); ++y) {
        const uchar* row = gray.constScanLine(y);
        for (int x = 0; x < gray.width(); ++x)
            if (row[x] < 128)
                box |= QRect(x, y, 1, 1);
    }
    return box;
}

bool holdsCJK(const QString& text) {
    const QList<uint> points = text.toUcs4();
    return std::any_of(points.begin(), points.end(), [](uint c) { return isCJK(c); });
}

} // namespace

// Latin taken for CJK costs a second, Chinese reading of the line, so Latin must never look CJK.
// CJK taken for Latin costs only a short English reading: below 15 px, where strokes run
// together, that is allowed, and above it for a few short lines.
TEST(RecognitionImage, ShapeOfTheInkTellsCJKLinesFromLatinOnes) {
    const std::vector<OcrFixtures::Line> rows =
        OcrFixtures::lines(QStringLiteral(LARKSPAN_SOURCE_DIR "/tests/data"));
    ASSERT_FALSE(rows.empty());
    int cjkLines = 0;
    int cjkSeen = 0;
    for (const int px : {10, 12, 13, 14, 15, 16, 18, 20, 24, 32}) {
        for (const bool dark : {false, true}) {
            for (const OcrFixtures::Line& row : rows) {
                const QImage image = OcrFixtures::render({row}, QSize(px * 2 + px * 30, px * 4), px,
                                                         dark ? QColor(0xdd, 0xdd, 0xdd) : QColor(Qt::black),
                                                         dark ? QColor(0x1e, 0x1e, 0x1e) : QColor(Qt::white));
                const QImage source = prepare(image).source;
                const bool looks = looksCJK(source, inkBox(source));
                if (!holdsCJK(row.text)) {
                    EXPECT_FALSE(looks) << px << " px" << (dark ? " dark: " : ": ") << row.text.toStdString();
                } else if (px >= 15) {
                    ++cjkLines;
                    cjkSeen += looks ? 1 : 0;
                }
            }
        }
    }
    EXPECT_GE(cjkSeen * 10, cjkLines * 9) << cjkSeen << " of " << cjkLines;
}

TEST(RecognitionImage, BlankOrFaintLinesDoNotLookCJK) {
    QImage blank(200, 40, QImage::Format_Grayscale8);
    blank.fill(240);
    EXPECT_FALSE(looksCJK(blank, blank.rect()));
    // Too faint to tell ink from paper.
    const QImage faint = prepare(OcrFixtures::render({{true, u"世界你好"_qs}}, QSize(200, 40), 16,
                                                     QColor(0xe0, 0xe0, 0xe0), Qt::white))
                             .source;
    EXPECT_FALSE(looksCJK(faint, faint.rect()));
    // Outside the image, or too small to hold a glyph.
    EXPECT_FALSE(looksCJK(blank, QRect(300, 300, 40, 10)));
    EXPECT_FALSE(looksCJK(blank, QRect(0, 0, 3, 3)));
}
