#include "UI/HotkeyRecorder.h"

namespace {

// The mask bit of a modifier key's own virtual key code.
std::uint32_t modifierOfKey(std::uint32_t keyCode) {
    switch (keyCode) {
    case 54:
    case 55:
        return HotkeyBinding::command;
    case 56:
    case 60:
        return HotkeyBinding::shift;
    case 58:
    case 61:
        return HotkeyBinding::option;
    case 59:
    case 62:
        return HotkeyBinding::control;
    default:
        return 0;
    }
}

} // namespace

void HotkeyRecorder::mouseDown() {
    if (!m_isRecording)
        setRecording(true);
}

bool HotkeyRecorder::keyDown(std::optional<std::uint32_t> keyCode, std::uint32_t modifiers,
                             const QString& keyName) {
    if (!m_isRecording) {
        if (keyCode == returnKey || keyCode == space) {
            setRecording(true);
            return true;
        }
        return false;
    }
    // A modifier on its own is half a combination: the recorder keeps waiting.
    if (keyCode && HotkeyBinding::modifierKeyCodes().contains(*keyCode)) {
        m_heldModifiers |= modifiers | modifierOfKey(*keyCode);
        return true;
    }
    // A key without a position cannot be grabbed again later; the row says so.
    if (!keyCode) {
        setRecording(false);
        if (onRefuse)
            onRefuse(HotkeyBinding::displayText(modifiers, keyName));
        return true;
    }
    // With modifiers it is a combination like any other (Ctrl+Alt+Delete is one the row refuses).
    if ((*keyCode == deleteKey || *keyCode == forwardDelete) && modifiers == 0) {
        setRecording(false);
        if (onReset)
            onReset();
        return true;
    }
    if (*keyCode == escape) {
        setRecording(false);
        return true;
    }
    setRecording(false);
    if (onCapture)
        onCapture(HotkeyBinding{*keyCode, modifiers});
    return true;
}

bool HotkeyRecorder::keyUp(std::optional<std::uint32_t> keyCode, bool pressSeen, const QString& keyName) {
    if (!m_isRecording || pressSeen || (keyCode && HotkeyBinding::modifierKeyCodes().contains(*keyCode)))
        return false;
    return keyDown(keyCode, m_heldModifiers, keyName);
}

void HotkeyRecorder::focusLost() {
    if (m_isRecording)
        setRecording(false);
}

void HotkeyRecorder::setRecording(bool recording) {
    m_isRecording = recording;
    m_heldModifiers = 0;
    if (onRecordingChanged)
        onRecordingChanged(recording);
}
