/*
 * Keeps one compiled xkbcommon keymap for the process and answers questions about key names,
 * keycodes and keysyms from it. get() builds the map through load() on first use. The lookups go
 * through get() and return an empty result when there is no map. reload() replaces the shared map,
 * so pointers taken from the old one must not be used afterwards.
 */
#include "Platform/X11/XkbKeymap.h"

#include "Platform/KeyPositions.h"
#include "Platform/X11/XcbConnection.h"

#include <xkbcommon/xkbcommon-x11.h>

#include <algorithm>
#include <memory>

namespace {

struct ContextFree {
    void operator()(xkb_context* c) const { xkb_context_unref(c); }
};
struct KeymapFree {
    void operator()(xkb_keymap* k) const { xkb_keymap_unref(k); }
};

std::unique_ptr<xkb_context, ContextFree>& context() {
    static std::unique_ptr<xkb_context, ContextFree> instance(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
    return instance;
}

std::unique_ptr<xkb_keymap, KeymapFree>& keymap() {
    static std::unique_ptr<xkb_keymap, KeymapFree> instance;
    return instance;
}

xkb_keymap* load() {
    xkb_context* ctx = context().get();
    if (!ctx)
        return nullptr;
    if (xcb_connection_t* c = XcbConnection::get()) {
        // The extension has to be set up on the connection before the device query and the keymap
        // request can work. Any step that fails here falls through to the fixed map below.
        if (xkb_x11_setup_xkb_extension(c, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                        XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr,
                                        nullptr)) {
            const int32_t device = xkb_x11_get_core_keyboard_device_id(c);
            if (device >= 0) {
                if (xkb_keymap* map =
                        xkb_x11_keymap_new_from_device(ctx, c, device, XKB_KEYMAP_COMPILE_NO_FLAGS))
                    return map;
            }
        }
    }
    const xkb_rule_names names{"evdev", "pc105", "us", "", ""};
    return xkb_keymap_new_from_names(ctx, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
}

} // namespace

namespace XkbKeymap {

xkb_keymap* get() {
    // A failed load leaves the pointer null, so the next call tries again.
    if (!keymap())
        keymap().reset(load());
    return keymap().get();
}

void reload() {
    keymap().reset(load());
}

std::optional<xkb_keycode_t> keycode(const char* keyName) {
    xkb_keymap* map = get();
    if (!map)
        return std::nullopt;
    const xkb_keycode_t code = xkb_keymap_key_by_name(map, keyName);
    if (code == XKB_KEYCODE_INVALID)
        return std::nullopt;
    return code;
}

// The returned string belongs to the keymap and goes away with it at reload().
const char* keyName(xkb_keycode_t keycode) {
    xkb_keymap* map = get();
    return map ? xkb_keymap_key_get_name(map, keycode) : nullptr;
}

xkb_keysym_t keysym(xkb_keycode_t keycode) {
    xkb_keymap* map = get();
    if (!map)
        return 0;
    const xkb_keysym_t* syms = nullptr;
    // One level can hold several keysyms, of which the first is taken; a key without any gives a
    // count of 0.
    const int count = xkb_keymap_key_get_syms_by_level(map, keycode, 0, 0, &syms);
    return count > 0 ? syms[0] : 0;
}

} // namespace XkbKeymap

namespace KeyPositions {

std::optional<std::uint32_t> virtualKeyCodeOfNative(std::uint32_t nativeKeyCode) {
    const char* name = XkbKeymap::keyName(nativeKeyCode);
    if (!name)
        return std::nullopt;
    // Aliased names (e.g. "LatA") resolve through the keymap to the canonical one.
    return virtualKeyCode(QString::fromLatin1(name));
}

QString keysymName(std::uint32_t keysym) {
    if (keysym == XKB_KEY_NoSymbol)
        return {};
    char name[64];
    const int length = xkb_keysym_get_name(keysym, name, sizeof name);
    // As with snprintf, the length is that of the full name even when the buffer cut it: a
    // 70-character name reports 70, and 63 characters are read.
    return length > 0 ? QString::fromLatin1(name, std::min<int>(length, sizeof name - 1)) : QString();
}

} // namespace KeyPositions
