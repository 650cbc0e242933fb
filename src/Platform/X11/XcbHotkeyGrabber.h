#pragma once

#include "Platform/HotkeyGrabber.h"
#include "Platform/KeyGrabs.h"

#include <QAbstractNativeEventFilter>
#include <QHash>
#include <QSet>

#include <optional>

#include <xcb/xcb.h>

// Passive key grabs on the root window over Qt's connection, one per lock-key variant.
class XcbHotkeyGrabber final : public HotkeyGrabber, private QAbstractNativeEventFilter {
public:
    XcbHotkeyGrabber();
    ~XcbHotkeyGrabber() override;

    int grab(std::uint32_t identifier, std::uint32_t keyCode, std::uint32_t modifiers) override;
    void ungrab(std::uint32_t identifier) override;

private:
    struct Wanted {
        std::uint32_t keyCode;
        std::uint32_t modifiers;
    };
    struct Held {
        xcb_keycode_t keycode = 0;
        std::uint16_t mods = 0;
        QList<KeyGrabs::Grab> grabs; // with each lock-key variant
    };

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;
    void readModifiers();
    QList<std::uint16_t> locks() const;
    // The physical key and real modifiers of a stored combination, with their grabs.
    std::optional<Held> physical(const Wanted& wanted) const;
    int grabPhysical(std::uint32_t identifier, const Wanted& wanted);
    // Takes the grabs, checked; on a failure releases those it took and gives the X error.
    int take(const QList<KeyGrabs::Grab>& grabs);
    void release(const QList<KeyGrabs::Grab>& grabs);
    void regrabAfterKeymapChange();
    void keyPressed(xcb_keycode_t keycode, std::uint16_t state, xcb_timestamp_t time);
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
    QSet<xcb_keycode_t> m_down;
    QHash<xcb_keycode_t, xcb_timestamp_t> m_pressedAt;
    QHash<xcb_keycode_t, xcb_timestamp_t> m_releasedAt;
    bool m_reloadPending = false;
};
