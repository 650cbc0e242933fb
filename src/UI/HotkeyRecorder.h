#pragma once

#include "Shared/HotkeyBinding.h"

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
    // Delete or Forward Delete was pressed while recording.
    std::function<void()> onReset;
    // Recording started or stopped.
    std::function<void(bool recording)> onRecordingChanged;

    // Starts recording; a click while recording does nothing.
    void mouseDown();
    // A key press with the key's virtual key code (none when the key has no known position)
    // and the ⌘⇧⌥⌃ mask. False when the key is not the recorder's and travels on.
    bool keyDown(std::optional<std::uint32_t> keyCode, std::uint32_t modifiers);
    // Losing the keyboard focus ends recording without a change.
    void focusLost();

private:
    void setRecording(bool recording);

    bool m_isRecording = false;
};
