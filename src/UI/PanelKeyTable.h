#pragma once

#include <Qt>

#include <optional>
#include <variant>

// What a key press means to the history panel. ⌘ of the original shortcuts is Control here.
namespace PanelKey {
struct Confirm {
    std::optional<int> index; // none: the selection
    bool operator==(const Confirm&) const = default;
};
struct Move {
    int step;
    bool operator==(const Move&) const = default;
};
struct CycleFilter {
    bool backwards;
    bool operator==(const CycleFilter&) const = default;
};
struct Hide {
    bool operator==(const Hide&) const = default;
};
struct TogglePin {
    bool operator==(const TogglePin&) const = default;
};
struct Delete {
    bool operator==(const Delete&) const = default;
};
// monostate: not handled, the key goes on to the search field.
using Action = std::variant<std::monostate, Confirm, Move, CycleFilter, Hide, TogglePin, Delete>;
} // namespace PanelKey

class PanelKeyTable {
public:
    PanelKeyTable() = delete;

    // composing: an input method is composing in the search field; then every key belongs to it.
    // searchHasText: the search field holds text, and Control+Backspace deletes a word of it.
    static PanelKey::Action action(int key, Qt::KeyboardModifiers modifiers, bool composing,
                                   bool searchHasText);
};
