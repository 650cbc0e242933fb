// The input hold a capture hot key starts, on a real X server, with this test's main thread
// blocked as a busy Larkspan's would be: another client finds the devices free again within
// about a second, or at once after the cancel key, without the main thread doing anything.
#include "Platform/HotkeyGrabber.h"
#include "Platform/InputHold.h"
#include "support/Desktop.h"

#include <QCoreApplication>

#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

namespace {

constexpr std::uint32_t kIdentifier = 7;
constexpr std::uint32_t kNine = 25; // the 9 key
constexpr std::uint32_t kControlShift = 0x1200;

// Another application: it tries to take the pointer or the keyboard every 5 ms on its own
// connection and thread, and notes when it first failed and when it first succeeded.
class OtherClient {
public:
    enum class Device { pointer, keyboard };

    explicit OtherClient(Device device) : m_device(device) {
        m_c = xcb_connect(nullptr, nullptr);
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data->root;
    }
    ~OtherClient() {
        stop();
        xcb_disconnect(m_c);
    }
    // Starts trying, from `since` on, for at most waitMs.
    void start(qint64 since, int waitMs) {
        m_thread = std::thread([this, since, waitMs] {
            while (Desktop::nowMs() - since < waitMs && !m_stop) {
                if (take()) {
                    m_freeAfter = Desktop::nowMs() - since;
                    return;
                }
                if (m_heldAfter < 0)
                    m_heldAfter = Desktop::nowMs() - since;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    void stop() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    // When the device was first found taken, and first found free (-1: never).
    qint64 heldAfter() const { return m_heldAfter; }
    qint64 freeAfter() const { return m_freeAfter; }

private:
    bool take() {
        bool ok = false;
        if (m_device == Device::pointer) {
            auto* reply = xcb_grab_pointer_reply(m_c,
                                                 xcb_grab_pointer(m_c, 0, m_root, 0, XCB_GRAB_MODE_ASYNC,
                                                                  XCB_GRAB_MODE_ASYNC, XCB_WINDOW_NONE,
                                                                  XCB_CURSOR_NONE, XCB_CURRENT_TIME),
                                                 nullptr);
            ok = reply && reply->status == XCB_GRAB_STATUS_SUCCESS;
            std::free(reply);
            if (ok)
                xcb_ungrab_pointer(m_c, XCB_CURRENT_TIME);
        } else {
            auto* reply = xcb_grab_keyboard_reply(
                m_c,
                xcb_grab_keyboard(m_c, 0, m_root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
                nullptr);
            ok = reply && reply->status == XCB_GRAB_STATUS_SUCCESS;
            std::free(reply);
            if (ok)
                xcb_ungrab_keyboard(m_c, XCB_CURRENT_TIME);
        }
        xcb_flush(m_c);
        return ok;
    }

    Device m_device;
    xcb_connection_t* m_c = nullptr;
    xcb_window_t m_root = XCB_WINDOW_NONE;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<qint64> m_heldAfter{-1};
    std::atomic<qint64> m_freeAfter{-1};
};

void blockMainThread(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void xdotool(const QStringList& args) {
    Desktop::run(QStringLiteral("xdotool"), args);
}

class InputHoldX11Test : public ::testing::Test {
protected:
    void SetUp() override {
        HotkeyGrabber::shared().onPressed = [this](std::uint32_t identifier) {
            if (identifier == kIdentifier) {
                ++presses;
                if (takeOnPress)
                    InputHold::shared().take();
            }
        };
        ASSERT_EQ(HotkeyGrabber::shared().grabHolding(kIdentifier, kNine, kControlShift),
                  HotkeyGrabber::success);
        xdotool({"mousemove", "300", "300"});
    }
    void TearDown() override {
        InputHold::shared().release();
        HotkeyGrabber::shared().ungrab(kIdentifier);
        HotkeyGrabber::shared().onPressed = nullptr;
    }
    void pump(int ms) {
        const qint64 end = Desktop::nowMs() + ms;
        while (Desktop::nowMs() < end)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }

    int presses = 0;
    bool takeOnPress = false;
};

} // namespace

// Blocked for 3 s: the key's hold gives the pointer and the keyboard back by itself after about
// a second; the press reaches the main thread once it runs again, and nothing is held after.
TEST_F(InputHoldX11Test, AHoldNobodyTakesGoesBackWithinASecondWhileTheMainThreadIsBlocked) {
    for (const auto device : {OtherClient::Device::pointer, OtherClient::Device::keyboard}) {
        SCOPED_TRACE(device == OtherClient::Device::pointer ? "pointer" : "keyboard");
        OtherClient other(device);
        const qint64 pressed = Desktop::nowMs();
        xdotool({"key", "ctrl+shift+9"});
        other.start(pressed, 2500);
        blockMainThread(2500);
        other.stop();
        std::printf(
            "[ figures ] %s held from %lld ms, free again %lld ms after the key, main thread blocked\n",
            device == OtherClient::Device::pointer ? "pointer" : "keyboard",
            static_cast<long long>(other.heldAfter()), static_cast<long long>(other.freeAfter()));
        EXPECT_GE(other.heldAfter(), 0) << "the key held nothing";
        EXPECT_GE(other.freeAfter(), 800);
        EXPECT_LE(other.freeAfter(), 1600) << "held past its second";
        const int before = presses;
        pump(200);
        EXPECT_EQ(presses, before + 1) << "the press reaches the main thread once it runs";
        EXPECT_FALSE(InputHold::shared().held().pointer) << "nothing is held once the press is handled";
    }
}

// Taken by the main thread, then blocked while a drag is made: the drag is kept, press, moves
// and release in order, and handed over; the cancel key gives the keyboard back at once, with
// the main thread blocked again, and is handed over too.
TEST_F(InputHoldX11Test, ADragIsKeptInOrderAndTheCancelKeyGivesTheDevicesBackAtOnce) {
    takeOnPress = true;
    xdotool({"key", "ctrl+shift+9"});
    ASSERT_TRUE(Desktop::waitUntil(
        [&] {
            QCoreApplication::processEvents();
            return presses == 1;
        },
        3000));
    ASSERT_TRUE(InputHold::shared().held().pointer);
    ASSERT_TRUE(InputHold::shared().held().keyboard);
    xdotool({"mousedown", "1", "mousemove", "350", "330", "mousemove", "500", "420", "mouseup", "1"});
    blockMainThread(300);
    std::vector<InputHold::Event> got;
    InputHold::shared().deliverTo([&](const InputHold::Event& event) { got.push_back(event); });
    pump(100);
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got.front().kind, InputHold::Event::Kind::press);
    EXPECT_EQ(got.front().native, QPointF(300, 300));
    EXPECT_EQ(got.back().kind, InputHold::Event::Kind::release);
    EXPECT_EQ(got.back().native, QPointF(500, 420));
    for (std::size_t i = 1; i + 1 < got.size(); ++i) {
        EXPECT_EQ(got[i].kind, InputHold::Event::Kind::motion);
        EXPECT_TRUE(got[i].leftDown);
    }

    OtherClient other(OtherClient::Device::keyboard);
    const qint64 pressed = Desktop::nowMs();
    xdotool({"key", "Escape"});
    other.start(pressed, 1000);
    blockMainThread(1000);
    other.stop();
    std::printf("[ figures ] keyboard free again %lld ms after the cancel key\n",
                static_cast<long long>(other.freeAfter()));
    EXPECT_GE(other.freeAfter(), 0);
    EXPECT_LT(other.freeAfter(), 300);
    got.clear();
    pump(100);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got.front().kind, InputHold::Event::Kind::key);
}

// The capture ends while its key is still down, so the key's release goes to another client.
// Over generated timings of that release and the next press, every new press of the key is a
// new hot key that takes the devices; a key held on after the capture is not, however long it
// repeats, and does not keep the pointer.
TEST_F(InputHoldX11Test, EachNewPressAfterACaptureEndedWithTheKeyDownIsANewHotKeyAndARepeatIsNot) {
    takeOnPress = true;
    const auto pressedTimes = [&](int times) {
        return Desktop::waitUntil(
            [&] {
                QCoreApplication::processEvents();
                return presses == times;
            },
            2000);
    };
    for (const int upAfterMs : {0, 30, 150}) {
        for (const int againAfterMs : {40, 200, 600}) {
            SCOPED_TRACE(QStringLiteral("let go %1 ms after the capture ended, pressed again %2 ms after")
                             .arg(upAfterMs)
                             .arg(againAfterMs)
                             .toStdString());
            presses = 0;
            xdotool({"keydown", "ctrl+shift+9"});
            ASSERT_TRUE(pressedTimes(1));
            ASSERT_TRUE(InputHold::shared().held().keyboard);
            // The capture is over: the devices go back with the key still down.
            InputHold::shared().release();
            const QString up = QString::number(upAfterMs / 1000.0, 'f', 3);
            const QString again = QString::number(againAfterMs / 1000.0, 'f', 3);
            xdotool({"sleep", up, "keyup", "9", "sleep", again, "keydown", "9"});
            EXPECT_TRUE(pressedTimes(2)) << "the new press started nothing";
            EXPECT_TRUE(InputHold::shared().held().keyboard);
            InputHold::shared().release();
            xdotool({"keyup", "ctrl+shift+9"});
            pump(50);
        }
    }

    SCOPED_TRACE("held on for 1.5 s after the capture ended");
    presses = 0;
    xdotool({"keydown", "ctrl+shift+9"});
    ASSERT_TRUE(pressedTimes(1));
    InputHold::shared().release();
    pump(1500);
    EXPECT_EQ(presses, 1) << "a repeat started a capture";
    // The key still down and repeating: another application can take the pointer.
    OtherClient other(OtherClient::Device::pointer);
    other.start(Desktop::nowMs(), 500);
    pump(500);
    other.stop();
    EXPECT_GE(other.freeAfter(), 0) << "a repeat of the key keeps the pointer";
    xdotool({"keyup", "ctrl+shift+9"});
}
