/*
 * Checks which paste keystroke is chosen for a window from its WM_CLASS strings, and which
 * keystroke takes its text from the PRIMARY selection. The table feeds one row at a time to a
 * single comparison, so covering another program takes only another row. The terminals listed get
 * Control+Shift+V, or Shift+Insert for xterm and urxvt; the remaining rows fall back to Control+V.
 */
#include "Platform/PasteKeystroke.h"

#include <gtest/gtest.h>

namespace {

struct KeystrokeCase {
    // Becomes the suffix of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    // Instance name, then class name, the order WM_CLASS has them in. It may be empty, and the
    // keystroke is then controlV.
    QStringList windowClass;
    PasteKeystroke keystroke;
};

class PasteKeystrokeTest : public ::testing::TestWithParam<KeystrokeCase> {};

TEST_P(PasteKeystrokeTest, ChosenByTheWindowClass) {
    EXPECT_EQ(PasteKeystrokes::forWindowClass(GetParam().windowClass), GetParam().keystroke);
}

// WM_CLASS as these programs set it.
INSTANTIATE_TEST_SUITE_P(
    WindowClasses, PasteKeystrokeTest,
    ::testing::Values(
        KeystrokeCase{
            "GnomeTerminal", {"gnome-terminal-server", "Gnome-terminal"}, PasteKeystroke::controlShiftV},
        KeystrokeCase{"Konsole", {"konsole", "konsole"}, PasteKeystroke::controlShiftV},
        KeystrokeCase{"Xfce4Terminal", {"xfce4-terminal", "Xfce4-terminal"}, PasteKeystroke::controlShiftV},
        KeystrokeCase{"MateTerminal", {"mate-terminal", "Mate-terminal"}, PasteKeystroke::controlShiftV},
        KeystrokeCase{"LxTerminal", {"lxterminal", "Lxterminal"}, PasteKeystroke::controlShiftV},
        KeystrokeCase{"QTerminal", {"qterminal", "qterminal"}, PasteKeystroke::controlShiftV},
        KeystrokeCase{"Tilix", {"tilix", "Tilix"}, PasteKeystroke::controlShiftV},
        KeystrokeCase{"Terminator", {"terminator", "Terminator"}, PasteKeystroke::controlShiftV},
        KeystrokeCase{"Alacritty", {"Alacritty", "Alacritty"}, PasteKeystroke::controlShiftV},
        KeystrokeCase{"Kitty", {"kitty", "kitty"}, PasteKeystroke::controlShiftV},
        KeystrokeCase{
            "WezTerm", {"org.wezfurlong.wezterm", "org.wezfurlong.wezterm"}, PasteKeystroke::controlShiftV},
        KeystrokeCase{"St", {"st-256color", "st-256color"}, PasteKeystroke::controlShiftV},
        KeystrokeCase{"Terminology", {"terminology", "terminology"}, PasteKeystroke::controlShiftV},
        KeystrokeCase{"XTerm", {"xterm", "XTerm"}, PasteKeystroke::shiftInsert},
        KeystrokeCase{"RxvtUnicode", {"urxvt", "URxvt"}, PasteKeystroke::shiftInsert},
        KeystrokeCase{"Editor", {"gedit", "Gedit"}, PasteKeystroke::controlV},
        KeystrokeCase{"NameOnlyContainingTerminal", {"myterminalnotes", "Notes"}, PasteKeystroke::controlV},
        KeystrokeCase{"NoClass", {}, PasteKeystroke::controlV}),
    [](const auto& info) { return std::string(info.param.name); });

// The selection filled and the keystroke sent have to agree: xterm inserts PRIMARY on
// Shift+Insert, so text put in CLIPBOARD alone would not be pasted.
TEST(PasteKeystroke, OnlyShiftInsertReadsPrimary) {
    EXPECT_TRUE(PasteKeystrokes::readsPrimary(PasteKeystroke::shiftInsert));
    EXPECT_FALSE(PasteKeystrokes::readsPrimary(PasteKeystroke::controlShiftV));
    EXPECT_FALSE(PasteKeystrokes::readsPrimary(PasteKeystroke::controlV));
}

} // namespace
