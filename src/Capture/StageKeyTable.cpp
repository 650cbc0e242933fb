/*
 * Maps a key press to a stage action without keeping state: typing rules out everything, Control
 * shortcuts come next, then Return and Escape, then the digits.
 */
#include "Capture/StageKeyTable.h"

StageKey::Action StageKeyTable::action(int key, Qt::KeyboardModifiers modifiers, bool typing) {
    if (typing)
        return std::monostate{};
    const bool command = modifiers.testFlag(Qt::ControlModifier);
    if (command) {
        switch (key) {
        case Qt::Key_S:
            return StageKey::Finish{CaptureStage::Action::save};
        case Qt::Key_D:
            return StageKey::Finish{CaptureStage::Action::pin};
        case Qt::Key_C:
            return StageKey::Finish{CaptureStage::Action::copy};
        case Qt::Key_Z:
            if (modifiers.testFlag(Qt::ShiftModifier))
                return StageKey::Redo{};
            return StageKey::Undo{};
        default:
            // Falls out to the plain keys, so Control+Return still commits.
            break;
        }
    }
    switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return StageKey::Finish{CaptureStage::Action::commit};
    case Qt::Key_Escape:
        return StageKey::Cancel{};
    default:
        break;
    }
    // A bare digit chooses a tool, on the keypad too; Caps Lock and the keypad do not matter.
    const Qt::KeyboardModifiers held =
        modifiers & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    // Key 3 gives raw value 2. The range check keeps the value within 0 to 5, so the optional can
    // be dereferenced; a held modifier such as Shift leaves the digit unused.
    if (held == Qt::NoModifier && key >= Qt::Key_1 && key <= Qt::Key_6)
        return StageKey::ChooseTool{*AnnotationTools::fromRawValue(key - Qt::Key_1)};
    return std::monostate{};
}
