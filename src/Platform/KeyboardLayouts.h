#pragma once

#include <QString>

#include <xkbcommon/xkbcommon.h>

// Facts about XKB keyboard layouts that do not need an X server.
namespace KeyboardLayouts {

// The layout types every ASCII letter on its first level (so "us" and "de" do, "ru" does not).
bool typesASCII(xkb_keymap* keymap, xkb_layout_index_t layout);
// The same for a layout by name, compiled from the system's XKB data; false when unknown.
bool typesASCII(const QString& layout, const QString& variant);

} // namespace KeyboardLayouts
