#pragma once

#include "Annotate/Annotation.h"
#include "Capture/CaptureStage.h"

#include <Qt>

#include <variant>

// What a key press means to the capture stage. ⌘ of the original shortcuts is Control here;
// with it only Control is examined (Control+Shift+S saves).
namespace StageKey {
struct Finish {
    CaptureStage::Action action;
    bool operator==(const Finish&) const = default;
};
struct Undo {
    bool operator==(const Undo&) const = default;
};
struct Redo {
    bool operator==(const Redo&) const = default;
};
struct Cancel {
    bool operator==(const Cancel&) const = default;
};
struct ChooseTool {
    AnnotationTool tool;
    bool operator==(const ChooseTool&) const = default;
};
// monostate: not the stage's; the key goes on.
using Action = std::variant<std::monostate, Finish, Undo, Redo, Cancel, ChooseTool>;
} // namespace StageKey

class StageKeyTable {
public:
    StageKeyTable() = delete;

    // typing: a text annotation is being typed; then every key belongs to its field.
    static StageKey::Action action(int key, Qt::KeyboardModifiers modifiers, bool typing);
};
