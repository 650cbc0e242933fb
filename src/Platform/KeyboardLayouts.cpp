/*
 * Decides from an xkbcommon keymap whether a keyboard layout types plain ASCII letters. The
 * overload that takes names compiles a keymap for them and hands it to the one that scans the
 * keys.
 */
#include "Platform/KeyboardLayouts.h"

#include <memory>
#include <set>

namespace KeyboardLayouts {

bool typesASCII(xkb_keymap* keymap, xkb_layout_index_t layout) {
    // A set, because several keys may give the same letter: the 26 at the end must be different
    // ones.
    std::set<xkb_keysym_t> letters;
    for (xkb_keycode_t key = xkb_keymap_min_keycode(keymap); key <= xkb_keymap_max_keycode(keymap); ++key) {
        const xkb_keysym_t* syms = nullptr;
        const int count = xkb_keymap_key_get_syms_by_level(keymap, key, layout, 0, &syms);
        for (int i = 0; i < count; ++i) {
            if (syms[i] >= XKB_KEY_a && syms[i] <= XKB_KEY_z)
                letters.insert(syms[i]);
        }
    }
    return letters.size() == 26;
}

bool typesASCII(const QString& layout, const QString& variant) {
    // xkbcommon replaces an empty layout name with its default, so the answer would be about some
    // other layout.
    if (layout.isEmpty())
        return false;
    struct ContextFree {
        void operator()(xkb_context* c) const { xkb_context_unref(c); }
    };
    struct KeymapFree {
        void operator()(xkb_keymap* k) const { xkb_keymap_unref(k); }
    };
    const std::unique_ptr<xkb_context, ContextFree> context(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
    if (!context)
        return false;
    const QByteArray layoutName = layout.toUtf8();
    const QByteArray variantName = variant.toUtf8();
    const xkb_rule_names names{"evdev", "pc105", layoutName.constData(), variantName.constData(), ""};
    const std::unique_ptr<xkb_keymap, KeymapFree> keymap(
        xkb_keymap_new_from_names(context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
    // Names that do not compile give a null keymap, which counts as not typing ASCII.
    return keymap && typesASCII(keymap.get(), 0);
}

} // namespace KeyboardLayouts
