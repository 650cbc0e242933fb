/*
 * Holds the mouse pointer for one of our windows through an active X grab on the shared
 * connection, or refuses each grab when there is none. The first call of shared() decides between
 * the two for the life of the process. A grab blocks until the server answers, and the recorded
 * result decides whether release has anything to undo.
 */
#include "Platform/PointerGrab.h"

#include "Platform/X11/XcbConnection.h"

namespace {

class NoPointerGrab final : public PointerGrab {
public:
    bool grab(std::uint64_t) override { return false; }
    void release() override {}
    bool isHeld() const override { return false; }
};

// GrabPointer on Qt's connection with owner events on: over our own windows the events go
// where they would anyway, so every overlay window keeps its own moves and clicks.
class XcbPointerGrab final : public PointerGrab {
public:
    explicit XcbPointerGrab(xcb_connection_t* connection) : m_connection(connection) {}

    bool grab(std::uint64_t window) override {
        if (window == 0)
            return false;
        // Used for events reported to the grab window itself; with owner events on, our other
        // windows receive what they selected.
        constexpr std::uint16_t events = XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                         XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_ENTER_WINDOW |
                                         XCB_EVENT_MASK_LEAVE_WINDOW;
        // No confining window and no cursor: the pointer can still leave the window and keeps the
        // shape it would have anyway.
        XcbReply<xcb_grab_pointer_reply_t> reply(xcb_grab_pointer_reply(
            m_connection,
            xcb_grab_pointer(m_connection, 1, xcb_window_t(window), events, XCB_GRAB_MODE_ASYNC,
                             XCB_GRAB_MODE_ASYNC, XCB_WINDOW_NONE, XCB_CURSOR_NONE, XCB_CURRENT_TIME),
            nullptr));
        m_held = reply && reply->status == XCB_GRAB_STATUS_SUCCESS;
        return m_held;
    }

    void release() override {
        if (!m_held)
            return;
        // Cleared first, so isHeld() is false from here and a second release sends nothing.
        m_held = false;
        xcb_ungrab_pointer(m_connection, XCB_CURRENT_TIME);
        // The ungrab has no reply, so only the flush makes sure it leaves the output buffer now.
        xcb_flush(m_connection);
    }

    bool isHeld() const override { return m_held; }

private:
    xcb_connection_t* m_connection;
    bool m_held = false;
};

} // namespace

PointerGrab& PointerGrab::shared() {
    static PointerGrab* const instance = []() -> PointerGrab* {
        if (xcb_connection_t* connection = XcbConnection::get())
            return new XcbPointerGrab(connection);
        return new NoPointerGrab;
    }();
    return *instance;
}
