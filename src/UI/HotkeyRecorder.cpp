#include "UI/HotkeyRecorder.h"

void HotkeyRecorder::mouseDown() {
    if (!m_isRecording)
        setRecording(true);
}

bool HotkeyRecorder::keyDown(std::optional<std::uint32_t> keyCode, std::uint32_t modifiers) {
    if (!m_isRecording) {
        if (keyCode == returnKey || keyCode == space) {
            setRecording(true);
            return true;
        }
        return false;
    }
    // A modifier on its own, or a key without a position, cannot make a combination: the
    // recorder keeps waiting.
    if (!keyCode || HotkeyBinding::modifierKeyCodes().contains(*keyCode))
        return true;
    if (*keyCode == deleteKey || *keyCode == forwardDelete) {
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

void HotkeyRecorder::focusLost() {
    if (m_isRecording)
        setRecording(false);
}

void HotkeyRecorder::setRecording(bool recording) {
    m_isRecording = recording;
    if (onRecordingChanged)
        onRecordingChanged(recording);
}
