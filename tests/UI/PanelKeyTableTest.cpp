/*
 * Checks the mapping from a key press to a panel Action, given the modifiers, whether an input
 * method is composing and whether the search field has text. The rows of kCases serve two tests:
 * without composing a row must give its own action, and with composing the same row must give
 * std::monostate. That empty action means the panel doesn't take the key, so it stays with the
 * text field or input method.
 */
#include "UI/PanelKeyTable.h"

#include <gtest/gtest.h>

namespace {

using namespace PanelKey;

struct Case {
    const char* name;
    int key;
    Qt::KeyboardModifiers modifiers;
    Action expected;
    // Rows leave this out unless the search text matters.
    bool searchHasText = false;
};

class PanelKeyTableCase : public ::testing::TestWithParam<Case> {};

TEST_P(PanelKeyTableCase, MapsKey) {
    const Case& c = GetParam();
    EXPECT_EQ(PanelKeyTable::action(c.key, c.modifiers, false, c.searchHasText), c.expected);
}

const Qt::KeyboardModifiers None = Qt::NoModifier;
const Qt::KeyboardModifiers Ctrl = Qt::ControlModifier;
const Qt::KeyboardModifiers Shift = Qt::ShiftModifier;
const Qt::KeyboardModifiers CtrlShift = Qt::ControlModifier | Qt::ShiftModifier;

// Confirm counts from zero, so Control+3 is Confirm{2}. Move carries the direction, and the flag
// of CycleFilter is true for going backwards. Shift+Tab is listed as both Tab with Shift and
// Backtab, since Qt can report either.
const Case kCases[] = {
    {"Return", Qt::Key_Return, None, Confirm{}},
    {"ReturnWithModifiers", Qt::Key_Return, CtrlShift, Confirm{}},
    {"KeypadEnter", Qt::Key_Enter, Qt::KeypadModifier, Confirm{}},
    {"Down", Qt::Key_Down, None, Move{1}},
    {"Up", Qt::Key_Up, None, Move{-1}},
    {"UpWithShift", Qt::Key_Up, Shift, Move{-1}},
    {"Tab", Qt::Key_Tab, None, CycleFilter{false}},
    {"ShiftTab", Qt::Key_Tab, Shift, CycleFilter{true}},
    {"Backtab", Qt::Key_Backtab, Shift, CycleFilter{true}},
    {"Escape", Qt::Key_Escape, None, Hide{}},
    {"ControlP", Qt::Key_P, Ctrl, TogglePin{}},
    {"ControlShiftP", Qt::Key_P, CtrlShift, TogglePin{}},
    {"PlainPTypes", Qt::Key_P, None, std::monostate{}},
    {"ShiftPTypes", Qt::Key_P, Shift, std::monostate{}},
    {"ControlBackspace", Qt::Key_Backspace, Ctrl, Delete{}},
    {"PlainBackspaceEdits", Qt::Key_Backspace, None, std::monostate{}},
    // With text in the search field Control+Backspace deletes its previous word, not an entry.
    {"ControlBackspaceEditsSearchText", Qt::Key_Backspace, Ctrl, std::monostate{}, true},
    {"ControlShiftBackspaceEditsSearchText", Qt::Key_Backspace, CtrlShift, std::monostate{}, true},
    {"ControlPWhileSearching", Qt::Key_P, Ctrl, TogglePin{}, true},
    {"ControlDigitWhileSearching", Qt::Key_2, Ctrl, Confirm{1}, true},
    {"ControlDeleteIsNotBackspace", Qt::Key_Delete, Ctrl, std::monostate{}},
    {"Control1", Qt::Key_1, Ctrl, Confirm{0}},
    {"Control3", Qt::Key_3, Ctrl, Confirm{2}},
    {"Control9", Qt::Key_9, Ctrl, Confirm{8}},
    {"ControlKeypad3", Qt::Key_3, Ctrl | Qt::KeypadModifier, Confirm{2}},
    {"Control0GoesToField", Qt::Key_0, Ctrl, std::monostate{}},
    {"ControlLetterGoesToField", Qt::Key_A, Ctrl, std::monostate{}},
    {"PlainDigitTypes", Qt::Key_3, None, std::monostate{}},
    {"LeftMovesTextCursor", Qt::Key_Left, None, std::monostate{}},
    {"Space", Qt::Key_Space, None, std::monostate{}},
};

INSTANTIATE_TEST_SUITE_P(Table, PanelKeyTableCase, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             // Becomes part of the test's name, so gtest needs it unique and made
                             // of letters, digits and underscores.
                             return std::string(info.param.name);
                         });

TEST(PanelKeyTable, EveryKeyBelongsToTheInputMethodWhileComposing) {
    // Adding a row to kCases extends this test too.
    for (const Case& c : kCases)
        EXPECT_EQ(PanelKeyTable::action(c.key, c.modifiers, true, c.searchHasText), Action{std::monostate{}})
            << c.name;
}

} // namespace
