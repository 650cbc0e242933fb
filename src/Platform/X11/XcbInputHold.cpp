#include "Platform/X11/XcbInputHold.h"

#include "Platform/X11/XcbConnection.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <utility>

namespace {

class NoInputHold final : public InputHold {
public:
    Held take() override { return {}; }
    Held held() const override { return {}; }
    void deliverTo(std::function<void(const Event&)>) override {}
    void release() override {}
};

// A pointer held for a minute sends a few thousand moves; past this, runs of them keep only
// their last.
constexpr std::size_t keptLimit = 4096;

// How often the server's key state is read while a key taken for down may be let go where the
// hold cannot see it. A key let go and pressed again within this is taken for held.
constexpr int keyStateCheckMs = 20;

} // namespace

InputHold& InputHold::shared() {
    static InputHold* const instance = []() -> InputHold* {
        if (XcbInputHold* hold = XcbInputHold::instance())
            return hold;
        return new NoInputHold;
    }();
    return *instance;
}

XcbInputHold* XcbInputHold::instance() {
    static XcbInputHold* const instance = []() -> XcbInputHold* {
        if (!XcbConnection::get())
            return nullptr;
        int screenNumber = 0;
        xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
        if (!c || xcb_connection_has_error(c)) {
            if (c)
                xcb_disconnect(c);
            return nullptr;
        }
        auto roots = xcb_setup_roots_iterator(xcb_get_setup(c));
        for (int i = 0; i < screenNumber && roots.rem; ++i)
            xcb_screen_next(&roots);
        if (!roots.rem) {
            xcb_disconnect(c);
            return nullptr;
        }
        return new XcbInputHold(c, roots.data->root);
    }();
    return instance;
}

XcbInputHold::XcbInputHold(xcb_connection_t* connection, xcb_window_t root)
    : m_c(connection), m_root(root), m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      m_context(std::make_unique<QObject>()) {
    // Not a WorkQueue: it serves the connection for the whole process and must never wait
    // for anything but the X server.
    m_thread = std::jthread([this](std::stop_token stop) { run(stop); });
}

XcbInputHold::~XcbInputHold() {
    m_thread.request_stop();
    wake();
    if (m_thread.joinable())
        m_thread.join();
    if (m_wake >= 0)
        ::close(m_wake);
    xcb_disconnect(m_c);
}

void XcbInputHold::wake() {
    const std::uint64_t one = 1;
    if (m_wake >= 0)
        (void)!::write(m_wake, &one, sizeof one);
}

void XcbInputHold::setTriggers(const QList<KeyGrabs::Grab>& triggers) {
    std::lock_guard lock(m_mutex);
    m_triggers = triggers;
}

void XcbInputHold::run(std::stop_token stop) {
    pollfd fds[2] = {{xcb_get_file_descriptor(m_c), POLLIN, 0}, {m_wake, POLLIN, 0}};
    while (!stop.stop_requested() && !xcb_connection_has_error(m_c)) {
        int timeout = -1;
        bool keysUnseen = false;
        {
            std::lock_guard lock(m_mutex);
            if (m_phase == Phase::waiting) {
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(m_deadline - Clock::now()).count();
                timeout = int(std::max<long long>(0, left));
            }
            keysUnseen = !m_held.keyboard && m_presses.anyDown();
        }
        if (keysUnseen) {
            checkKeyState();
            timeout = timeout < 0 ? keyStateCheckMs : std::min(timeout, keyStateCheckMs);
        }
        // Events another thread's reply read from the socket are already queued.
        xcb_generic_event_t* first = xcb_poll_for_queued_event(m_c);
        if (!first) {
            ::poll(fds, 2, timeout);
            if (fds[1].revents & POLLIN) {
                std::uint64_t count = 0;
                (void)!::read(m_wake, &count, sizeof count);
            }
            first = xcb_poll_for_event(m_c);
        }
        for (xcb_generic_event_t* event = first; event; event = xcb_poll_for_event(m_c)) {
            handle(event);
            std::free(event);
        }
        std::lock_guard lock(m_mutex);
        if (m_phase == Phase::waiting && Clock::now() >= m_deadline) {
            // Nobody took them in time: other applications get their input back.
            giveBackDevices();
            m_kept.clear();
            m_phase = Phase::idle;
        }
    }
}

void XcbInputHold::handle(const xcb_generic_event_t* event) {
    // A set high bit marks an event sent by another client.
    if (event->response_type & 0x80)
        return;
    std::lock_guard lock(m_mutex);
    const bool holding = m_phase == Phase::waiting || m_phase == Phase::delivering;
    switch (event->response_type & 0x7f) {
    case XCB_KEY_PRESS: {
        const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
        if (key->event != m_root)
            return;
        const bool isNew = m_presses.pressed(key->detail, key->time);
        if (!m_held.keyboard) {
            // Only a passive grab of ours sends a press now: a hot key that starts a hold.
            const bool trigger =
                m_triggers.contains(KeyGrabs::Grab{key->detail, std::uint16_t(key->state & 0xff)});
            if (!trigger)
                return;
            if (!isNew) {
                // A repeat of a hot key held on: its grab stopped the pointer, which nothing
                // else would free before the key's release.
                xcb_allow_events(m_c, XCB_ALLOW_ASYNC_POINTER, XCB_CURRENT_TIME);
                xcb_flush(m_c);
                return;
            }
            m_kept.clear();
            m_taken = grabDevices();
            m_phase = Phase::waiting;
            m_claimed = false;
            m_rightDown = false;
            m_deadline = Clock::now() + unclaimedLimit;
            const std::uint8_t keycode = key->detail;
            const std::uint16_t state = key->state;
            QMetaObject::invokeMethod(
                m_context.get(),
                [this, keycode, state] {
                    if (onTrigger)
                        onTrigger(keycode, state);
                },
                Qt::QueuedConnection);
            return;
        }
        keep({Event::Kind::key, QPointF(key->root_x, key->root_y), 0, false, key->detail});
        if (key->detail == m_cancelKey) {
            giveBackDevices();
            m_phase = Phase::closing;
        } else {
            xcb_allow_events(m_c, XCB_ALLOW_SYNC_KEYBOARD, XCB_CURRENT_TIME);
            xcb_flush(m_c);
        }
        return;
    }
    case XCB_KEY_RELEASE: {
        const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
        m_presses.released(key->detail, key->time);
        if (m_held.keyboard) {
            xcb_allow_events(m_c, XCB_ALLOW_SYNC_KEYBOARD, XCB_CURRENT_TIME);
            xcb_flush(m_c);
        }
        return;
    }
    case XCB_BUTTON_PRESS:
    case XCB_BUTTON_RELEASE: {
        const auto* button = reinterpret_cast<const xcb_button_press_event_t*>(event);
        if (!holding || !m_held.pointer || button->event != m_root)
            return;
        const bool press = (event->response_type & 0x7f) == XCB_BUTTON_PRESS;
        keep({press ? Event::Kind::press : Event::Kind::release, QPointF(button->root_x, button->root_y),
              button->detail, (button->state & XCB_BUTTON_MASK_1) != 0, 0});
        // A right-click cancels: the devices go back with its release, which stays ours.
        if (button->detail == 3 && press) {
            m_rightDown = true;
        } else if (button->detail == 3 && m_rightDown) {
            giveBackDevices();
            m_phase = Phase::closing;
        }
        return;
    }
    case XCB_MOTION_NOTIFY: {
        const auto* motion = reinterpret_cast<const xcb_motion_notify_event_t*>(event);
        if (!holding || !m_held.pointer || motion->event != m_root)
            return;
        keep({Event::Kind::motion, QPointF(motion->root_x, motion->root_y), 0,
              (motion->state & XCB_BUTTON_MASK_1) != 0, 0});
        return;
    }
    default:
        return;
    }
}

void XcbInputHold::checkKeyState() {
    XcbReply<xcb_query_keymap_reply_t> keymap(xcb_query_keymap_reply(m_c, xcb_query_keymap(m_c), nullptr));
    if (!keymap)
        return;
    std::lock_guard lock(m_mutex);
    // Held again meanwhile: the releases come to the hold itself.
    if (m_held.keyboard)
        return;
    for (const std::uint8_t keycode : m_presses.down()) {
        if (!(keymap->keys[keycode / 8] & (1u << (keycode % 8))))
            m_presses.releasedUnseen(keycode);
    }
}

InputHold::Held XcbInputHold::grabDevices() {
    // Owner events off: everything is reported against the root, which no window of ours is.
    constexpr std::uint16_t events =
        XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION;
    const auto pointer = xcb_grab_pointer(m_c, 0, m_root, events, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC,
                                          XCB_WINDOW_NONE, XCB_CURSOR_NONE, XCB_CURRENT_TIME);
    const auto keyboard =
        xcb_grab_keyboard(m_c, 0, m_root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_SYNC);
    // The hot key's grab stopped the pointer at the press: what it did since comes to us now.
    xcb_allow_events(m_c, XCB_ALLOW_ASYNC_POINTER, XCB_CURRENT_TIME);
    XcbReply<xcb_grab_pointer_reply_t> pointerReply(xcb_grab_pointer_reply(m_c, pointer, nullptr));
    XcbReply<xcb_grab_keyboard_reply_t> keyboardReply(xcb_grab_keyboard_reply(m_c, keyboard, nullptr));
    m_held.pointer = pointerReply && pointerReply->status == XCB_GRAB_STATUS_SUCCESS;
    m_held.keyboard = keyboardReply && keyboardReply->status == XCB_GRAB_STATUS_SUCCESS;
    if (m_held.keyboard) {
        // Synchronous: one key at a time, each let through once this thread has seen the last.
        xcb_allow_events(m_c, XCB_ALLOW_SYNC_KEYBOARD, XCB_CURRENT_TIME);
        xcb_flush(m_c);
    }
    return m_held;
}

void XcbInputHold::giveBackDevices() {
    if (!m_held.pointer && !m_held.keyboard)
        return;
    if (std::exchange(m_held.pointer, false))
        xcb_ungrab_pointer(m_c, XCB_CURRENT_TIME);
    if (std::exchange(m_held.keyboard, false))
        xcb_ungrab_keyboard(m_c, XCB_CURRENT_TIME);
    xcb_flush(m_c);
}

void XcbInputHold::keep(const Event& event) {
    if (m_kept.size() >= keptLimit) {
        if (event.kind != Event::Kind::motion || m_kept.back().kind != Event::Kind::motion ||
            m_kept.back().leftDown != event.leftDown)
            return;
        m_kept.back() = event;
    } else {
        m_kept.push_back(event);
    }
    if (m_phase == Phase::delivering || (m_phase == Phase::closing && m_receiver))
        postDrain();
}

void XcbInputHold::postDrain() {
    if (std::exchange(m_drainPosted, true))
        return;
    QMetaObject::invokeMethod(
        m_context.get(), [this] { drain(); }, Qt::QueuedConnection);
}

void XcbInputHold::drain() {
    std::vector<Event> kept;
    {
        std::lock_guard lock(m_mutex);
        m_drainPosted = false;
        if (m_phase == Phase::idle || !m_receiver)
            return;
        kept.swap(m_kept);
    }
    for (const Event& event : kept) {
        if (!m_receiver)
            return;
        const auto receive = m_receiver;
        receive(event);
    }
}

InputHold::Held XcbInputHold::take() {
    Held taken;
    {
        std::lock_guard lock(m_mutex);
        if (m_phase == Phase::idle) {
            m_kept.clear();
            m_taken = grabDevices();
            if (!m_taken.pointer && !m_taken.keyboard)
                return {};
            m_phase = Phase::waiting;
            m_rightDown = false;
            m_deadline = Clock::now() + unclaimedLimit;
        }
        m_claimed = true;
        taken = m_taken;
    }
    wake();
    return taken;
}

InputHold::Held XcbInputHold::held() const {
    std::lock_guard lock(m_mutex);
    return m_phase == Phase::idle ? Held{} : m_taken;
}

void XcbInputHold::deliverTo(std::function<void(const Event&)> receiver) {
    {
        std::lock_guard lock(m_mutex);
        if (m_phase == Phase::idle)
            return;
        if (m_phase == Phase::waiting)
            m_phase = Phase::delivering;
        m_receiver = std::move(receiver);
    }
    drain();
}

void XcbInputHold::release() {
    m_receiver = nullptr;
    {
        std::lock_guard lock(m_mutex);
        m_kept.clear();
        m_phase = Phase::idle;
        m_claimed = false;
        if (m_held.pointer || m_held.keyboard) {
            giveBackDevices();
            // Done in the server before this returns: a grab Qt's connection asks for next
            // finds the devices free.
            XcbReply<xcb_get_input_focus_reply_t>(
                xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr));
        }
    }
    wake();
}

void XcbInputHold::releaseUnclaimed() {
    {
        std::lock_guard lock(m_mutex);
        if (m_claimed || m_phase == Phase::idle || m_phase == Phase::delivering)
            return;
    }
    release();
}
