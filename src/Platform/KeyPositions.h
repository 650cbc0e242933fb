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
// The key a keysym stands for when its position is unknown: XF86Switch_VT_1–12, what the
// server makes of Control+Alt+F1–F12, are F1–F12.
std::optional<std::uint32_t> virtualKeyCodeOfKeysym(std::uint32_t keysym);
// The keysym's name ("XF86Calculator"); empty for none.
QString keysymName(std::uint32_t keysym);

} // namespace KeyPositions
