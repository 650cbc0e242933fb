#pragma once

#include <cstdint>

// An active grab of the pointer for Larkspan's windows, so that no click reaches another
// application while a picking overlay is up. Events over Larkspan's own windows still arrive
// through the toolkit as usual.
class PointerGrab {
public:
    virtual ~PointerGrab();

    // The X11 grab when the session is X11, otherwise one that grabs nothing.
    static PointerGrab& shared();

    // Grabs the pointer for the window (a native window id); false when another client holds
    // it or there is nothing to grab. A held grab moves to the new window.
    virtual bool grab(std::uint64_t window) = 0;
    // Releases the grab; nothing when none is held.
    virtual void release() = 0;
    virtual bool isHeld() const = 0;
};
