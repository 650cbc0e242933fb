#pragma once

#include <cstdint>

// An active grab of the whole keyboard for one of Larkspan's windows, so that a key
// combination reaches that window even when a global grab (ours or the window manager's)
// would otherwise take it. Key events still arrive through the toolkit as usual.
class KeyboardGrab {
public:
    virtual ~KeyboardGrab();

    // The X11 grab when the session is X11, otherwise one that grabs nothing.
    static KeyboardGrab& shared();

    // Grabs the keyboard for the window (a native window id); false when another client
    // holds the keyboard or there is nothing to grab. A held grab moves to the new window.
    virtual bool grab(std::uint64_t window) = 0;
    // Releases the grab; nothing when none is held.
    virtual void release() = 0;
    virtual bool isHeld() const = 0;
};
