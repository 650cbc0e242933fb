#pragma once

#include <xkbcommon/xkbcommon.h>

#include <cstdint>
#include <optional>

// The keyboard map of the X server (or, without one, the standard evdev map), used to turn
// key positions into key codes and back.
namespace XkbKeymap {

xkb_keymap* get();
// Reads the server's map again after a change.
void reload();

std::optional<xkb_keycode_t> keycode(const char* keyName);
const char* keyName(xkb_keycode_t keycode);
// First keysym of the key's first level in group 0; 0 when none.
xkb_keysym_t keysym(xkb_keycode_t keycode);

} // namespace XkbKeymap
