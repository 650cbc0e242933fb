/*
 * Types a paste shortcut by faking key events through the XTest extension. One shared instance is
 * picked by Qt platform on first use, with one that refuses everything outside xcb; another can be
 * made for a named display. A paste resolves keysyms to keycodes, lifts modifiers still held down,
 * then presses and releases the keys. All of it runs on the connection opened in the constructor.
 */
#include "Platform/X11/XcbKeySynthesizer.h"

#include "Platform/Session.h"
#include "Platform/X11/XcbConnection.h"

#include <QGuiApplication>

#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <memory>

namespace {

// The unshifted v: where a keystroke has Shift, it is pressed as a key of its own.
constexpr xcb_keysym_t keysymV = 0x0076;
constexpr xcb_keysym_t keysymInsert = 0xff63;
constexpr xcb_keysym_t keysymControlL = 0xffe3;
constexpr xcb_keysym_t keysymShiftL = 0xffe1;

// Modifiers first, the key last.
QList<xcb_keysym_t> keysymsOf(PasteKeystroke keystroke) {
    switch (keystroke) {
    case PasteKeystroke::controlV:
        return {keysymControlL, keysymV};
    case PasteKeystroke::controlShiftV:
        return {keysymControlL, keysymShiftL, keysymV};
    case PasteKeystroke::shiftInsert:
        return {keysymShiftL, keysymInsert};
    }
    return {};
}

// The range also takes in Caps_Lock (0xffe5) and Shift_Lock (0xffe6); Num_Lock (0xff7f) stays
// outside.
bool isModifierKeysym(xcb_keysym_t sym) {
    // Shift_L … Hyper_R, ISO_Level3_Shift, ISO_Level5_Shift, Mode_switch
    return (sym >= 0xffe1 && sym <= 0xffee) || sym == 0xfe03 || sym == 0xfe11 || sym == 0xff7e;
}

struct KeySymbolsFree {
    void operator()(xcb_key_symbols_t* symbols) const { xcb_key_symbols_free(symbols); }
};

class NoKeySynthesizer : public KeySynthesizer {
public:
    bool isAvailable() override { return false; }
    bool sendPaste(PasteKeystroke) override { return false; }
};

} // namespace

KeySynthesizer::~KeySynthesizer() = default;

KeySynthesizer& KeySynthesizer::shared() {
    static KeySynthesizer* const instance = []() -> KeySynthesizer* {
        if (QGuiApplication::platformName() == QLatin1String("xcb"))
            return new XcbKeySynthesizer;
        return new NoKeySynthesizer;
    }();
    return *instance;
}

// Makes no platform check, unlike shared(): whether the display can be used shows only in
// isAvailable().
std::unique_ptr<KeySynthesizer> KeySynthesizer::forDisplay(const QByteArray& display) {
    return std::make_unique<XcbKeySynthesizer>(display);
}

XcbKeySynthesizer::XcbKeySynthesizer(const QByteArray& display) {
    // With a null name xcb reads DISPLAY. A failed connection is still an object to free, so the
    // destructor disconnects it as well.
    m_connection = xcb_connect(display.isEmpty() ? nullptr : display.constData(), nullptr);
    if (!m_connection || xcb_connection_has_error(m_connection))
        return;
    // The reply belongs to xcb's cache for this connection and must not be freed.
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(m_connection, &xcb_test_id);
    m_hasXTest = extension && extension->present;
}

XcbKeySynthesizer::~XcbKeySynthesizer() {
    if (m_connection)
        xcb_disconnect(m_connection);
}

bool XcbKeySynthesizer::isAvailable() {
    // Under Wayland XTest reaches XWayland's clients only, not the application pasted into.
    return !Session::isWayland() && m_hasXTest && m_connection && !xcb_connection_has_error(m_connection);
}

bool XcbKeySynthesizer::sendPaste(PasteKeystroke keystroke) {
    if (!isAvailable())
        return false;
    // A fresh table each time: the keymap may have changed since the last paste.
    std::unique_ptr<xcb_key_symbols_t, KeySymbolsFree> symbols(xcb_key_symbols_alloc(m_connection));
    if (!symbols)
        return false;
    // Every keycode is found before any event goes out, so a key missing from the layout fails the
    // paste with the keyboard untouched.
    QList<xcb_keycode_t> keys;
    for (const xcb_keysym_t sym : keysymsOf(keystroke)) {
        std::unique_ptr<xcb_keycode_t, XcbFree> codes(xcb_key_symbols_get_keycode(symbols.get(), sym));
        if (!codes || *codes.get() == XCB_NO_SYMBOL)
            return false;
        keys.append(*codes.get());
    }

    // Modifiers the user still holds (the hot key's Shift or Super) would turn the paste into
    // another shortcut: release them first.
    XcbReply<xcb_query_keymap_reply_t> keymap(
        xcb_query_keymap_reply(m_connection, xcb_query_keymap(m_connection), nullptr));
    if (keymap) {
        // One bit per keycode, starting at 8, the lowest X allows: keycode 50 is bit 2 of byte 6.
        // Without a reply the releases are skipped and the paste is still sent.
        for (int code = 8; code < 256; ++code) {
            if (!(keymap->keys[code / 8] & (1 << (code % 8))))
                continue;
            bool modifier = false;
            // One modifier in the first four columns is enough, as a key can carry a different
            // keysym with Shift or in the second group.
            for (int column = 0; column < 4 && !modifier; ++column)
                modifier =
                    isModifierKeysym(xcb_key_symbols_get_keysym(symbols.get(), xcb_keycode_t(code), column));
            if (modifier)
                xcb_test_fake_input(m_connection, XCB_KEY_RELEASE, uint8_t(code), XCB_CURRENT_TIME, XCB_NONE,
                                    0, 0, 0);
        }
    }
    for (const xcb_keycode_t key : std::as_const(keys))
        xcb_test_fake_input(m_connection, XCB_KEY_PRESS, key, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    // Released in reverse, so the modifiers are down for the whole stroke of the last key:
    // Control, Shift, V down, then V, Shift, Control up.
    for (auto key = keys.crbegin(); key != keys.crend(); ++key)
        xcb_test_fake_input(m_connection, XCB_KEY_RELEASE, *key, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    // A round trip, so the events are in the server before we return.
    XcbReply<xcb_get_input_focus_reply_t> sync(
        xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
    // The fake events are unchecked requests, so true means the connection survived the round
    // trip, not that an application pasted.
    return !xcb_connection_has_error(m_connection);
}
