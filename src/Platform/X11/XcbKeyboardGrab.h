#pragma once

#include "Platform/KeyboardGrab.h"

#include <xcb/xcb.h>

// GrabKeyboard on Qt's connection with owner events on, so Qt keeps delivering the keys
// to the focused widget while no passive grab can fire.
class XcbKeyboardGrab final : public KeyboardGrab {
public:
    explicit XcbKeyboardGrab(xcb_connection_t* connection);

    bool grab(std::uint64_t window) override;
    void release() override;
    bool isHeld() const override { return m_held; }

private:
    xcb_connection_t* m_connection;
    bool m_held = false;
};
