#pragma once

#include "Shared/HotkeyBinding.h"

#include <QHash>

#include <cstdint>
#include <functional>

class HotkeyGrabber;

// The one owner of Larkspan's global hot keys, keyed by a numeric identifier; dispatches a
// press to the callback stored for its identifier. Main thread only.
class HotkeyCenter {
public:
    // "KQZT".
    static constexpr std::uint32_t signature = 0x4B515A54;
    // Identifier of trial registrations; never an action's.
    static constexpr std::uint32_t probeIdentifier = 0xFFFF;

    static HotkeyCenter& shared();

    explicit HotkeyCenter(HotkeyGrabber& grabber);
    HotkeyCenter(const HotkeyCenter&) = delete;
    HotkeyCenter& operator=(const HotkeyCenter&) = delete;

    // Registers the binding under the identifier; 0 on success, otherwise the failure status.
    // holdsInput: a press takes the pointer and the keyboard for what it opens (a capture).
    int registerHotkey(std::uint32_t identifier, const HotkeyBinding& binding, bool holdsInput = false);
    // Releases the identifier's registration, if any, and drops its callback.
    void unregisterHotkey(std::uint32_t identifier);
    bool isRegistered(std::uint32_t identifier) const { return m_references.contains(identifier); }

    // Trial registration under probeIdentifier, released at once: 0 when the combination is
    // free. A combination Larkspan itself holds counts as taken and its grab is left alone.
    int probe(const HotkeyBinding& binding);

    // What a press of each identifier runs.
    QHash<std::uint32_t, std::function<void()>> handlers;

    // A registration lost after a keymap change, already released; the status says why.
    std::function<void(std::uint32_t identifier, int status)> onLost;

    // Runs the handler of an identifier, if any; a press without one is swallowed.
    void dispatch(std::uint32_t identifier);

private:
    HotkeyGrabber& m_grabber;
    QHash<std::uint32_t, HotkeyBinding> m_references;
};
