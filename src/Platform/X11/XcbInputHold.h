#pragma once

#include "Platform/InputHold.h"
#include "Platform/KeyGrabs.h"

#include <QList>
#include <QObject>

#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// The X11 input hold. Pointer and keyboard are grabbed on the root window over a connection of
// its own, read by a thread of its own; the capture hot keys are grabbed passively on the same
// connection, so that the hold starts at the key's press however busy, stopped or hung the
// main thread is, and ends by itself (see InputHold). Between the press and the thread's grab
// the key's own grab keeps the pointer still, never past the key's release. The keyboard is
// grabbed in synchronous
// mode, answered by that thread alone: at the cancel key the grab goes before the server
// sends on the next key, so a key typed right after reaches its window.
class XcbInputHold final : public InputHold {
public:
    // None without an X server to connect to. Made on the main thread.
    static XcbInputHold* instance();

    ~XcbInputHold() override;

    Held take() override;
    Held held() const override;
    void deliverTo(std::function<void(const Event&)> receiver) override;
    void release() override;

    // Where the hot keys that start a hold are grabbed; the thread reads their presses.
    xcb_connection_t* connection() const { return m_c; }
    // After requests made on connection() from another thread: events they read are handled.
    void wake();
    // The passive grabs on connection(): a press of one of them starts a hold.
    void setTriggers(const QList<KeyGrabs::Grab>& triggers);
    // The key that cancels a capture (Escape): the hold gives the devices back at its press.
    void setCancelKey(std::uint8_t keycode) { m_cancelKey = keycode; }
    // A hold's hot key, with its modifier state, on the main thread.
    std::function<void(std::uint8_t keycode, std::uint16_t state)> onTrigger;
    // Once the main thread has handled a hot key: a hold no capture kept goes at once.
    void releaseUnclaimed();

private:
    enum class Phase {
        idle,
        // Devices held, waiting for a receiver until the deadline.
        waiting,
        // Handed to the receiver as events come.
        delivering,
        // Given back by the cancel key or a right-click; the kept events still go to a receiver.
        closing,
    };
    using Clock = std::chrono::steady_clock;

    XcbInputHold(xcb_connection_t* connection, xcb_window_t root);
    void run(std::stop_token stop);
    void handle(const xcb_generic_event_t* event);
    // Keys taken for down that the server has up are released: with the keyboard given back
    // (to an overlay, to the window below) their releases go elsewhere, and without this the
    // next press of the hot key would pass for a repeat and start no hold.
    void checkKeyState();
    // With m_mutex held.
    Held grabDevices();
    void giveBackDevices();
    void keep(const Event& event);
    void postDrain();
    void drain();

    xcb_connection_t* m_c;
    xcb_window_t m_root;
    int m_wake = -1;
    std::atomic<std::uint8_t> m_cancelKey{9};
    // Lives on the main thread: what the hold thread posts runs there.
    std::unique_ptr<QObject> m_context;

    mutable std::mutex m_mutex;
    Phase m_phase = Phase::idle;
    Held m_held;  // grabbed in the server now
    Held m_taken; // what the capture took
    bool m_claimed = false;
    bool m_rightDown = false;
    Clock::time_point m_deadline{};
    std::vector<Event> m_kept;
    bool m_drainPosted = false;
    QList<KeyGrabs::Grab> m_triggers;
    KeyGrabs::Presses m_presses;

    // Main thread only.
    std::function<void(const Event&)> m_receiver;

    // Last: started once everything above exists, stopped first.
    std::jthread m_thread;
};
