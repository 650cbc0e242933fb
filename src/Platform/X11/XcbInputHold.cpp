#include "Platform/InputHold.h"

#include "Platform/X11/XcbConnection.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>

#include <utility>
#include <vector>

namespace {

class NoInputHold final : public InputHold {
public:
    Held take() override { return {}; }
    Held held() const override { return {}; }
    void deliverTo(std::function<void(const Event&)>) override {}
    void release() override {}
};

// Active grabs of the pointer and the keyboard on the root window over Qt's connection, owner
// events off: every event is reported against the root, which Qt has no window for, so it
// reaches no widget and no other client; this filter takes it first.
class XcbInputHold final : public InputHold, private QAbstractNativeEventFilter {
public:
    XcbInputHold(xcb_connection_t* connection, xcb_window_t root) : m_c(connection), m_root(root) {}

    Held take() override {
        if (!m_held.pointer) {
            constexpr std::uint16_t events =
                XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION;
            XcbReply<xcb_grab_pointer_reply_t> reply(xcb_grab_pointer_reply(
                m_c,
                xcb_grab_pointer(m_c, 0, m_root, events, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_WINDOW_NONE,
                                 XCB_CURSOR_NONE, XCB_CURRENT_TIME),
                nullptr));
            m_held.pointer = reply && reply->status == XCB_GRAB_STATUS_SUCCESS;
        }
        if (!m_held.keyboard) {
            XcbReply<xcb_grab_keyboard_reply_t> reply(xcb_grab_keyboard_reply(
                m_c, xcb_grab_keyboard(m_c, 0, m_root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
                nullptr));
            m_held.keyboard = reply && reply->status == XCB_GRAB_STATUS_SUCCESS;
        }
        if ((m_held.pointer || m_held.keyboard) && !m_filtering) {
            // Installed last, asked first: before the hot-key filter, which takes root keys too.
            QCoreApplication::instance()->installNativeEventFilter(this);
            m_filtering = true;
        }
        return m_held;
    }

    Held held() const override { return m_held; }

    void deliverTo(std::function<void(const Event&)> receiver) override {
        if (!m_held.pointer && !m_held.keyboard)
            return;
        m_receiver = std::move(receiver);
        std::vector<Event> kept = std::exchange(m_kept, {});
        for (const Event& event : kept) {
            if (!m_receiver)
                return;
            const auto receive = m_receiver;
            receive(event);
        }
    }

    void release() override {
        m_receiver = nullptr;
        m_kept.clear();
        if (m_filtering) {
            QCoreApplication::instance()->removeNativeEventFilter(this);
            m_filtering = false;
        }
        if (!m_held.pointer && !m_held.keyboard)
            return;
        if (std::exchange(m_held.pointer, false))
            xcb_ungrab_pointer(m_c, XCB_CURRENT_TIME);
        if (std::exchange(m_held.keyboard, false))
            xcb_ungrab_keyboard(m_c, XCB_CURRENT_TIME);
        xcb_flush(m_c);
    }

private:
    // A pointer held for a minute sends a few thousand moves; runs of them keep only their last.
    static constexpr std::size_t keptLimit = 4096;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (eventType != "xcb_generic_event_t")
            return false;
        auto* event = static_cast<xcb_generic_event_t*>(message);
        // A set high bit marks an event sent by another client.
        if (event->response_type & 0x80)
            return false;
        switch (event->response_type & 0x7f) {
        case XCB_BUTTON_PRESS:
        case XCB_BUTTON_RELEASE: {
            auto* button = reinterpret_cast<xcb_button_press_event_t*>(event);
            if (!m_held.pointer || button->event != m_root)
                return false;
            const bool press = (event->response_type & 0x7f) == XCB_BUTTON_PRESS;
            keep({press ? Event::Kind::press : Event::Kind::release, QPointF(button->root_x, button->root_y),
                  button->detail, (button->state & XCB_BUTTON_MASK_1) != 0, 0});
            return true;
        }
        case XCB_MOTION_NOTIFY: {
            auto* motion = reinterpret_cast<xcb_motion_notify_event_t*>(event);
            if (!m_held.pointer || motion->event != m_root)
                return false;
            keep({Event::Kind::motion, QPointF(motion->root_x, motion->root_y), 0,
                  (motion->state & XCB_BUTTON_MASK_1) != 0, 0});
            return true;
        }
        case XCB_KEY_PRESS: {
            // Releases go on to the hot-key filter, which follows which keys are down.
            auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
            if (!m_held.keyboard || key->event != m_root)
                return false;
            keep({Event::Kind::key, QPointF(key->root_x, key->root_y), 0, false, key->detail});
            return true;
        }
        default:
            return false;
        }
    }

    void keep(const Event& event) {
        if (m_receiver) {
            const auto receive = m_receiver;
            receive(event);
            return;
        }
        if (event.kind == Event::Kind::motion && !m_kept.empty() && m_kept.back().kind == Event::Kind::motion &&
            m_kept.back().leftDown == event.leftDown) {
            m_kept.back() = event;
            return;
        }
        if (m_kept.size() < keptLimit)
            m_kept.push_back(event);
    }

    xcb_connection_t* m_c;
    xcb_window_t m_root;
    Held m_held;
    bool m_filtering = false;
    std::vector<Event> m_kept;
    std::function<void(const Event&)> m_receiver;
};

} // namespace

InputHold& InputHold::shared() {
    static InputHold* const instance = []() -> InputHold* {
        if (xcb_connection_t* connection = XcbConnection::get())
            return new XcbInputHold(connection, XcbConnection::root());
        return new NoInputHold;
    }();
    return *instance;
}
