#include "Platform/KeyPositions.h"

#include <gtest/gtest.h>

TEST(KeyPositionsTest, VirtualKeyCodesNameUsKeyboardPositions) {
    const std::pair<std::uint32_t, const char*> cases[] = {
        {9, "AB04"},  {0, "AC01"},  {18, "AE01"},  {19, "AE02"}, {20, "AE03"},  {49, "SPCE"},
        {36, "RTRN"}, {53, "ESC"},  {122, "FK01"}, {126, "UP"},  {55, "LWIN"},  {56, "LFSH"},
        {39, "AC11"}, {42, "BKSL"}, {50, "TLDE"},  {90, "FK20"}, {117, "DELE"},
    };
    for (const auto& [code, name] : cases) {
        EXPECT_EQ(KeyPositions::xkbKeyName(code), QString::fromLatin1(name)) << code;
        EXPECT_EQ(KeyPositions::virtualKeyCode(QString::fromLatin1(name)), code) << name;
    }
    EXPECT_EQ(KeyPositions::xkbKeyName(10), std::nullopt);
    EXPECT_EQ(KeyPositions::virtualKeyCode(u"ZZZZ"), std::nullopt);
}

// Without an X server the standard evdev map is used: V is 55, 2 is 11, the left Super 133.
TEST(KeyPositionsTest, NativeKeyCodesOfTheStandardMap) {
    EXPECT_EQ(KeyPositions::virtualKeyCodeOfNative(55), 9u);
    EXPECT_EQ(KeyPositions::virtualKeyCodeOfNative(11), 19u);
    EXPECT_EQ(KeyPositions::virtualKeyCodeOfNative(133), 55u);
    EXPECT_EQ(KeyPositions::virtualKeyCodeOfNative(0), std::nullopt);
}
