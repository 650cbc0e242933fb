/*
 * Checks how two readings of the same picture, one prepared and one plain, are merged into one
 * list of lines. Each case gives lines as a box, a text and a sureness figure. The merge is
 * compared by text and order alone, while the choice of areas to read again is compared by exact
 * rectangles. The cases are plain data and need no image, font or recogniser.
 */
#include "OCR/ReadingChoice.h"

#include <QStringList>

#include <gtest/gtest.h>

using ReadingChoice::Line;

namespace {

// Drops box and sureness, so a wrong box or figure on a merged line would not fail the table
// below.
QStringList texts(const std::vector<Line>& lines) {
    QStringList out;
    for (const Line& line : lines)
        out << line.text;
    return out;
}

} // namespace

TEST(ReadingChoice, TheSurerReadingOfEachRegionIsKept) {
    // The boxes are 16 high and start 30 apart, so they never overlap: a plain line can compete
    // only with the prepared line of the same region.
    const QRect first(10, 10, 300, 16), second(10, 40, 300, 16), third(10, 70, 300, 16);
    const struct {
        const char* name;
        // An empty text with a box stands for a line the preparation dropped. There a plain
        // reading at 60 stays out and one at 90 comes back.
        std::vector<Line> prepared;
        // A small lead is not enough: 92 against 90 keeps the prepared text, 92 against 60
        // replaces it. Order here is free, as the row of cells shows: given at x 10, 300, 100 and
        // 200, it comes back left to right.
        std::vector<Line> plain;
        QStringList kept;
    } table[] = {
        {"plain surer in one line, prepared in another",
         {{first, u"年度 报告"_qs, 60}, {second, u"Quarterly Summary"_qs, 95}},
         {{first, u"年度报告"_qs, 92}, {second, u"Quarter1y Summary"_qs, 80}},
         {u"年度报告"_qs, u"Quarterly Summary"_qs}},
        {"a tie keeps the prepared reading",
         {{first, u"终端输出：编译成功"_qs, 90}},
         {{first, u"终端输出: 编译成功"_qs, 92}},
         {u"终端输出：编译成功"_qs}},
        {"surer by reading less is no better",
         {{first, u"The quick brown fox jumps"_qs, 80}},
         {{first, u"jumps"_qs, 96}},
         {u"The quick brown fox jumps"_qs}},
        {"a line only the plain reading found goes in its place",
         {{first, u"one"_qs, 90}, {third, u"three"_qs, 90}},
         {{second, u"two words"_qs, 91}},
         {u"one"_qs, u"two words"_qs, u"three"_qs}},
        {"unsure or single letters found only plainly are marks",
         {{first, u"one"_qs, 90}},
         {{second, u"x"_qs, 96}, {third, u"回回四"_qs, 45}},
         {u"one"_qs}},
        {"a line the preparation dropped comes back only sure",
         {{first, QString(), 40}, {second, QString(), 40}},
         {{first, u"notes 回回四"_qs, 60}, {second, u"Title"_qs, 90}},
         {u"Title"_qs}},
        {"a prepared line that took in too much is replaced by the plain one within it",
         {{QRect(0, 0, 128, 44), u"当宇泛习快捷刍关于"_qs, 28}},
         {{QRect(12, 13, 108, 12), u"设置通用快捷键关于"_qs, 88}},
         {u"设置通用快捷键关于"_qs}},
        {"cells the plain reading has as lines of their own come back as the row",
         {{QRect(10, 10, 400, 16), u"李娜 Engl1sh 8S 2024-04-1O"_qs, 60}},
         {{QRect(10, 10, 40, 16), u"李娜"_qs, 95},
          {QRect(300, 11, 100, 15), u"2024-04-10"_qs, 94},
          {QRect(100, 10, 60, 16), u"English"_qs, 96},
          {QRect(200, 10, 20, 16), u"85"_qs, 93}},
         {u"李娜 English 85 2024-04-10"_qs}},
        {"strokes and bars read unsure are a mark, read sure they are text",
         {{first, u"一一一 -~ 一 ~ 一 ~二 _二二"_qs, 40}, {second, u"一二"_qs, 92}},
         {},
         {u"一二"_qs}},
        {"a plain line across two windows replaces neither",
         {{QRect(10, 10, 200, 16), u"left window"_qs, 80}, {QRect(600, 10, 200, 16), u"right window"_qs, 80}},
         {{QRect(10, 10, 790, 16), u"left window right window"_qs, 95}},
         {u"left window"_qs, u"right window"_qs}},
    };
    for (const auto& row : table)
        EXPECT_EQ(texts(ReadingChoice::surer(row.prepared, row.plain)), row.kept) << row.name;
}

TEST(ReadingChoice, BarsThePlainReadingTookForRulesGo) {
    const struct {
        QString in;
        // QString() equals any empty string, so the case of bars alone accepts a null or an empty
        // result.
        QString out;
    } table[] = {
        {u"李娜 English | 85 | 2024-04-10"_qs, u"李娜 English 85 2024-04-10"_qs},
        {u"电话: |138 0013 8000|"_qs, u"电话: 138 0013 8000"_qs},
        {u"| |"_qs, QString()},
        {u"a||b"_qs, u"a||b"_qs}, // inside a word
    };
    for (const auto& row : table)
        EXPECT_EQ(ReadingChoice::withoutRules(row.in), row.out) << row.in.toStdString();
}

TEST(ReadingChoice, OnlyUnsureLinesAreReadAgain) {
    const QRect picture(0, 0, 800, 600);
    const std::vector<Line> prepared = {
        {QRect(100, 100, 200, 16), u"sure"_qs, 95},      // needs nothing
        {QRect(100, 200, 200, 16), u"unsure"_qs, 60},    // a line height round it
        {QRect(100, 220, 200, 16), u"and below"_qs, 70}, // overlapping: one region
        {QRect(0, 400, 100, 20), u"edge"_qs, 50},        // within the picture
        {QRect(500, 500, 100, 20), QString(), 20},       // dropped: needs nothing
    };
    // The second line grows by its height of 16 to y 184-232 and the third to 204-252; they
    // overlap and merge into one region 68 high. The edge line grows by 20 to x -20, which the
    // picture cuts to 0, leaving a width of 120.
    EXPECT_EQ(ReadingChoice::unsureRegions(prepared, picture),
              (std::vector<QRect>{QRect(84, 184, 232, 68), QRect(0, 380, 120, 60)}));
}
