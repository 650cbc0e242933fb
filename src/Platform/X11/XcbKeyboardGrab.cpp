/*
 * Holds the keyboard for one of our windows through an active X grab on the shared connection, or
 * refuses each grab when there is no such connection. The choice is made once, at the first call
 * of shared(), and lasts for the process. A grab waits for the server's verdict and records it,
 * and release acts only on a recorded success.
 */
#include "Platform/X11/XcbKeyboardGrab.h"

#include "Platform/X11/XcbConnection.h"

namespace {

class NoKeyboardGrab final : public KeyboardGrab {
public:
    bool grab(std::uint64_t) override { return false; }
    void release() override {}
    bool isHeld() const override { return false; }
};

} // namespace

KeyboardGrab& KeyboardGrab::shared() {
    static KeyboardGrab* const instance = []() -> KeyboardGrab* {
        if (xcb_connection_t* connection = XcbConnection::get())
            return new XcbKeyboardGrab(connection);
        return new NoKeyboardGrab;
    }();
    return *instance;
}

XcbKeyboardGrab::XcbKeyboardGrab(xcb_connection_t* connection) : m_connection(connection) {}

bool XcbKeyboardGrab::grab(std::uint64_t window) {
    if (window == 0)
        return false;
    // A grab by the same client on another window simply moves; CurrentTime never loses
    // against an earlier grab of ours.
    XcbReply<xcb_grab_keyboard_reply_t> reply(
        xcb_grab_keyboard_reply(m_connection,
                                xcb_grab_keyboard(m_connection, 1, xcb_window_t(window), XCB_CURRENT_TIME,
                                                  XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
                                nullptr));
    // No reply counts as a refusal, the same as a status such as AlreadyGrabbed.
    m_held = reply && reply->status == XCB_GRAB_STATUS_SUCCESS;
    return m_held;
}

void XcbKeyboardGrab::release() {
    if (!m_held)
        return;
    m_held = false;
    xcb_ungrab_keyboard(m_connection, XCB_CURRENT_TIME);
    // An ungrab has no reply to wait for, so without the flush it could sit in the output buffer
    // while the keyboard stays grabbed.
    xcb_flush(m_connection);
}
