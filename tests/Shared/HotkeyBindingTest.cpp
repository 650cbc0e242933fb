/*
 * Pins down the rules of a hot key, which is a key code with a modifier mask. The tests follow a
 * binding through its uses: parsing and storing as text, display with modifier signs, the test for
 * being usable, the lookup of system shortcuts that clash with it, and creation from a native key
 * press. Most are tables of literal numbers, so a changed constant shows up as a failing row.
 */
#include "Shared/HotkeyBinding.h"

#include <gtest/gtest.h>

namespace {

// An expected nullopt means that the text must be rejected as a whole, not partly read.
struct StoredCase {
    const char* text;
    std::optional<HotkeyBinding> expected;
};

// Empty parts between colons are skipped, so ":9::768:" reads like "9:768", but a third number is
// refused. Each number must fit 32 bits: 4294967295 passes and 4294967296 does not. Signs and
// spaces are refused too.
TEST(HotkeyBindingTest, StoredTextParsesTwoDecimalNumbersOnly) {
    const StoredCase cases[] = {
        {"9:768", HotkeyBinding{9, 768}},
        {":9::768:", HotkeyBinding{9, 768}},
        {"0:0", HotkeyBinding{0, 0}},
        {"4294967295:4294967295", HotkeyBinding{4294967295u, 4294967295u}},
        {"9:768:0", std::nullopt},
        {"9", std::nullopt},
        {"9:x", std::nullopt},
        {"", std::nullopt},
        {"9:4294967296", std::nullopt},
        {"-9:768", std::nullopt},
        {"+9:768", std::nullopt},
        {" 9:768", std::nullopt},
        {"9:7 68", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HotkeyBinding::fromStored(QString::fromUtf8(c.text)), c.expected) << c.text;
    }
}

TEST(HotkeyBindingTest, StoredTextRoundTrips) {
    const HotkeyBinding binding{9, 768};
    EXPECT_EQ(binding.storedText(), QStringLiteral("9:768"));
    EXPECT_EQ(HotkeyBinding::fromStored(binding.storedText()), binding);
}

// The mask bits are 0x1000 for ⌃, 0x800 for ⌥, 0x200 for ⇧ and 0x100 for ⌘, so 0x1B00 prints all
// four in that order. A bit outside these, such as 0x10000, prints nothing, and a key without a
// label shows its number.
TEST(HotkeyBindingTest, DisplayStringOrdersModifiersControlOptionShiftCommand) {
    const std::pair<HotkeyBinding, const char16_t*> cases[] = {
        {{9, 0x300}, u"⇧⌘V"},     {{18, 0x1200}, u"⌃⇧1"},   {{200, 0x100}, u"⌘键码 200"},
        {{49, 0x900}, u"⌥⌘空格"}, {{40, 0x1B00}, u"⌃⌥⇧⌘K"}, {{39, 0x100}, u"⌘\""},
        {{42, 0x100}, u"⌘\\"},    {{122, 0x1000}, u"⌃F1"},  {{9, 0x10000}, u"V"},
    };
    for (const auto& [binding, text] : cases)
        EXPECT_EQ(binding.displayString(), QString::fromUtf16(text)) << binding.storedText().toStdString();
}

// The fixed sizes make an entry added or lost by accident fail here. A key in the menu table must
// also have a label.
TEST(HotkeyBindingTest, TablesHaveTheirSizesAndMenuKeysAreASubsetOfLabels) {
    EXPECT_EQ(HotkeyBinding::labels().size(), 82); // with Print
    EXPECT_EQ(HotkeyBinding::menuKeys().size(), 51);
    for (auto it = HotkeyBinding::menuKeys().constBegin(); it != HotkeyBinding::menuKeys().constEnd(); ++it)
        EXPECT_TRUE(HotkeyBinding::labels().contains(it.key())) << it.key();
    EXPECT_EQ(HotkeyBinding::modifierKeyCodes().size(), 10);
}

// The two tables differ on purpose: key 39 has the label " but the menu key ', and key 51 has a
// label but no menu key. Key 52 is in neither role, so its label falls back to the number.
TEST(HotkeyBindingTest, LabelsAndMenuKeysOfNamedKeys) {
    EXPECT_EQ(HotkeyBinding::label(0), QStringLiteral("A"));
    EXPECT_EQ(HotkeyBinding::menuKey(0), QChar(u'a'));
    EXPECT_EQ(HotkeyBinding::label(39), QStringLiteral("\""));
    EXPECT_EQ(HotkeyBinding::menuKey(39), QChar(u'\''));
    EXPECT_EQ(HotkeyBinding::label(49), QStringLiteral("空格"));
    EXPECT_EQ(HotkeyBinding::menuKey(49), QChar(u' '));
    EXPECT_EQ(HotkeyBinding::menuKey(36), QChar(u'\r'));
    EXPECT_EQ(HotkeyBinding::menuKey(48), QChar(u'\t'));
    EXPECT_EQ(HotkeyBinding::menuKey(53), QChar(u'\x1b'));
    EXPECT_EQ(HotkeyBinding::label(51), QStringLiteral("⌫"));
    EXPECT_EQ(HotkeyBinding::menuKey(51), std::nullopt);
    EXPECT_EQ(HotkeyBinding::label(90), QStringLiteral("F20"));
    EXPECT_EQ(HotkeyBinding::label(52), QStringLiteral("键码 52"));
}

// Shift alone (0x200) does not make a key usable, while any one of 0x100, 0x800 and 0x1000 does.
// Keys 56 and 63 are modifiers themselves and fail even with such a bit; key 64 is an ordinary
// key.
TEST(HotkeyBindingTest, UsableNeedsCommandOptionOrControlAndANonModifierKey) {
    const std::pair<HotkeyBinding, bool> cases[] = {
        {{9, 0x200}, false}, {{56, 0x100}, false}, {{9, 0x100}, true},    {{9, 0}, false},
        {{9, 0x800}, true},  {{9, 0x1000}, true},  {{63, 0x1000}, false}, {{64, 0x1200}, true},
    };
    for (const auto& [binding, usable] : cases)
        EXPECT_EQ(binding.isUsable(), usable) << binding.storedText().toStdString();
}

// Print types nothing: a capture takes it alone or with any modifiers, the history like F1.
TEST(HotkeyBindingTest, PrintIsUsableAloneForCapturesOnly) {
    const HotkeyBinding print{HotkeyBinding::printKey, 0}, shiftPrint{HotkeyBinding::printKey, 0x200},
        controlPrint{HotkeyBinding::printKey, 0x1000}, f1{122, 0};
    EXPECT_EQ(print.displayString(), QStringLiteral("Print"));
    EXPECT_EQ(controlPrint.displayString(), QStringLiteral("⌃Print"));
    for (HotkeyAction action : {HotkeyAction::fullScreen, HotkeyAction::region, HotkeyAction::window}) {
        EXPECT_TRUE(print.isUsable(action));
        EXPECT_TRUE(shiftPrint.isUsable(action));
        EXPECT_FALSE(f1.isUsable(action));
    }
    // The history refuses Print alone or with Shift and accepts it once Control is held, so the
    // answer depends on the action as well as on the binding.
    EXPECT_FALSE(print.isUsable(HotkeyAction::history));
    EXPECT_FALSE(shiftPrint.isUsable(HotkeyAction::history));
    EXPECT_TRUE(controlPrint.isUsable(HotkeyAction::history));
}

// The ⌃ sign is there even when no modifier is passed. Passing command adds no second sign: it
// gives "⌃V", not "⌃⌘V".
TEST(HotkeyBindingTest, WindowKeysPrintControlWhereTheOriginalPrintsCommand) {
    EXPECT_EQ(HotkeyBinding::windowKeyText(QStringLiteral("Z")), QStringLiteral("⌃Z"));
    EXPECT_EQ(HotkeyBinding::windowKeyText(QStringLiteral("Z"), HotkeyBinding::shift), QStringLiteral("⌃⇧Z"));
    EXPECT_EQ(HotkeyBinding::windowKeyText(QStringLiteral("V"), HotkeyBinding::command),
              QStringLiteral("⌃V"));
    // The same printing as the hot-key fields.
    EXPECT_EQ(HotkeyBinding::displayText(0x1200, QStringLiteral("2")),
              (HotkeyBinding{19, 0x1200}.displayString()));
}

// The mask must match in full, while the key may be any of a group. Keys 122 and 111 with 0x1800
// both name the text terminals, but 111 with 0x1A00, which only adds Shift, names nothing.
TEST(HotkeyBindingTest, SystemShortcutNameComparesMaskExactlyAndKeyByMembership) {
    const std::pair<HotkeyBinding, std::optional<QString>> cases[] = {
        {{48, 0x800}, QStringLiteral("窗口切换（Alt+Tab）")},
        {{48, 0xA00}, QStringLiteral("窗口切换（Alt+Shift+Tab）")},
        {{118, 0x800}, QStringLiteral("关闭窗口（Alt+F4）")},
        {{117, 0x1800}, QStringLiteral("注销与关机（Ctrl+Alt+Delete）")},
        {{122, 0x1800}, QStringLiteral("切换到文字终端（Ctrl+Alt+F1–F12）")},
        {{111, 0x1800}, QStringLiteral("切换到文字终端（Ctrl+Alt+F1–F12）")},
        {{111, 0x1A00}, std::nullopt},
        {{124, 0x1800}, QStringLiteral("切换工作区（Ctrl+Alt+方向键）")},
        {{37, 0x100}, QStringLiteral("锁定屏幕（Super+L）")},
        {{49, 0x1000}, QStringLiteral("切换输入法（Ctrl+空格）")},
        {{49, 0x300}, std::nullopt},
        // The other platform's own combinations mean nothing on Linux.
        {{21, 0x300}, std::nullopt},
        {{49, 0x100}, QStringLiteral("切换输入法（Super+空格）")},
        {{9, 0x300}, std::nullopt},
    };
    for (const auto& [binding, name] : cases)
        EXPECT_EQ(binding.systemShortcutName(), name) << binding.storedText().toStdString();
}

// One differing bit, 0x300 against 0x301, is enough to make two bindings unequal.
TEST(HotkeyBindingTest, EqualOnlyWhenKeyAndWholeMaskAreEqual) {
    EXPECT_EQ((HotkeyBinding{9, 0x300}), (HotkeyBinding{9, 0x300}));
    EXPECT_NE((HotkeyBinding{9, 0x300}), (HotkeyBinding{9, 0x301}));
    EXPECT_NE((HotkeyBinding{9, 0x300}), (HotkeyBinding{8, 0x300}));
}

TEST(HotkeyBindingTest, ActionsHaveTheirRawValuesTitlesAndDefaults) {
    EXPECT_EQ(HotkeyActions::rawValue(HotkeyAction::fullScreen), QStringLiteral("fullScreen"));
    EXPECT_EQ(HotkeyActions::fromRawValue(u"region"), HotkeyAction::region);
    // The lookup respects case, so "Region" finds no action.
    EXPECT_EQ(HotkeyActions::fromRawValue(u"Region"), std::nullopt);
    EXPECT_EQ(HotkeyActions::title(HotkeyAction::history), QStringLiteral("打开剪贴板历史"));
    EXPECT_EQ(HotkeyActions::defaultBinding(HotkeyAction::history), (HotkeyBinding{9, 0x300}));
    EXPECT_EQ(HotkeyActions::defaultBinding(HotkeyAction::window), (HotkeyBinding{20, 0x1200}));
    EXPECT_EQ(HotkeyActions::index(HotkeyAction::window), 3);
}

// Native key codes of the standard evdev map: K is 45, the left Shift 50.
TEST(HotkeyBindingTest, KeyPressGivesPhysicalKeyAndMaskWithoutLockOrKeypadFlags) {
    EXPECT_EQ(HotkeyBinding::fromNative(45, Qt::AltModifier | Qt::ShiftModifier), (HotkeyBinding{40, 0xA00}));
    EXPECT_EQ(HotkeyBinding::fromNative(45, Qt::AltModifier | Qt::ShiftModifier | Qt::KeypadModifier),
              (HotkeyBinding{40, 0xA00}));
    EXPECT_EQ(HotkeyBinding::fromNative(55, Qt::MetaModifier | Qt::ShiftModifier), (HotkeyBinding{9, 0x300}));
    EXPECT_EQ(HotkeyBinding::fromNative(11, Qt::ControlModifier | Qt::ShiftModifier),
              (HotkeyBinding{19, 0x1200}));
    EXPECT_EQ(HotkeyBinding::fromNative(50, Qt::ShiftModifier), std::nullopt);
    EXPECT_EQ(HotkeyBinding::fromNative(0, Qt::ShiftModifier), std::nullopt);
}

} // namespace
