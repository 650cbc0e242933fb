#pragma once

#include "Platform/HotkeyGrabber.h"
#include "Platform/KeyGrabs.h"

#include <QAbstractNativeEventFilter>
#include <QHash>

#include <optional>

#include <xcb/xcb.h>

class XcbInputHold;

// Passive key grabs on the root window, one per lock-key variant, asynchronous: the server
// ends the keyboard's grab at the key's release by itself, whatever Larkspan is doing. A hot
// key that holds the input is grabbed on the input hold's connection, whose thread takes the
// devices at the press; the others on Qt's.
class XcbHotkeyGrabber final : public HotkeyGrabber, private QAbstractNativeEventFilter {
public:
    XcbHotkeyGrabber();
    ~XcbHotkeyGrabber() override;

    int grab(std::uint32_t identifier, std::uint32_t keyCode, std::uint32_t modifiers) override;
    int grabHolding(std::uint32_t identifier, std::uint32_t keyCode, std::uint32_t modifiers) override;
    void ungrab(std::uint32_t identifier) override;

private:
    struct Wanted {
        std::uint32_t keyCode;
        std::uint32_t modifiers;
        bool holds = false;
    };
    struct Held {
        xcb_keycode_t keycode = 0;
        std::uint16_t mods = 0;
        QList<KeyGrabs::Grab> grabs; // with each lock-key variant
        bool holds = false;
    };

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;
    void readModifiers();
    QList<std::uint16_t> locks() const;
    // The physical key and real modifiers of a stored combination, with their grabs.
    std::optional<Held> physical(const Wanted& wanted) const;
    int grabWanted(std::uint32_t identifier, const Wanted& wanted);
    int grabPhysical(std::uint32_t identifier, const Wanted& wanted);
    // The connection a hot key is grabbed on.
    xcb_connection_t* connectionFor(bool holds) const;
    // Takes the grabs, checked; on a failure releases those it took and gives the X error.
    int take(const QList<KeyGrabs::Grab>& grabs, bool holds);
    void release(const QList<KeyGrabs::Grab>& grabs, bool holds);
    // Tells the input hold which presses are its own, and which key cancels (Escape, wherever
    // the keymap puts it).
    void updateTriggers();
    void updateCancelKey();
    void regrabAfterKeymapChange();
    // A press that is not an auto-repeat; the hold's presses come already sorted.
    void pressed(xcb_keycode_t keycode, std::uint16_t state, bool holds);
    void keymapChanged();

    xcb_connection_t* m_connection;
    xcb_window_t m_root;
    std::uint8_t m_xkbFirstEvent = 0;
    std::uint16_t m_super = XCB_MOD_MASK_4;
    std::uint16_t m_alt = XCB_MOD_MASK_1;
    std::uint16_t m_numLock = XCB_MOD_MASK_2;
    std::uint16_t m_scrollLock = 0;
    QHash<std::uint32_t, Wanted> m_wanted;
    QHash<std::uint32_t, Held> m_held;
    KeyGrabs::Presses m_presses;
    // None when the hold has no connection: every hot key is grabbed on Qt's then.
    XcbInputHold* m_hold = nullptr;
    bool m_reloadPending = false;
};
