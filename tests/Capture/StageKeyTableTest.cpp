/*
 * Checks which action the capture stage takes for a key press, as one table of inputs and exact
 * expected results. The test hands each row's key, modifiers and typing flag to the lookup and
 * compares the answer with the row's last field, so both the kind of action and the value inside
 * it must match. No window or key event is involved and no state passes from row to row, so rows
 * can be added in any order.
 */
#include "Capture/StageKeyTable.h"

#include <gtest/gtest.h>

namespace {

struct Row {
    const char* name;
    int key;
    Qt::KeyboardModifiers modifiers;
    // While this is true the expected answer is nothing, even for Return, Escape and Control C, so
    // that the keys reach the text field.
    bool typing;
    // std::monostate stands for a key the stage leaves alone.
    StageKey::Action expected;
};

using A = CaptureStage::Action;
constexpr auto ctrl = Qt::ControlModifier;
constexpr auto shift = Qt::ShiftModifier;
constexpr auto alt = Qt::AltModifier;
constexpr auto keypad = Qt::KeypadModifier;

// For S and C an extra Shift or Alt changes nothing, while for Z Shift turns undo into redo.
// Digits are stricter: they choose a tool alone or with the keypad modifier, which Qt sets for
// number pad keys, and pass with Shift, Control, Alt or Meta.
const Row rows[] = {
    {"control S saves", Qt::Key_S, ctrl, false, StageKey::Finish{A::save}},
    {"control shift S still saves", Qt::Key_S, ctrl | shift, false, StageKey::Finish{A::save}},
    {"control D pins", Qt::Key_D, ctrl, false, StageKey::Finish{A::pin}},
    {"control C copies", Qt::Key_C, ctrl, false, StageKey::Finish{A::copy}},
    {"control alt C copies", Qt::Key_C, ctrl | alt, false, StageKey::Finish{A::copy}},
    {"control Z undoes", Qt::Key_Z, ctrl, false, StageKey::Undo{}},
    {"control shift Z redoes", Qt::Key_Z, ctrl | shift, false, StageKey::Redo{}},
    {"Return commits", Qt::Key_Return, Qt::NoModifier, false, StageKey::Finish{A::commit}},
    {"control Return commits", Qt::Key_Return, ctrl, false, StageKey::Finish{A::commit}},
    {"shift Return commits", Qt::Key_Return, shift, false, StageKey::Finish{A::commit}},
    {"keypad Enter commits", Qt::Key_Enter, keypad, false, StageKey::Finish{A::commit}},
    {"Escape cancels", Qt::Key_Escape, Qt::NoModifier, false, StageKey::Cancel{}},
    {"shift Escape cancels", Qt::Key_Escape, shift, false, StageKey::Cancel{}},
    {"S alone passes", Qt::Key_S, Qt::NoModifier, false, std::monostate{}},
    {"Z alone passes", Qt::Key_Z, Qt::NoModifier, false, std::monostate{}},
    {"control X passes", Qt::Key_X, ctrl, false, std::monostate{}},
    {"1 chooses the rectangle", Qt::Key_1, Qt::NoModifier, false,
     StageKey::ChooseTool{AnnotationTool::rectangle}},
    {"2 chooses the arrow", Qt::Key_2, Qt::NoModifier, false, StageKey::ChooseTool{AnnotationTool::arrow}},
    {"3 chooses text", Qt::Key_3, Qt::NoModifier, false, StageKey::ChooseTool{AnnotationTool::text}},
    {"4 chooses the mosaic", Qt::Key_4, Qt::NoModifier, false, StageKey::ChooseTool{AnnotationTool::mosaic}},
    {"keypad 5 chooses the number", Qt::Key_5, keypad, false, StageKey::ChooseTool{AnnotationTool::number}},
    {"6 chooses the brush", Qt::Key_6, Qt::NoModifier, false, StageKey::ChooseTool{AnnotationTool::brush}},
    {"7 passes", Qt::Key_7, Qt::NoModifier, false, std::monostate{}},
    {"0 passes", Qt::Key_0, Qt::NoModifier, false, std::monostate{}},
    {"shift 1 passes", Qt::Key_1, shift, false, std::monostate{}},
    {"control 2 passes", Qt::Key_2, ctrl, false, std::monostate{}},
    {"alt 3 passes", Qt::Key_3, alt, false, std::monostate{}},
    {"meta 4 passes", Qt::Key_4, Qt::MetaModifier, false, std::monostate{}},
    {"typing: Return goes to the field", Qt::Key_Return, Qt::NoModifier, true, std::monostate{}},
    {"typing: Escape goes to the field", Qt::Key_Escape, Qt::NoModifier, true, std::monostate{}},
    {"typing: control C goes to the field", Qt::Key_C, ctrl, true, std::monostate{}},
    {"typing: a digit goes to the field", Qt::Key_1, Qt::NoModifier, true, std::monostate{}},
};

} // namespace

TEST(StageKeyTable, EveryRow) {
    for (const Row& row : rows) {
        // Names the row in a failure message; all rows fail on the same source line otherwise.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(StageKeyTable::action(row.key, row.modifiers, row.typing), row.expected);
    }
}
