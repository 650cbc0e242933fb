#include "OCR/RecognitionImage.h"

#include "OcrFixtures.h"

#include <QPainter>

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

TEST(RecognitionImage, EnglishLinesAreEnlargedInHalfSteps) {
    const struct {
        double page;
        double factor;
    } table[] = {
        {1.0, 1.0},  {0.6, 0.6}, // unscaled or reduced: as the page
        {1.33, 1.5}, {1.2, 1.0}, {1.75, 2.0}, {2.5, 2.5},
    };
    for (const auto& row : table)
        EXPECT_DOUBLE_EQ(englishLineScale(row.page), row.factor) << row.page;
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

namespace {

// A window of text drawn onto a desktop of another colour, with a one-pixel border.
void drawWindow(QImage& desktop, QPoint at, const OcrFixtures::Line& line, QColor ink, QColor paper) {
    const QImage window = OcrFixtures::render({line}, QSize(260, 56), 16, ink, paper);
    QPainter painter(&desktop);
    painter.drawImage(at, window);
    painter.setPen(QColor(0x88, 0x88, 0x88));
    painter.drawRect(QRect(at, window.size()).adjusted(-1, -1, 0, 0));
}

// The darkest and the median level of a rectangle of a gray image.
std::pair<int, int> darkestAndMedian(const QImage& gray, const QRect& rect) {
    std::vector<int> levels;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            levels.push_back(gray.constScanLine(y)[x]);
    std::sort(levels.begin(), levels.end());
    return {levels.front(), levels[levels.size() / 2]};
}

} // namespace

// Decided once for the whole picture, the light window below was inverted with its dark desktop
// and read as white on black.
TEST(RecognitionImage, EachWindowOfADesktopReadsDarkOnLight) {
    for (const QColor desktopColour : {QColor(0x1d, 0x35, 0x57), QColor(0xe9, 0xec, 0xef)}) {
        QImage desktop(640, 200, QImage::Format_RGB32);
        desktop.fill(desktopColour);
        drawWindow(desktop, QPoint(20, 20), {true, u"剪贴板历史"_qs}, Qt::black, Qt::white);
        drawWindow(desktop, QPoint(340, 20), {false, u"Dark window"_qs}, QColor(0xdd, 0xdd, 0xdd),
                   QColor(0x1e, 0x1e, 0x1e));
        const QImage source = prepare(desktop).source;
        for (const QRect& text : {QRect(30, 30, 200, 36), QRect(350, 30, 200, 36)}) {
            const auto [darkest, median] = darkestAndMedian(source, text);
            EXPECT_LT(darkest, 80) << desktopColour.name().toStdString() << " at " << text.x();
            EXPECT_GT(median, 230) << desktopColour.name().toStdString() << " at " << text.x();
        }
        // The desktop between them is paper too, and the borders are gone.
        EXPECT_GT(darkestAndMedian(source, QRect(0, 0, 640, 14)).first, 230);
        EXPECT_GT(darkestAndMedian(source, QRect(19, 19, 2, 60)).first, 230);
    }
}

TEST(RecognitionImage, PictureWithoutAFlatBackgroundHasNoPaper) {
    QImage noise(64, 64, QImage::Format_Grayscale8);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            noise.scanLine(y)[x] = uchar((x * 37 + y * 91) % 256 / 8 * 8);
    EXPECT_TRUE(inkOnPaper(noise).isNull());
}

TEST(RecognitionImage, RulesFramesAndArrowsAreErasedAndTextKept) {
    QImage paper = OcrFixtures::render({{true, u"剪贴板历史"_qs}}, QSize(400, 200), 16)
                       .convertToFormat(QImage::Format_Grayscale8);
    const QImage text = paper.copy(0, 0, 400, 56);
    {
        QPainter painter(&paper);
        painter.setPen(QPen(Qt::black, 2));
        painter.drawLine(0, 70, 399, 70);   // a rule
        painter.drawLine(395, 0, 395, 199); // a cut window border
        painter.setPen(QPen(QColor(0x60, 0x60, 0x60), 3));
        painter.drawRect(QRect(40, 90, 200, 90));             // an annotation's frame
        painter.drawLine(QPoint(260, 180), QPoint(360, 100)); // an arrow's shaft
    }
    eraseMarks(paper);
    EXPECT_EQ(darkestAndMedian(paper, QRect(0, 60, 400, 140)).first, 255);
    EXPECT_EQ(darkestAndMedian(paper, QRect(390, 0, 10, 200)).first, 255);
    EXPECT_EQ(paper.copy(0, 0, 390, 56), text.copy(0, 0, 390, 56));
}

TEST(RecognitionImage, PiecesOfALineAreJoinedAndLinesKeptApart) {
    const struct {
        const char* name;
        std::vector<QRect> pieces;
        std::vector<QRect> lines;
    } table[] = {
        {"letter-spaced word pieces",
         {{10, 10, 8, 16}, {30, 10, 8, 16}, {50, 14, 8, 12}},
         {{10, 10, 48, 16}}},
        {"a comma bridges the gap of a wide cell",
         {{10, 10, 40, 16}, {72, 22, 4, 6}, {100, 10, 40, 16}},
         {{10, 10, 130, 18}}},
        {"two lines stay two",
         {{10, 10, 100, 16}, {10, 30, 100, 16}},
         {{10, 10, 100, 16}, {10, 30, 100, 16}}},
        {"columns far apart stay apart",
         {{10, 10, 100, 16}, {300, 10, 100, 16}},
         {{10, 10, 100, 16}, {300, 10, 100, 16}}},
        {"a box of several lines joins none",
         {{10, 10, 20, 60}, {40, 10, 100, 16}},
         {{10, 10, 20, 60}, {40, 10, 100, 16}}},
        {"a piece that reaches two lines made so far joins them",
         {{10, 10, 30, 16}, {100, 10, 30, 16}, {50, 10, 40, 16}},
         {{10, 10, 120, 16}}},
    };
    for (const auto& row : table)
        EXPECT_EQ(joinedLines(row.pieces), row.lines) << row.name;
}

// A column of letter-spaced text that the layout analysis took as one tall word is cut into its
// lines, and letters it passed over are taken in.
TEST(RecognitionImage, TextLinesCutTallPiecesAndTakeInWhatTheLayoutMissed) {
    QImage paper(300, 100, QImage::Format_Grayscale8);
    paper.fill(255);
    QPainter painter(&paper);
    for (const int top : {10, 40, 70})
        for (int x = 10; x < 290; x += 20)
            painter.fillRect(QRect(x, top, 8, 16), Qt::black);
    painter.end();
    const std::vector<QRect> lines = textLines(paper, {QRect(10, 10, 8, 76), QRect(90, 10, 100, 16),
                                                       QRect(90, 40, 100, 16), QRect(90, 70, 100, 16)});
    EXPECT_EQ(lines, (std::vector<QRect>{{10, 10, 268, 16}, {10, 40, 268, 16}, {10, 70, 268, 16}}));
}

namespace {

// A title bar's three buttons: frames of 12 px holding a bar, a square and a cross, and the
// window's border beside them.
QImage titleBarButtons() {
    QImage paper(80, 30, QImage::Format_Grayscale8);
    paper.fill(255);
    QPainter painter(&paper);
    painter.setPen(QColor(0xb0, 0xb0, 0xb0));
    for (const int left : {10, 26, 42})
        painter.drawRect(left, 9, 11, 11);
    painter.fillRect(QRect(13, 16, 6, 2), Qt::black);
    painter.drawRect(29, 12, 5, 5);
    painter.drawLine(45, 12, 50, 17);
    painter.drawLine(45, 17, 50, 12);
    painter.drawLine(57, 0, 57, 29);
    return paper;
}

} // namespace

TEST(RecognitionImage, TitleBarButtonsAreToldFromText) {
    const QImage buttons = titleBarButtons();
    EXPECT_TRUE(looksLikeButtons(buttons, QRect(10, 9, 48, 12)));
    // The layout's box may cut their bottom off.
    EXPECT_TRUE(looksLikeButtons(buttons, QRect(10, 9, 48, 8)));
    // A frame without its neighbours is one button still; an empty line is none.
    EXPECT_TRUE(looksLikeButtons(buttons, QRect(42, 9, 12, 12)));
    EXPECT_FALSE(looksLikeButtons(buttons, QRect(0, 0, 8, 8)));

    const std::vector<OcrFixtures::Line> rows =
        OcrFixtures::lines(QStringLiteral(LARKSPAN_SOURCE_DIR "/tests/data"));
    ASSERT_FALSE(rows.empty());
    for (const int px : {12, 14, 16, 20}) {
        for (const OcrFixtures::Line& row : rows) {
            const QImage source =
                prepare(OcrFixtures::render({row}, QSize(px * 2 + px * 30, px * 4), px)).source;
            EXPECT_FALSE(looksLikeButtons(source, inkBox(source))) << px << " px: " << row.text.toStdString();
        }
    }
}

namespace {

// Ink pixels (darker than below) of a gray image in rect.
int inkIn(const QImage& gray, const QRect& rect, int below = 128) {
    int ink = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            ink += gray.constScanLine(y)[x] < below ? 1 : 0;
    return ink;
}

// Rows of cells in a grid of one-pixel black rules, rowHeight apart, cells cellWidth wide.
QImage ruledTable(const QStringList& rows, int rowHeight, int cellWidth, int px) {
    const int columns = int(rows.front().split(u'|').size());
    QImage image(columns * cellWidth + 41, int(rows.size()) * rowHeight + 41, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setPen(Qt::black);
    for (int r = 0; r <= rows.size(); ++r)
        painter.drawLine(20, 20 + r * rowHeight, 20 + columns * cellWidth, 20 + r * rowHeight);
    for (int c = 0; c <= columns; ++c)
        painter.drawLine(20 + c * cellWidth, 20, 20 + c * cellWidth, 20 + int(rows.size()) * rowHeight);
    painter.setRenderHint(QPainter::TextAntialiasing);
    for (int r = 0; r < rows.size(); ++r) {
        const QStringList cells = rows[r].split(u'|');
        for (int c = 0; c < cells.size(); ++c) {
            painter.setFont(OcrFixtures::fontFor(true, px));
            painter.drawText(QRect(28 + c * cellWidth, 20 + r * rowHeight, cellWidth - 8, rowHeight),
                             Qt::AlignVCenter | Qt::AlignLeft, cells[c]);
        }
    }
    return image;
}

} // namespace

// Erased rows first, the columns of a grid were left in pieces a row high: they inked every row,
// the line height came out as the row pitch and the page was shrunk.
TEST(RecognitionImage, GridRulesNeitherMakeTheLinesTallerNorStay) {
    const QStringList rows = {u"姓名|科目|分数"_qs, u"张伟|数学|92"_qs, u"李娜|English|85"_qs,
                              u"王芳|物理|77"_qs};
    for (const int rowHeight : {24, 30, 45}) {
        const QImage table = ruledTable(rows, rowHeight, 120, 16);
        const Prepared prepared = prepare(table);
        EXPECT_GE(prepared.lineHeight, 12) << rowHeight;
        EXPECT_LE(prepared.lineHeight, 22) << rowHeight;
        // Every rule is gone, the text stays.
        for (int r = 0; r <= rows.size(); ++r)
            EXPECT_EQ(inkIn(prepared.source, QRect(20, 20 + r * rowHeight, 361, 1)), 0) << rowHeight;
        EXPECT_EQ(inkIn(prepared.source, QRect(140, 20, 1, rowHeight * 4)), 0) << rowHeight;
        const QImage plainText = inkOnPaper(table);
        const QRect firstCell(28, 22, 80, rowHeight - 4);
        EXPECT_GE(inkIn(prepared.source, firstCell) * 100, inkIn(plainText, firstCell) * 95) << rowHeight;
    }
}

// The 40 px rule erased strokes of large characters: a 64 px heading kept 39 % of its ink.
TEST(RecognitionImage, StrokesOfLargeHeadingsAreNoRules) {
    for (const int heading : {36, 44, 52, 64}) {
        QImage image(900, heading + 160, QImage::Format_RGB32);
        image.fill(Qt::white);
        {
            QPainter painter(&image);
            painter.setRenderHint(QPainter::TextAntialiasing);
            painter.setPen(Qt::black);
            QFont font = OcrFixtures::fontFor(true, heading);
            font.setBold(true);
            painter.setFont(font);
            painter.drawText(QPoint(20, heading + 10), u"年度报告工作总结"_qs);
            // The body text sets the line height: 16 px.
            painter.setFont(OcrFixtures::fontFor(true, 16));
            for (int line = 0; line < 3; ++line)
                painter.drawText(QPoint(20, heading + 60 + 30 * line), u"第一季度收入增长"_qs);
        }
        const QImage paper = inkOnPaper(image);
        QImage erased = paper;
        eraseMarks(erased);
        const QRect headingBox(0, 0, 900, heading + 30);
        EXPECT_GE(inkIn(erased, headingBox) * 100, inkIn(paper, headingBox) * 97) << heading << " px";
    }
}

// A badge or rectangle drawn in colour so close to a date that it touches its digits was erased
// with them as one hollow mark: "2024-04-09" read "2024-09".
TEST(RecognitionImage, ColouredMarkTouchingTextLosesOnlyItsColour) {
    const QColor red(242, 54, 48);
    QImage image(320, 90, QImage::Format_RGB32);
    image.fill(Qt::white);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::TextAntialiasing);
        painter.setPen(Qt::black);
        painter.setFont(OcrFixtures::fontFor(false, 16));
        painter.drawText(QPoint(40, 40), u"2024-04-09"_qs);
    }
    const QImage text = inkOnPaper(image);
    const QRect digits(36, 24, 110, 22);
    const int ink = inkIn(text, digits);
    ASSERT_GT(ink, 100);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(red, 3));
        painter.drawRect(QRect(37, 27, 96, 16)); // through the tops and bottoms of the digits
        painter.setPen(Qt::NoPen);
        painter.setBrush(red);
        painter.drawEllipse(QPointF(90, 56), 13, 13); // a badge touching them from below
    }
    const Prepared prepared = prepare(image);
    // Not a pixel of red is left, and most of the digits are.
    EXPECT_EQ(inkIn(prepared.source, QRect(70, 50, 40, 20)), 0);
    EXPECT_EQ(inkIn(prepared.source, QRect(30, 20, 6, 30)), 0);
    EXPECT_GE(inkIn(prepared.source, digits) * 100, ink * 80);
}

// Gray conversion alone put the editor's red notes on their dark backing 6 levels apart.
TEST(RecognitionImage, RedNoteOnItsDarkBackingIsInk) {
    QImage image(300, 60, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.fillRect(QRect(10, 10, 200, 40), QColor::fromRgbF(0, 0, 0, 0.55f));
    painter.setPen(QColor(242, 54, 48));
    painter.setFont(OcrFixtures::fontFor(true, 18));
    painter.drawText(QPoint(20, 38), u"请补充联系人"_qs);
    painter.end();
    const QImage paper = inkOnPaper(image);
    EXPECT_GT(inkIn(paper, QRect(14, 14, 190, 32), 200), 150);
    // The backing itself is paper.
    EXPECT_EQ(inkIn(paper, QRect(150, 14, 50, 32), 200), 0);
}

TEST(RecognitionImage, TextTwoPixelsFromAFieldsBorderKeepsItsFirstLetter) {
    QImage image(300, 60, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setPen(Qt::black);
    painter.drawRect(QRect(20, 12, 220, 30));
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(OcrFixtures::fontFor(false, 15));
    painter.drawText(QPoint(22, 33), u"zhang.wei@example.com"_qs);
    painter.end();
    const QImage paper = inkOnPaper(image);
    QImage erased = paper;
    eraseMarks(erased);
    // The frame is gone, the "z" stays.
    EXPECT_EQ(inkIn(erased, QRect(20, 12, 221, 1)), 0);
    EXPECT_EQ(inkIn(erased, QRect(240, 12, 1, 31)), 0);
    const QRect z(21, 18, 8, 18);
    EXPECT_GE(inkIn(erased, z) * 100, inkIn(paper, z) * 90);
}

TEST(RecognitionImage, CellsOfARowJoinOnOneSurfaceAndWindowsStayApart) {
    QImage oneSurface(600, 40, QImage::Format_Grayscale8);
    oneSurface.fill(255);
    QImage twoWindows = oneSurface;
    // A desktop between two windows.
    for (int y = 0; y < 40; ++y)
        std::fill(twoWindows.scanLine(y) + 250, twoWindows.scanLine(y) + 300, uchar(0x35));
    QImage spreadsheet = oneSurface;
    // A header column a little darker, as a spreadsheet's row numbers stand.
    for (int y = 0; y < 40; ++y)
        std::fill(spreadsheet.scanLine(y), spreadsheet.scanLine(y) + 60, uchar(0xee));
    const std::vector<QRect> cells = {{10, 10, 30, 16}, {200, 10, 40, 16}, {400, 12, 60, 14}};
    const QImage paper = oneSurface;
    EXPECT_EQ(textLines(paper, cells, oneSurface), (std::vector<QRect>{{10, 10, 450, 16}}));
    EXPECT_EQ(textLines(paper, cells, spreadsheet), (std::vector<QRect>{{10, 10, 450, 16}}));
    EXPECT_EQ(textLines(paper, cells, twoWindows),
              (std::vector<QRect>{{10, 10, 230, 16}, {400, 12, 60, 14}}));
    // Without a background nothing far apart joins.
    EXPECT_EQ(textLines(paper, cells).size(), 3u);
}

TEST(RecognitionImage, LinesComeInReadingOrder) {
    const struct {
        const char* name;
        std::vector<QRect> lines;
        std::vector<QRect> ordered;
    } table[] = {
        {"a line the layout passed over goes where it stands",
         {{10, 40, 200, 16}, {10, 60, 200, 16}, {10, 20, 200, 16}},
         {{10, 20, 200, 16}, {10, 40, 200, 16}, {10, 60, 200, 16}}},
        {"two windows side by side: each read down in turn",
         {{500, 20, 200, 16}, {10, 20, 200, 16}, {500, 40, 200, 16}, {10, 40, 200, 16}},
         {{10, 20, 200, 16}, {10, 40, 200, 16}, {500, 20, 200, 16}, {500, 40, 200, 16}}},
        {"a window further down comes after one beside that begins higher",
         {{10, 20, 200, 16}, {10, 40, 200, 16}, {100, 300, 200, 16}, {500, 60, 200, 16}},
         {{10, 20, 200, 16}, {10, 40, 200, 16}, {500, 60, 200, 16}, {100, 300, 200, 16}}},
    };
    for (const auto& row : table)
        EXPECT_EQ(inReadingOrder(row.lines), row.ordered) << row.name;
}

// The framed characters of a word were taken for a title bar's buttons when read unsure.
TEST(RecognitionImage, FramedCharactersOfWordsAreNoButtons) {
    for (const int px : {12, 13, 14, 16, 18}) {
        for (const QString& word : {u"回国"_qs, u"田园"_qs, u"国图"_qs, u"回国 田园 国图"_qs}) {
            const QImage source =
                prepare(OcrFixtures::render({{true, word}}, QSize(px * 20, px * 4), px)).source;
            EXPECT_FALSE(looksLikeButtons(source, inkBox(source))) << px << " px: " << word.toStdString();
        }
    }
}

TEST(RecognitionImage, ALineIsReadCellByCellWhereItsGapsAreWide) {
    QImage paper(400, 30, QImage::Format_Grayscale8);
    paper.fill(255);
    QPainter painter(&paper);
    // Ink from 10 to 59, 100 to 139 (41 px after: a cell), 150 to 199 (10 px after: a word gap).
    for (const auto& [from, to] : {std::pair{10, 59}, std::pair{100, 139}, std::pair{150, 199}})
        painter.fillRect(QRect(QPoint(from, 8), QPoint(to, 20)), Qt::black);
    painter.end();
    EXPECT_EQ(cellsOf(paper, QRect(5, 8, 200, 13)),
              (std::vector<QRect>{QRect(5, 8, 55, 13), QRect(100, 8, 105, 13)}));
    // Gaps of less than two line heights keep a line whole.
    EXPECT_EQ(cellsOf(paper, QRect(95, 8, 110, 13)), (std::vector<QRect>{QRect(95, 8, 110, 13)}));
}
