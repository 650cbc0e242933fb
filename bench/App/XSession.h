#pragma once
// What the benchmarks that drive the real binary in a private X session share: a monotonic
// clock, event pumping, resident memory from /proc, XTest keys and clicks, screen reads, and
// _NET_WM_PING round trips that show how long larkspan's main thread is held.
#include <QCoreApplication>
#include <QFile>
#include <QRect>
#include <QSize>
#include <QThread>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <poll.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace BenchX {

inline double nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

inline void pump(int ms) {
    const double until = nowMs() + ms;
    while (nowMs() < until) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::usleep(500);
    }
}

inline bool pumpUntil(const std::function<bool()>& condition, int timeoutMs) {
    const double until = nowMs() + timeoutMs;
    while (nowMs() < until) {
        if (condition())
            return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        QThread::usleep(300);
    }
    return condition();
}

struct Status {
    double rss = 0, anon = 0, hwm = 0, pss = 0; // MB
};

// RssAnon is what the process costs a machine for good: its clean file pages go back to the page
// cache whenever memory is short. PSS shares each shared page among its users.
inline Status status(qint64 pid) {
    QFile file(QStringLiteral("/proc/%1/status").arg(pid));
    Status s;
    if (!file.open(QIODevice::ReadOnly))
        return s;
    for (const QByteArray& line : file.readAll().split('\n')) {
        const auto kb = [&] { return line.simplified().split(' ').value(1).toDouble() / 1024.0; };
        if (line.startsWith("VmRSS:"))
            s.rss = kb();
        else if (line.startsWith("RssAnon:"))
            s.anon = kb();
        else if (line.startsWith("VmHWM:"))
            s.hwm = kb();
    }
    QFile rollup(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    if (rollup.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : rollup.readAll().split('\n')) {
            if (line.startsWith("Pss:"))
                s.pss = line.simplified().split(' ').value(1).toDouble() / 1024.0;
        }
    }
    return s;
}

inline void report(const char* moment, const Status& s) {
    std::printf("%-58s RssAnon %6.1f MB  PSS %6.1f MB  VmRSS %6.1f MB\n", moment, s.anon, s.pss, s.rss);
    std::fflush(stdout);
}

// The bench's own X connection: key presses through XTest, screen reads, the window list.
class X {
public:
    X() : m_c(xcb_connect(nullptr, nullptr)) {
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data->root;
        m_symbols = xcb_key_symbols_alloc(m_c);
    }
    ~X() {
        xcb_key_symbols_free(m_symbols);
        xcb_disconnect(m_c);
    }

    void key(xcb_keysym_t sym, bool press) {
        xcb_keycode_t* codes = xcb_key_symbols_get_keycode(m_symbols, sym);
        if (!codes)
            return;
        xcb_test_fake_input(m_c, press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, codes[0], XCB_CURRENT_TIME, m_root, 0,
                            0, 0);
        free(codes);
        xcb_flush(m_c);
        sync();
    }
    void chord(std::initializer_list<xcb_keysym_t> syms) {
        for (xcb_keysym_t s : syms)
            key(s, true);
        for (auto it = std::rbegin(syms); it != std::rend(syms); ++it)
            key(*it, false);
    }
    void move(int x, int y) {
        xcb_test_fake_input(m_c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, m_root, int16_t(x), int16_t(y), 0);
        xcb_flush(m_c);
        sync();
    }
    void click(int x, int y, int button) {
        xcb_test_fake_input(m_c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, m_root, int16_t(x), int16_t(y), 0);
        xcb_test_fake_input(m_c, XCB_BUTTON_PRESS, uint8_t(button), XCB_CURRENT_TIME, m_root, 0, 0, 0);
        xcb_test_fake_input(m_c, XCB_BUTTON_RELEASE, uint8_t(button), XCB_CURRENT_TIME, m_root, 0, 0, 0);
        xcb_flush(m_c);
        sync();
    }
    void sync() { free(xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr)); }

    // Whether an override-redirect window of this size is mapped (an overlay or a stage), other
    // than the one given.
    bool showsOverrideRedirect(QSize size, xcb_window_t except = 0) {
        auto* tree = xcb_query_tree_reply(m_c, xcb_query_tree(m_c, m_root), nullptr);
        if (!tree)
            return false;
        bool found = false;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
            auto* attributes =
                xcb_get_window_attributes_reply(m_c, xcb_get_window_attributes(m_c, children[i]), nullptr);
            auto* geometry = xcb_get_geometry_reply(m_c, xcb_get_geometry(m_c, children[i]), nullptr);
            found = children[i] != except && attributes && geometry && attributes->override_redirect &&
                    attributes->map_state == XCB_MAP_STATE_VIEWABLE && geometry->width == size.width() &&
                    geometry->height == size.height();
            free(attributes);
            free(geometry);
        }
        free(tree);
        return found;
    }

    QByteArray pixels(const QRect& r) {
        auto* reply = xcb_get_image_reply(
            m_c,
            xcb_get_image(m_c, XCB_IMAGE_FORMAT_Z_PIXMAP, m_root, int16_t(r.x()), int16_t(r.y()), uint16_t(r.width()),
                          uint16_t(r.height()), ~0u),
            nullptr);
        if (!reply)
            return {};
        QByteArray data(reinterpret_cast<const char*>(xcb_get_image_data(reply)), xcb_get_image_data_length(reply));
        free(reply);
        return data;
    }

private:
    xcb_connection_t* m_c;
    xcb_window_t m_root = 0;
    xcb_key_symbols_t* m_symbols = nullptr;
};

constexpr xcb_keysym_t kSuper = 0xffeb, kShift = 0xffe1, kV = 0x0076, kEscape = 0xff1b, kDown = 0xff54,
                       kReturn = 0xff0d;

// Round trips of _NET_WM_PING to one window, on a thread and connection of their own; the
// longest one while larkspan's main thread is busy is its stall. Each ping alternates with a
// message to a window of this connection, whose round trip is the X server's own delay.
class Pinger {
public:
    enum Series { larkspan = 0, server = 1 };

    explicit Pinger(xcb_window_t window) : m_window(window) {
        m_thread = std::thread([this] { run(); });
    }
    ~Pinger() {
        m_stop = true;
        m_thread.join();
    }
    // Longest round trip of the pings sent between two moments (ms).
    double longest(Series series, double from, double to) {
        std::lock_guard lock(m_mutex);
        double most = 0;
        for (const auto& [sent, trip] : m_trips[series])
            if (sent >= from && sent <= to)
                most = std::max(most, trip);
        return most;
    }
    int count() {
        std::lock_guard lock(m_mutex);
        return int(m_trips[larkspan].size());
    }

private:
    void run() {
        xcb_connection_t* c = xcb_connect(nullptr, nullptr);
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        // Qt answers on the root window with StructureNotify | SubstructureRedirect.
        const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(c, screen->root, XCB_CW_EVENT_MASK, &mask);
        const xcb_window_t own = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, own, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        auto atom = [&](const char* name) {
            auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
            const xcb_atom_t a = r ? r->atom : 0;
            free(r);
            return a;
        };
        const xcb_atom_t protocols = atom("WM_PROTOCOLS"), ping = atom("_NET_WM_PING");
        uint32_t serial = 1;
        for (int turn = 0; !m_stop; ++turn) {
            const Series series = turn % 2 ? server : larkspan;
            const xcb_window_t target = series == larkspan ? m_window : own;
            xcb_client_message_event_t event{};
            event.response_type = XCB_CLIENT_MESSAGE;
            event.format = 32;
            event.window = target;
            event.type = protocols;
            event.data.data32[0] = ping;
            event.data.data32[1] = ++serial;
            event.data.data32[2] = target;
            const double sent = nowMs();
            xcb_send_event(c, 0, target, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
            xcb_flush(c);
            bool answered = false;
            while (!answered && !m_stop && nowMs() - sent < 10000) {
                pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
                poll(&fd, 1, 20);
                while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
                    if ((e->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                        auto* m = reinterpret_cast<xcb_client_message_event_t*>(e);
                        answered |= m->data.data32[0] == ping && m->data.data32[1] == serial;
                    }
                    free(e);
                }
            }
            if (answered) {
                std::lock_guard lock(m_mutex);
                m_trips[series].emplace_back(sent, nowMs() - sent);
            }
            usleep(500);
        }
        xcb_disconnect(c);
    }

    xcb_window_t m_window;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<std::pair<double, double>> m_trips[2];
};

} // namespace BenchX
