#pragma once

#include <cstdint>
#include <functional>

// System-wide key grabs. Key codes and masks are the stored virtual ones (V 9, ⇧⌘ 0x300);
// the implementation maps them to physical keys and the real modifiers, and also grabs the
// combination with Caps Lock, NumLock and Scroll Lock on.
class HotkeyGrabber {
public:
    // Status of a grab: 0 success; X errors keep their number (BadAccess 10: another
    // client holds it).
    static constexpr int success = 0;
    static constexpr int badAccess = 10;
    // No X11 session: nothing can be grabbed.
    static constexpr int notAvailable = -1;
    // The key has no physical key in the current keymap.
    static constexpr int noSuchKey = -2;
    // The identifier already holds a grab.
    static constexpr int identifierInUse = -3;

    virtual ~HotkeyGrabber();

    // The X11 grabber when the session is X11, otherwise one whose grabs all fail.
    static HotkeyGrabber& shared();

    // Checked synchronously: a failed grab leaves nothing behind.
    virtual int grab(std::uint32_t identifier, std::uint32_t keyCode, std::uint32_t modifiers) = 0;
    // As grab(), and a press of it also takes the pointer and the keyboard at once for what it
    // opens (see InputHold), before the main thread has seen it.
    virtual int grabHolding(std::uint32_t identifier, std::uint32_t keyCode, std::uint32_t modifiers) {
        return grab(identifier, keyCode, modifiers);
    }
    virtual void ungrab(std::uint32_t identifier) = 0;

    // One call per physical press of a grabbed combination (auto-repeat filtered).
    std::function<void(std::uint32_t identifier)> onPressed;
    // A grab that could not be taken again after a keymap change; the identifier is released.
    std::function<void(std::uint32_t identifier, int status)> onLost;
};
