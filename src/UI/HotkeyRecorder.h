#pragma once

#include "Shared/HotkeyBinding.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

// What the hot-key recorder does with a click, a key or a focus loss: idle ⇄ recording.
// Keys are stored virtual key codes; the recorder accepts every combination and leaves the
// checks to its row.
class HotkeyRecorder {
public:
    // Virtual key codes the recorder reacts to.
    static constexpr std::uint32_t returnKey = 36;
    static constexpr std::uint32_t space = 49;
    static constexpr std::uint32_t deleteKey = 51;
    static constexpr std::uint32_t escape = 53;
    static constexpr std::uint32_t forwardDelete = 117;

    // The combination shown while not recording.
    HotkeyBinding binding;
    bool isRecording() const { return m_isRecording; }

    // A key combination was pressed while recording.
    std::function<void(const HotkeyBinding&)> onCapture;
    // Delete or Forward Delete was pressed alone while recording.
    std::function<void()> onReset;
    // A key that can make no hot key was pressed while recording: what it looked like ("⌃XF86Calculator").
    std::function<void(const QString& keyText)> onRefuse;
    // Recording started or stopped.
    std::function<void(bool recording)> onRecordingChanged;

    // Starts recording; a click while recording does nothing.
    void mouseDown();
    // A key press with the key's virtual key code (none when the key has no known position),
    // the ⌘⇧⌥⌃ mask and the key's name for a message. False when the key is not the
    // recorder's and travels on.
    bool keyDown(std::optional<std::uint32_t> keyCode, std::uint32_t modifiers, const QString& keyName = {});
    // A key release; pressSeen: the press reached the recorder. A release without its press
    // while recording is a combination the X server kept for itself (Control+Alt+F1 switches
    // to a text console): it is taken as pressed with the modifiers held before, so the row
    // names it. False when the release is not the recorder's.
    bool keyUp(std::optional<std::uint32_t> keyCode, bool pressSeen, const QString& keyName = {});
    // Losing the keyboard focus ends recording without a change.
    void focusLost();

private:
    void setRecording(bool recording);

    bool m_isRecording = false;
    // The modifiers pressed since recording began.
    std::uint32_t m_heldModifiers = 0;
};
