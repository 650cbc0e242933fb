/*
 * Runs the capture overlay in a real X session, feeds it input with xdotool and checks what it
 * reports, how it looks on the screen and when it gives the input back. Tests using the fixture's
 * begin() freeze the primary screen and wait until the overlay's window is exposed; only then does
 * simulated input have something to land on. The overlay's callbacks write their result into the
 * fixture, and waitForOutcome() pumps Qt's events until one has arrived. A second X connection
 * probes the grabs, because the server refuses a grab only to a client other than the one holding
 * it. The last test builds its own frames, one for each screen.
 */
#include "Capture/CaptureOverlay.h"

#include "Capture/CaptureOverlayView.h"
#include "Capture/OverlayWindow.h"
#include "support/Desktop.h"
#include "support/HelperWindow.h"
#include "support/TestEnvironment.h"

#include <QCursor>
#include <QDir>
#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>

namespace {

// Another X client, to see whether the keyboard and the pointer are free to grab.
class OtherClient {
public:
    // Has to be a connection of its own: X grabs belong to a client, so asking over Qt's
    // connection would succeed even while the overlay holds the input.
    OtherClient() : m_c(xcb_connect(nullptr, nullptr)) {
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data->root;
    }
    ~OtherClient() {
        releaseKeyboard();
        xcb_disconnect(m_c);
    }
    // A successful grab stays in force until releaseKeyboard() or the destructor, unlike
    // grabPointer(), which lets go itself. One test relies on this to keep the keyboard away from
    // the overlay.
    bool grabKeyboard() {
        // Waiting for the reply makes the round trip to the server, so the status is the server's
        // own answer. xcb allocates the reply and the caller has to free it.
        auto* reply = xcb_grab_keyboard_reply(
            m_c, xcb_grab_keyboard(m_c, 1, m_root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
            nullptr);
        // A null reply, as after a connection error, counts as not grabbed; free() accepts the
        // null pointer.
        const bool ok = reply && reply->status == XCB_GRAB_STATUS_SUCCESS;
        std::free(reply);
        return ok;
    }
    void releaseKeyboard() {
        xcb_ungrab_keyboard(m_c, XCB_CURRENT_TIME);
        // An ungrab has no reply to wait for, so without the flush the request could sit in xcb's
        // buffer while the keyboard stays held.
        xcb_flush(m_c);
    }
    bool grabPointer() {
        auto* reply = xcb_grab_pointer_reply(m_c,
                                             xcb_grab_pointer(m_c, 1, m_root, 0, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC,
                                                              XCB_WINDOW_NONE, XCB_CURSOR_NONE, XCB_CURRENT_TIME),
                                             nullptr);
        const bool ok = reply && reply->status == XCB_GRAB_STATUS_SUCCESS;
        std::free(reply);
        // Also sent after a refused grab. The server ignores an ungrab from a client that holds
        // nothing, so the overlay's own grab is not disturbed.
        xcb_ungrab_pointer(m_c, XCB_CURRENT_TIME);
        xcb_flush(m_c);
        return ok;
    }
    // Both free: each grab succeeds (and is let go at once).
    bool inputIsFree() {
        // The result is kept before the keyboard is let go, and the pointer is tried only if the
        // keyboard was free. Callers poll this, so no attempt may leave a grab behind.
        const bool keyboard = grabKeyboard();
        releaseKeyboard();
        return keyboard && grabPointer();
    }

private:
    xcb_connection_t* m_c;
    xcb_window_t m_root = 0;
};

QString shotsFolder() {
    // The environment variable chooses where the pictures go; without it they land in the test
    // home. The folder is created if it does not exist.
    const QString folder = qEnvironmentVariable("LARKSPAN_TEST_SHOTS", TestEnvironment::home());
    QDir().mkpath(folder);
    return folder;
}

void xdotool(const QStringList& args) { Desktop::run("xdotool", args); }

class CaptureOverlayX11Test : public ::testing::Test {
protected:
    void SetUp() override {
        // A light desktop, so the dimming shows in the pictures.
        Desktop::run("xsetroot", {"-solid", "#8fa7c4"});
        // Each callback overwrites outcome, so it holds the latest result only. Details such as
        // the region or the window id go into their own fields and mean something only for the
        // matching outcome.
        overlay.onRegion = [this](const QRectF& r, QScreen* screen) {
            outcome = "region";
            region = r;
            regionScreen = screen;
        };
        overlay.onWindow = [this](const CaptureOverlay::WindowPick& p) { outcome = "window"; picked = p.windowID; };
        overlay.onColor = [this](const QString& text, QScreen*) { outcome = "color " + text.toStdString(); };
        overlay.onCancel = [this] { outcome = "cancel"; };
    }
    void TearDown() override {
        overlay.close();
        // Objects queued with deleteLater() are not destroyed by plain event processing outside a
        // running event loop. Sending the deferred deletes by hand clears them before the next
        // test.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Frozen from the real screen, as the screenshot service does.
    void begin(CaptureOverlay::Mode mode) {
        // A test may begin several captures. Without the reset, waitForOutcome() would return at
        // once with the previous capture's result.
        outcome.clear();
        QScreen* screen = QGuiApplication::primaryScreen();
        overlay.begin({FrozenFrame(screen, Desktop::grabScreen())}, mode, ColorFormat::hex);
        ASSERT_EQ(overlay.windows().size(), 1);
        // The window is looked up anew on each try, and an empty list simply counts as not ready.
        // Input sent before the window is exposed could go to whatever lies beneath it.
        ASSERT_TRUE(pumpUntil([&] {
            QWindow* handle = overlay.windows().isEmpty() ? nullptr : overlay.windows()[0]->windowHandle();
            return handle && handle->isExposed();
        }));
        QCoreApplication::processEvents();
    }
    // An empty outcome means nothing has been reported yet; false means that no callback came
    // before pumpUntil() gave up.
    bool waitForOutcome() { return pumpUntil([&] { return !outcome.empty(); }); }

    CaptureOverlay overlay;
    std::string outcome;
    QRectF region;
    QScreen* regionScreen = nullptr;
    std::uint32_t picked = 0;
};

} // namespace

// The window has to cover the screen exactly and bypass the window manager, which is what override
// redirect means in X. The second client must be refused both grabs while the overlay shows and
// get both after Escape.
TEST_F(CaptureOverlayX11Test, OverlayCoversTheScreenAboveEverythingAndHoldsTheInput) {
    HelperWindow helper;
    OtherClient other;
    begin(CaptureOverlay::Mode::region);
    OverlayWindow* window = overlay.windows()[0];
    EXPECT_EQ(window->geometry(), QGuiApplication::primaryScreen()->geometry());
    const auto info = Desktop::run("xwininfo", {"-id", QString::number(window->winId())});
    EXPECT_TRUE(info.out.contains("Override Redirect State: yes")) << info.out.constData();
    EXPECT_TRUE(info.out.contains("Map State: IsViewable"));
    EXPECT_FALSE(other.grabKeyboard()) << "the overlay holds the keyboard";
    EXPECT_FALSE(other.grabPointer()) << "the overlay holds the pointer";
    xdotool({"key", "Escape"});
    ASSERT_TRUE(waitForOutcome());
    EXPECT_EQ(outcome, "cancel");
    EXPECT_TRUE(overlay.windows().isEmpty());
    EXPECT_TRUE(pumpUntil([&] { return other.inputIsFree(); }));
}

// Ends the overlay in each of the listed ways and asks the second client for the input after each.
// The same overlay object is used throughout, so a grab left behind by one way would also show in
// the next.
TEST_F(CaptureOverlayX11Test, EveryWayOutReleasesKeyboardAndPointer) {
    HelperWindow helper;
    OtherClient other;
    struct Way {
        const char* name;
        CaptureOverlay::Mode mode;
        std::function<void(const QRectF& helperRect)> act;
        std::string expected;
    };
    // expected is only the beginning of the outcome: the colour's digits depend on the desktop, so
    // that row stops at "color #".
    const std::vector<Way> ways = {
        {"right click", CaptureOverlay::Mode::region, [](const QRectF&) { xdotool({"mousemove", "700", "700", "click", "3"}); },
         "cancel"},
        {"drag a region", CaptureOverlay::Mode::region,
         [](const QRectF&) {
             // The button goes down at (300, 300) and up at (500, 450), which makes the region 200
             // wide and 150 high, as checked below.
             xdotool({"mousemove", "300", "300", "mousedown", "1"});
             xdotool({"mousemove", "420", "380"});
             xdotool({"mousemove", "500", "450", "mouseup", "1"});
         },
         "region"},
        {"click a window", CaptureOverlay::Mode::window,
         [](const QRectF& r) {
             xdotool({"mousemove", QString::number(int(r.center().x())), QString::number(int(r.center().y())), "click",
                      "1"});
         },
         "window"},
        {"copy the colour", CaptureOverlay::Mode::region,
         [](const QRectF&) { xdotool({"mousemove", "5", "700", "key", "c"}); }, "color #"},
        {"Esc", CaptureOverlay::Mode::window, [](const QRectF&) { xdotool({"key", "Escape"}); }, "cancel"},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        begin(way.mode);
        QRectF helperRect;
        // The rectangle comes from the overlay's own list of targets, so the click goes where the
        // overlay believes the window to be. If the helper is not listed, the rectangle stays
        // empty and the assertion below stops the test.
        for (const WindowTarget& t : overlay.targets()) {
            if (t.id == helper.window)
                helperRect = t.appKitRect;
        }
        ASSERT_FALSE(helperRect.isEmpty()) << "the helper is in the window list";
        EXPECT_FALSE(other.grabPointer());
        way.act(helperRect);
        ASSERT_TRUE(waitForOutcome());
        // Compares as many characters as expected has: for "color #" the first seven.
        EXPECT_EQ(outcome.substr(0, way.expected.size()), way.expected);
        if (way.expected == "region")
            EXPECT_EQ(region, QRectF(300, 300, 200, 150));
        if (way.expected == "window") {
            EXPECT_EQ(picked, helper.window);
            // Kept up for the live capture, but the input is free already.
            EXPECT_FALSE(overlay.windows().isEmpty());
            EXPECT_TRUE(pumpUntil([&] { return other.inputIsFree(); }));
            // A picked window leaves the overlay up, so the test has to close it before the next
            // way begins. The other ways must have closed it themselves, which the check below
            // confirms.
            overlay.close();
        }
        EXPECT_TRUE(overlay.windows().isEmpty());
        EXPECT_TRUE(pumpUntil([&] { return other.inputIsFree(); }));
    }
}

// The other client takes the keyboard before the overlay starts, so the overlay's own grab is
// refused. The overlay must still open, log the refusal and react to Escape.
TEST_F(CaptureOverlayX11Test, KeyboardHeldElsewhereIsLoggedAndEscStillCancelsThroughTheFocus) {
    OtherClient other;
    ASSERT_TRUE(other.grabKeyboard());
    LogCapture log;
    begin(CaptureOverlay::Mode::region);
    EXPECT_TRUE(log.contains(QStringLiteral("[Larkspan] 截图遮罩没能独占键盘：另一个程序正占着，Esc 只在遮罩有焦点时有效")))
        << log.lines().join('\n').toStdString();
    // While this grab lasts, key presses go to the grabbing client. Once it is released they go to
    // the focused window again, which is how Escape can reach an overlay without a grab.
    other.releaseKeyboard();
    // The pointer still works.
    xdotool({"mousemove", "400", "300"});
    ASSERT_TRUE(pumpUntil([&] { return overlay.cursor() == QPointF(400, 300); }));
    xdotool({"key", "Escape"});
    ASSERT_TRUE(waitForOutcome());
    EXPECT_EQ(outcome, "cancel");
}

// Compares the screen with the frozen picture at single pixels, in window mode and then in region
// mode, and saves a picture of each.
TEST_F(CaptureOverlayX11Test, ScreenshotsInRegionAndWindowMode) {
    HelperWindow helper;
    begin(CaptureOverlay::Mode::window);
    QRectF helperRect;
    for (const WindowTarget& t : overlay.targets()) {
        if (t.id == helper.window)
            helperRect = t.appKitRect;
    }
    ASSERT_FALSE(helperRect.isEmpty());
    const QPoint inside = helperRect.center().toPoint();
    xdotool({"mousemove", QString::number(inside.x()), QString::number(inside.y())});
    ASSERT_TRUE(pumpUntil([&] { return overlay.hover() && overlay.hover()->window; }));
    // The condition is never true, so this only pumps events for the given time and lets the
    // overlay finish painting before the screen is grabbed.
    pumpUntil([] { return false; }, 200);
    const QImage window = Desktop::grabScreen(shotsFolder() + "/overlay-window-mode.png");
    // Kept as a QImage of its own, so it outlives the close() below; the region part compares
    // against it too.
    const QImage frozen = overlay.frames()[0].image;
    // A point near the bottom left, away from the helper. The screen must be more than 1075 pixels
    // high for it to exist.
    const QPoint far(5, 1075);
    EXPECT_LT(qGray(window.pixel(far)), qGray(frozen.pixel(far))) << "dimmed away from the window";
    // One pixel inside the window's left edge at half its height, where the outline has to change
    // the frozen colour.
    const QPoint edge(int(helperRect.left()) + 1, inside.y());
    EXPECT_NE(window.pixel(edge), frozen.pixel(edge)) << "outlined";
    overlay.close();
    // Without a compositor the helper draws itself again once the overlay is gone: let it
    // settle, so the next freeze does not catch the overlay's leftovers.
    const QRect helperArea = helperRect.toAlignedRect();
    QImage previous;
    // Grabs the helper's area until two grabs in a row are equal. The first is compared with a
    // null image and cannot match, so at least two are taken.
    pumpUntil([&] {
        const QImage now = Desktop::grabScreen().copy(helperArea);
        return std::exchange(previous, now) == now;
    });

    begin(CaptureOverlay::Mode::region);
    xdotool({"mousemove", "200", "200", "mousedown", "1"});
    xdotool({"mousemove", "400", "300"});
    xdotool({"mousemove", "600", "450"});
    // The button is still down here, so the picture below shows the selection from (200, 200) to
    // (600, 450). (400, 350) lies inside it and (100, 700) outside.
    ASSERT_TRUE(pumpUntil([&] { return overlay.isDragging() && overlay.cursor() == QPointF(600, 450); }));
    pumpUntil([] { return false; }, 200);
    const QImage region = Desktop::grabScreen(shotsFolder() + "/overlay-region-mode.png");
    EXPECT_EQ(region.pixel(400, 350), frozen.pixel(400, 350)) << "the selection shows the picture undimmed";
    EXPECT_NE(region.pixel(100, 700), frozen.pixel(100, 700)) << "outside it is dimmed";
    xdotool({"mouseup", "1"});
    ASSERT_TRUE(waitForOutcome());
    EXPECT_EQ(outcome, "region");
}

// Run on one screen and on two: the hint shows on the pointer's screen only, and a region
// dragged from a screen's top-left corner belongs to that screen.
TEST_F(CaptureOverlayX11Test, HintOnThePointersScreenAndRegionsFromItsCornerOnEveryScreen) {
    const QList<QScreen*> screens = QGuiApplication::screens();
    ASSERT_EQ(QGuiApplication::screens().size(), Desktop::expectedScreens());
    for (QScreen* under : screens) {
        const QRect s = under->geometry();
        // The pointer has to be in place before the overlay begins, since the hint is checked
        // right after the start without another move.
        xdotool({"mousemove", QString::number(s.center().x()), QString::number(s.center().y())});
        ASSERT_TRUE(pumpUntil([&] { return QCursor::pos() == s.center(); }));
        const QImage desktop = Desktop::grabScreen();
        QList<FrozenFrame> frames;
        // Cuts each screen's frame out of one grab of the whole desktop, using the screen's global
        // geometry as pixel coordinates in that grab.
        for (QScreen* screen : screens)
            frames.append(FrozenFrame(screen, desktop.copy(screen->geometry())));
        outcome.clear();
        overlay.begin(frames, CaptureOverlay::Mode::region, ColorFormat::hex);
        ASSERT_EQ(overlay.windows().size(), screens.size());
        for (qsizetype i = 0; i < screens.size(); ++i) {
            EXPECT_EQ(overlay.windows()[i]->geometry(), screens[i]->geometry());
            // Windows, views and frames share the order of the screen list, so one index compares
            // the same screen in all of them.
            EXPECT_EQ(overlay.views()[i]->showsHint, screens[i] == under)
                << "pointer on " << under->name().toStdString() << ", view of "
                << screens[i]->name().toStdString();
        }
        ASSERT_TRUE(pumpUntil([&] {
            for (OverlayWindow* window : overlay.windows())
                if (!window->windowHandle() || !window->windowHandle()->isExposed())
                    return false;
            return true;
        }));
        // Presses on the leftmost pixel column of the screen, where a neighbour on the left would
        // begin. From 300 to 500 below the top and 400 across, the region is 400 by 200 and must
        // name this screen.
        xdotool({"mousemove", QString::number(s.x()), QString::number(s.y() + 300), "mousedown", "1"});
        xdotool({"mousemove", QString::number(s.x() + 200), QString::number(s.y() + 400)});
        xdotool({"mousemove", QString::number(s.x() + 400), QString::number(s.y() + 500)});
        ASSERT_TRUE(pumpUntil(
            [&] { return overlay.isDragging() && overlay.cursor() == QPointF(s.x() + 400, s.y() + 500); }));
        xdotool({"mouseup", "1"});
        ASSERT_TRUE(waitForOutcome());
        EXPECT_EQ(outcome, "region");
        EXPECT_EQ(region, QRectF(s.x(), s.y() + 300, 400, 200));
        EXPECT_EQ(regionScreen, under) << under->name().toStdString();
    }
}
