/*
 * Maps one key press to a panel action without keeping any state. Composition is ruled out first,
 * then come the keys that work with or without Control, and last those that need it; whatever
 * falls through yields monostate.
 */
#include "UI/PanelKeyTable.h"

PanelKey::Action PanelKeyTable::action(int key, Qt::KeyboardModifiers modifiers, bool composing,
                                       bool searchHasText) {
    if (composing)
        return std::monostate{};
    const bool command = modifiers.testFlag(Qt::ControlModifier);
    const bool shift = modifiers.testFlag(Qt::ShiftModifier);
    switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return PanelKey::Confirm{};
    case Qt::Key_Down:
        return PanelKey::Move{1};
    case Qt::Key_Up:
        return PanelKey::Move{-1};
    case Qt::Key_Tab:
        return PanelKey::CycleFilter{shift};
    case Qt::Key_Backtab: // what Shift+Tab arrives as
        return PanelKey::CycleFilter{true};
    case Qt::Key_Escape:
        return PanelKey::Hide{};
    default:
        break;
    }
    // Without Control, letters and digits are search text.
    if (!command)
        return std::monostate{};
    if (key == Qt::Key_P)
        return PanelKey::TogglePin{};
    // Control+Backspace edits text on Linux: an entry goes only while there is no text to edit.
    if (key == Qt::Key_Backspace)
        return searchHasText ? PanelKey::Action{std::monostate{}} : PanelKey::Action{PanelKey::Delete{}};
    // The index is zero-based: Control+1 gives 0 and Control+9 gives 8. Control+0 is outside the
    // range and stays unhandled.
    if (key >= Qt::Key_1 && key <= Qt::Key_9)
        return PanelKey::Confirm{key - Qt::Key_1};
    return std::monostate{};
}
