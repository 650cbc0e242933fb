/*
 * Checks the lookups that tie virtual key codes to xkb key names, native X key codes and keysyms.
 * The table of pairs is run in both directions, so a listed code and name must lead back to each
 * other. The other tests go one way, from a native code or a keysym to a virtual key code or a
 * name.
 */
#include "Platform/KeyPositions.h"

#include <gtest/gtest.h>

TEST(KeyPositionsTest, VirtualKeyCodesNameUsKeyboardPositions) {
    const std::pair<std::uint32_t, const char*> cases[] = {
        {9, "AB04"},  {0, "AC01"},  {18, "AE01"},  {19, "AE02"}, {20, "AE03"},  {49, "SPCE"},
        {36, "RTRN"}, {53, "ESC"},  {122, "FK01"}, {126, "UP"},  {55, "LWIN"},  {56, "LFSH"},
        {39, "AC11"}, {42, "BKSL"}, {50, "TLDE"},  {90, "FK20"}, {117, "DELE"}, {112, "PRSC"},
    };
    for (const auto& [code, name] : cases) {
        EXPECT_EQ(KeyPositions::xkbKeyName(code), QString::fromLatin1(name)) << code;
        EXPECT_EQ(KeyPositions::virtualKeyCode(QString::fromLatin1(name)), code) << name;
    }
    // A miss has to be nullopt rather than 0, because 0 is itself a real code: the table pairs it
    // with AC01.
    EXPECT_EQ(KeyPositions::xkbKeyName(10), std::nullopt);
    EXPECT_EQ(KeyPositions::virtualKeyCode(u"ZZZZ"), std::nullopt);
}

// Without an X server the standard evdev map is used: V is 55, 2 is 11, the left Super 133.
TEST(KeyPositionsTest, NativeKeyCodesOfTheStandardMap) {
    EXPECT_EQ(KeyPositions::virtualKeyCodeOfNative(55), 9u);
    EXPECT_EQ(KeyPositions::virtualKeyCodeOfNative(11), 19u);
    EXPECT_EQ(KeyPositions::virtualKeyCodeOfNative(133), 55u);
    EXPECT_EQ(KeyPositions::virtualKeyCodeOfNative(0), std::nullopt);
    EXPECT_EQ(KeyPositions::virtualKeyCodeOfNative(107), 112u); // Print
}

// Control+Alt+F1–F12 arrive as XF86Switch_VT_1–12 where the server maps them; they are F1–F12.
TEST(KeyPositionsTest, ConsoleSwitchKeysymsNameTheFunctionKeys) {
    EXPECT_EQ(KeyPositions::virtualKeyCodeOfKeysym(0x1008FE01), 122u); // F1
    EXPECT_EQ(KeyPositions::virtualKeyCodeOfKeysym(0x1008FE0C), 111u); // F12
    // The twelve keysyms run from 0x1008FE01 to 0x1008FE0C; the values just outside both ends must
    // miss, which catches an off-by-one.
    EXPECT_EQ(KeyPositions::virtualKeyCodeOfKeysym(0x1008FE0D), std::nullopt);
    EXPECT_EQ(KeyPositions::virtualKeyCodeOfKeysym(0x1008FE00), std::nullopt);
    EXPECT_EQ(KeyPositions::keysymName(0x1008FE01), QStringLiteral("XF86Switch_VT_1"));
    EXPECT_EQ(KeyPositions::keysymName(0), QString());
}
