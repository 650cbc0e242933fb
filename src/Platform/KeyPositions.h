#pragma once

#include <QString>

#include <cstdint>
#include <optional>

// Stored virtual key codes name physical key positions; XKB names the same positions
// ("AB04" is the key of V on a US layout, virtual key code 9).
namespace KeyPositions {

std::optional<QString> xkbKeyName(std::uint32_t virtualKeyCode);
std::optional<std::uint32_t> virtualKeyCode(QStringView xkbKeyName);

// The virtual key code of a native (X) key code in the current keymap; none for a key
// without a known position. Without an X connection the standard evdev keymap is used.
std::optional<std::uint32_t> virtualKeyCodeOfNative(std::uint32_t nativeKeyCode);

} // namespace KeyPositions
