#pragma once

#include <QPointF>

#include <chrono>
#include <cstdint>
#include <functional>

// Every press, motion and key of the session taken for a capture from its hot key on, before
// any of its windows is up: nothing reaches the windows below. What arrives is kept, in order,
// until a receiver is given, and then handed to it as it comes. The devices are held by a
// thread that never waits for the main thread: when no receiver has taken them within
// unclaimedLimit, they go back by themselves and what was kept is dropped, and the cancel key
// or a right-click gives them back at once (those events are still handed over). Called on the
// main thread.
class InputHold {
public:
    struct Event {
        enum class Kind { press, release, motion, key };
        Kind kind = Kind::motion;
        // Where the pointer was, in root-window pixels.
        QPointF native;
        // The button of a press or release (1 left, 2 middle, 3 right, 4 and up the wheel).
        int button = 0;
        // Whether the left button was down before this event.
        bool leftDown = false;
        // The key of a key press (the X keycode).
        std::uint32_t keycode = 0;
    };

    struct Held {
        bool pointer = false;
        bool keyboard = false;
    };

    // Other applications' input waits at most this long for a capture that is slow to open.
    static constexpr std::chrono::milliseconds unclaimedLimit{1000};

    virtual ~InputHold();

    // The X11 hold when the session is X11, otherwise one that holds nothing.
    static InputHold& shared();

    // Keeps the hold a hot key started for the capture, or takes the pointer and the keyboard
    // now. What another client holds stays its own: that part is false.
    virtual Held take() = 0;
    // What the capture took; nothing once the devices went back unclaimed or were released.
    virtual Held held() const = 0;
    // Hands the events kept so far to the receiver, in order, and every later one as it comes.
    // The receiver may release the hold; the events after that are dropped.
    virtual void deliverTo(std::function<void(const Event&)> receiver) = 0;
    // Lets go of what is held and drops what was kept; nothing when nothing is held.
    virtual void release() = 0;
};
