/*
 * Checks that counting and cutting text go by what a reader sees as one character, not by UTF-16
 * units.
 */
#include "Shared/Graphemes.h"

#include <gtest/gtest.h>

TEST(Graphemes, CountsAndCutsUserPerceivedCharacters) {
    // The family joined by U+200D is eight UTF-16 units but one character, so with "!?" it counts
    // 3, and a prefix of 2 keeps the family and "!".
    const struct {
        QString text;
        int count;
        QString firstTwo;
    } cases[] = {
        {QString(), 0, QString()},
        {QStringLiteral("abc"), 3, QStringLiteral("ab")},
        {QStringLiteral("中文字"), 3, QStringLiteral("中文")},
        {QStringLiteral("😀😀😀"), 3, QStringLiteral("😀😀")},
        {QStringLiteral("e\u0301x"), 2, QStringLiteral("e\u0301x")},
        {QStringLiteral("👨\u200D👩\u200D👧!?"), 3, QStringLiteral("👨\u200D👩\u200D👧!")},
        {QStringLiteral("a"), 1, QStringLiteral("a")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Graphemes::count(c.text), c.count) << c.text.toStdString();
        EXPECT_EQ(Graphemes::prefix(c.text, 2), c.firstTwo) << c.text.toStdString();
    }
}
