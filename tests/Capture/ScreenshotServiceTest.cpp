/*
 * Drives ScreenshotService through whole captures with the screen, timers, permission, pins and
 * recogniser replaced by scripted ones. A trigger makes the engine grab displays through
 * ScriptedGrabber, which reads a ScreenScript shared with the test; the result opens the overlay
 * or the stage, whose callbacks the tests often call by hand in the user's place. Deliveries then
 * go to a fake pasteboard, a real folder and a fresh store, and are read back from there. Tests
 * that need a capture in progress hold the script first, wait until a grab is blocked, and release
 * it later.
 */
#include "Capture/ScreenshotService.h"

#include "Platform/InputHold.h"

#include "Clipboard/ClipboardService.h"
#include "Clipboard/FakePasteboard.h"
#include "Clipboard/SensitiveFilter.h"
#include "Platform/Bundle.h"
#include "Platform/PasteboardTypes.h"
#include "Platform/UserDefaults.h"
#include "Shared/AppSettings.h"
#include "Storage/BlobStore.h"
#include "Storage/ClipStore.h"
#include "support/Desktop.h"
#include "support/FreshStore.h"
#include "support/NoiseImage.h"
#include "support/TestEnvironment.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>

namespace {

const QString pngType = QString::fromUtf16(PasteboardTypes::png);
const QString textType = QString::fromUtf16(PasteboardTypes::plainText);

// The X screen as a test scripts it, shared with the grabber on the capture thread.
struct ScreenScript {
    // Guards the fields below. The test thread changes them while the capture thread may be
    // reading them, so access during a running capture has to take this lock.
    std::mutex mutex;
    std::condition_variable released;
    std::vector<ScreenGrabber::Display> displays;
    std::vector<std::uint32_t> windows;
    std::map<std::uint32_t, QString> failing; // display id -> the server's complaint
    bool holding = false;
    // Holds the window captures alone.
    bool holdingWindows = false;
    // Number of grabs blocked right now. A grab that isn't held raises and lowers it under one
    // lock, so held() never sees it and a value of 1 means a grab is truly stuck.
    int waiting = 0;
    QStringList grabs; // "display 2", "window 77", in the order asked

    void hold() {
        std::lock_guard lock(mutex);
        holding = true;
    }
    void holdWindows() {
        std::lock_guard lock(mutex);
        holdingWindows = true;
    }
    void release() {
        {
            // Both kinds of hold end together. The inner scope gives the mutex back before the
            // notification, so a woken grab can take it straight away.
            std::lock_guard lock(mutex);
            holding = false;
            holdingWindows = false;
        }
        released.notify_all();
    }
    int held() {
        std::lock_guard lock(mutex);
        return waiting;
    }
    QStringList asked() {
        std::lock_guard lock(mutex);
        return grabs;
    }
    // A pattern that tells every pixel apart: red and green from the position, blue from the source.
    static QImage pattern(QSize size, int blue) {
        // The position wraps at 256, so column 300 has red 44. A crop taken from the wrong place
        // still shows unless it is off by a multiple of 256, and blue tells the sources apart: 80
        // for display 2, 200 for a window.
        QImage image(size, QImage::Format_RGB32);
        for (int y = 0; y < size.height(); ++y)
            for (int x = 0; x < size.width(); ++x)
                image.setPixel(x, y, qRgb(x % 256, y % 256, blue));
        return image;
    }
};

// Answers the engine's requests from the script instead of an X server. It owns a share of the
// script, so a grab that returns late still has valid data after the test has moved on to another
// one.
class ScriptedGrabber : public ScreenGrabber {
public:
    explicit ScriptedGrabber(std::shared_ptr<ScreenScript> script) : m_script(std::move(script)) {}
    Result<std::monostate> prepare() override { return std::monostate{}; }
    void releaseBuffers() override {}
    bool usesSharedMemory() const override { return false; }
    // Copies the lists under the lock at the moment of the call, so a window added to the script
    // later is found only by asking again.
    Result<Content> content() override {
        std::lock_guard lock(m_script->mutex);
        return Content{m_script->displays, m_script->windows};
    }
    // Finds the display by its exact rectangle, which is why scripted displays need different
    // ones. A rectangle that matches none is noted as display 0.
    Result<QImage> grabRoot(const QRect& rect, bool, const std::vector<std::uint32_t>&) override {
        std::unique_lock lock(m_script->mutex);
        std::uint32_t id = 0;
        for (const Display& display : m_script->displays)
            if (display.rect == rect)
                id = display.id;
        // Noted before the wait, so asked() already lists a grab that is still being held.
        m_script->grabs.append(QStringLiteral("display %1").arg(id));
        waitWhileHeld(lock);
        // Looked up after the wait, so a failure scripted during the hold still applies to the
        // grab that was waiting.
        if (const auto it = m_script->failing.find(id); it != m_script->failing.end())
            return Error{Error::Kind::failed, it->second};
        // Blue is the id times 40: display 1 gives 40 and display 2 gives 80, the value the tests
        // expect for the right screen.
        return ScreenScript::pattern(rect.size(), int(id) * 40);
    }
    Result<QImage> grabWindow(std::uint32_t window, bool, const std::vector<std::uint32_t>&) override {
        std::unique_lock lock(m_script->mutex);
        m_script->grabs.append(QStringLiteral("window %1").arg(window));
        waitWhileHeld(lock, true);
        // The size is the same for each window and differs from both displays, so a picture of 120
        // by 80 can only have come from a live window grab.
        return ScreenScript::pattern(QSize(120, 80), 200);
    }

private:
    // The caller must already own the lock. Waiting gives the mutex up, which lets the test call
    // held() and release() meanwhile. A display grab ignores holdingWindows, so a freeze can pass
    // while the live window capture after it hangs.
    void waitWhileHeld(std::unique_lock<std::mutex>& lock, bool window = false) {
        ++m_script->waiting;
        m_script->released.wait(
            lock, [this, window] { return !m_script->holding && !(window && m_script->holdingWindows); });
        --m_script->waiting;
    }
    std::shared_ptr<ScreenScript> m_script;
};

// The title and subtitle the HUD shows now; empty when it shows nothing.
QStringList hudTexts(ScreenshotHUD& hud) {
    QWidget* panel = hud.panel();
    if (!panel)
        return {};
    // Looks at the panel's direct children only and uses the first HUDView among them. A panel
    // without one counts as showing nothing.
    for (QObject* child : panel->children())
        if (auto* view = dynamic_cast<HUDView*>(child)) {
            QStringList texts{view->titleLabel()->text()};
            if (view->hasSubtitle())
                texts.append(view->subtitleLabel()->text());
            return texts;
        }
    return {};
}

// The icon of the message showing; nothing when none shows.
std::optional<HUDSymbol> hudSymbol(ScreenshotHUD& hud) {
    QWidget* panel = hud.panel();
    if (!panel)
        return std::nullopt;
    if (auto* view = panel->findChild<HUDView*>())
        return view->symbol();
    return std::nullopt;
}

// Encodes to PNG in memory. The tests pass these bytes to the service and later compare clipboard,
// file and payload with them byte for byte.
QByteArray encoded(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Builds a new store, clipboard and service for each test. The service's callbacks read the
// members here when they are called, so a test can change permission, mouse or sleeping displays
// after the service exists. Scheduled calls are collected and run only by fireWatchdogs().
class ScreenshotServiceTest : public ::testing::Test, protected FreshStore {
protected:
    void SetUp() override {
        const QList<QScreen*> all = QGuiApplication::screens();
        // The expectations depend on this layout: the left screen is 640 by 400 at scale 1, the
        // right one starts at x 640 and measures 320 by 200 at scale 2.
        ASSERT_EQ(all.size(), 2) << "runs with the two-screen offscreen layout";
        left = all[0];
        right = all[1];
        openFreshStore(QStringLiteral("screenshot-store-%1").arg(++s_counter), domain);
        // A fatal assertion inside a helper leaves only that helper. Without this check the set-up
        // would go on and use a store that was never opened.
        if (HasFatalFailure())
            return;
        pictures = TestEnvironment::makeFolder(QStringLiteral("pictures-%1").arg(s_counter));
        settings->setScreenshotDirectory(pictures);
        clipboard = std::make_unique<ClipboardService>(*store, *settings, pasteboard,
                                                       [] { return std::optional<RunningApplication>(); });
        // Comes last because the service is built on the store, the settings and the clipboard
        // made above.
        reset();
    }

    void TearDown() override {
        // A grab still blocked by the test would have nobody left to wake it, so the hold ends
        // before the service is destroyed.
        script->release();
        service.reset();
    }

    // A new service over a new screen script.
    void reset() {
        script->release();
        service.reset();
        script = std::make_shared<ScreenScript>();
        // These rectangles are in X pixels. Display 2 is 640 by 400 here, while Qt reports the
        // right screen as 320 by 200, so going from screen coordinates to image pixels doubles
        // them there.
        script->displays = {{1, QRect(0, 0, 640, 400)}, {2, QRect(640, 0, 640, 400)}};
        script->windows = {77};
        allowed = true;
        guides = 0;
        holds = 0;
        releases = 0;
        scheduled.clear();
        makeService();
    }

    void makeService() {
        ScreenshotService::Environment environment;
        environment.captureAllowed = [this] { return allowed; };
        environment.showPermissionGuide = [this] { ++guides; };
        environment.stopPermissionPoll = [this] { ++pollStops; };
        environment.mouseLocation = [this] { return mouse; };
        environment.screens = [] { return QGuiApplication::screens(); };
        environment.mainScreen = [] { return QGuiApplication::primaryScreen(); };
        // Position in the screen list plus one, which matches ids 1 and 2 in the script.
        environment.displayID = [](const QScreen& screen) {
            return std::optional<std::uint32_t>(QGuiApplication::screens().indexOf(&screen) + 1);
        };
        environment.isDisplayAsleep = [this](std::uint32_t id) { return asleep.contains(id); };
        // Nothing is timed. The call is stored with its delay and context, and a test decides when
        // the time has passed.
        environment.schedule = [this](int ms, QObject* context, std::function<void()> call) {
            scheduled.push_back({ms, context, std::move(call)});
        };
        environment.pin = [this](const QImage& image, const QRectF& at, double scale) {
            pins.push_back({image.size(), at, scale});
        };
        environment.recognize = [this](const QImage& image) { recognized.append(image.size()); };
        environment.index = [this](const QString& id, const QByteArray&, ClipStore&) { indexed.append(id); };
        environment.holdInput = [this] { ++holds; };
        environment.releaseInput = [this] { ++releases; };
        // Copied into the environment here, so a test that changes overlayEnvironment must do so
        // before makeService() runs.
        environment.overlay = overlayEnvironment;
        auto engine = std::make_unique<CaptureEngine>(
            [script = script] { return std::make_unique<ScriptedGrabber>(script); },
            [] { return std::chrono::steady_clock::now(); });
        service = std::make_unique<ScreenshotService>(*settings, *store, *clipboard, std::move(environment),
                                                      std::move(engine));
        service->onRecorded = [this] { ++recordedCalls; };
    }

    // Runs every watchdog that is due, as if 4 s had passed.
    void fireWatchdogs() {
        // Takes the list out before running it, so a call that schedules another one adds to a
        // fresh list and isn't run in the same round.
        auto due = std::move(scheduled);
        scheduled.clear();
        for (auto& entry : due) {
            EXPECT_EQ(entry.ms, 4000);
            // The context is a QPointer and turns null once its object is destroyed. Such a call
            // is dropped, as a real timer bound to that object would be.
            if (entry.context)
                entry.call();
        }
    }

    bool stageShows() { return Desktop::waitUntil([&] { return !service->stage().windows().isEmpty(); }, 5000, 2); }
    bool overlayShows() {
        return Desktop::waitUntil([&] { return !service->overlay().windows().isEmpty(); }, 5000, 2);
    }
    // Waits until the service no longer counts as capturing. That also covers a live window
    // capture that failed, not just the freeze of the displays.
    bool freezeEnds() { return Desktop::waitUntil([&] { return !service->isCapturing(); }, 5000, 2); }

    // A fetch that fails gives an empty list too, so tests that expect rows check the number
    // before reading one.
    QList<ClipItem> rows() const {
        auto fetched = store->fetch(ClipQuery{});
        return fetched ? fetched.value() : QList<ClipItem>{};
    }

    // Finishes the stage as the user would, with a picture of this size.
    void finish(CaptureStage::Action action, QSize size = QSize(1280, 720), bool annotated = false) {
        CaptureStage::Result result;
        result.image = ScreenScript::pattern(size, 90);
        result.png = encoded(result.image);
        result.action = action;
        result.hasAnnotations = annotated;
        result.geometry = CaptureGeometry{right, QRectF(700, 20, size.width() / 2.0, size.height() / 2.0), {}};
        service->stage().onFinish(result);
        lastPNG = result.png;
    }
    // Needs a message on screen as well as no pending work. A message left from an earlier
    // delivery would satisfy it too early, so hide that one first; recognition shows none and
    // needs its own wait.
    bool delivered() {
        return Desktop::waitUntil([&] { return service->pendingDeliveries() == 0 && !hudTexts(service->hud()).isEmpty(); },
                                  10000, 2);
    }

    struct Scheduled {
        int ms;
        QPointer<QObject> context;
        std::function<void()> call;
    };
    struct Pin {
        QSize size;
        QRectF at;
        double scale;
    };

    // Static because gtest creates a new fixture object for each test; the count gives each one
    // its own store and pictures folder.
    static inline int s_counter = 0;
    int holds = 0;
    int releases = 0;
    const QString domain = QStringLiteral("test.screenshot-service");
    std::shared_ptr<ScreenScript> script = std::make_shared<ScreenScript>();
    CaptureOverlay::Environment overlayEnvironment;
    QScreen* left = nullptr;
    QScreen* right = nullptr;
    QString pictures;
    // Declared ahead of the clipboard service and the screenshot service. Members are destroyed in
    // reverse order, so the pasteboard outlives both.
    FakePasteboard pasteboard;
    std::unique_ptr<ClipboardService> clipboard;
    std::unique_ptr<ScreenshotService> service;
    bool allowed = true;
    int guides = 0;
    int pollStops = 0;
    QPointF mouse{100, 100};
    QSet<std::uint32_t> asleep;
    std::vector<Scheduled> scheduled;
    std::vector<Pin> pins;
    QList<QSize> recognized;
    QStringList indexed;
    int recordedCalls = 0;
    QByteArray lastPNG;
};

} // namespace

TEST_F(ScreenshotServiceTest, ScreensUnderTheMouseComeFirst) {
    const QList<QScreen*> both{left, right};
    struct Row {
        QPointF mouse;
        QList<QScreen*> ordered;
        QScreen* under;
    };
    // The right screen covers x from 640 up to but not including 960. So 640 picks it, while 960
    // lies on no screen: the order stays as given and the primary screen is the fallback.
    const QList<Row> rows = {
        {{10, 10}, {left, right}, left},
        {{700, 10}, {right, left}, right},
        {{640, 0}, {right, left}, right},     // a minimum edge belongs to the screen
        {{639.5, 399.5}, {left, right}, left}, // inside, near the maximum edges
        {{960, 100}, {left, right}, QGuiApplication::primaryScreen()}, // a maximum edge does not
        {{-5, -5}, {left, right}, QGuiApplication::primaryScreen()},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(ScreenshotService::orderedScreens(both, row.mouse), row.ordered) << row.mouse.x();
        EXPECT_EQ(ScreenshotService::screenUnderMouse(both, QGuiApplication::primaryScreen(), row.mouse), row.under)
            << row.mouse.x();
    }
    // Without a primary screen the first of the list is the last resort, and with an empty list
    // there is no screen at all.
    EXPECT_EQ(ScreenshotService::screenUnderMouse(both, nullptr, {-5, -5}), left);
    EXPECT_EQ(ScreenshotService::screenUnderMouse({}, nullptr, {-5, -5}), nullptr);
}

TEST_F(ScreenshotServiceTest, MissingPermissionOpensTheGuideAndCapturesNothing) {
    allowed = false;
    service->trigger(ScreenshotService::Mode::region);
    EXPECT_EQ(guides, 1);
    // The poll is stopped only on the allowed path, since the guide just opened may still need it.
    // No watchdog is scheduled either, because no capture began.
    EXPECT_EQ(pollStops, 0);
    EXPECT_FALSE(service->isCapturing());
    EXPECT_TRUE(scheduled.empty());
    EXPECT_TRUE(hudTexts(service->hud()).isEmpty());

    allowed = true;
    service->trigger(ScreenshotService::Mode::region);
    EXPECT_EQ(pollStops, 1) << "a running permission poll is stopped";
    EXPECT_TRUE(overlayShows());
}

// With the mouse on the second screen, that screen is captured first; the displays one after
// the other; full screen stages the image of the screen under the mouse with its frame.
TEST_F(ScreenshotServiceTest, FreezeTakesTheScreenUnderTheMouseFirstAndStagesIt) {
    // This point lies on the right screen, so display 2 has to be grabbed before display 1.
    mouse = {700, 50};
    service->trigger(ScreenshotService::Mode::fullScreen);
    EXPECT_TRUE(service->isCapturing());
    ASSERT_TRUE(stageShows());
    EXPECT_EQ(script->asked(), QStringList({QStringLiteral("display 2"), QStringLiteral("display 1")}));
    EXPECT_FALSE(service->isCapturing());
    EXPECT_EQ(service->captureToken(), 2u) << "one for the start, one once the freeze ended";
    EXPECT_EQ(service->stage().geometry()->screen, right);
    // The rectangle is in Qt's units and the image in pixels: 320 by 200 at scale 2 gives 640 by
    // 400. Blue 80 shows that the picture is display 2's.
    EXPECT_EQ(service->stage().geometry()->globalRect, QRectF(640, 0, 320, 200));
    EXPECT_EQ(*service->stage().baseImage(), ScreenScript::pattern(QSize(640, 400), 80));
    EXPECT_EQ(service->stage().geometry()->screenImage, ScreenScript::pattern(QSize(640, 400), 80));

    // The watchdog of that capture does nothing now.
    fireWatchdogs();
    EXPECT_TRUE(hudTexts(service->hud()).isEmpty());
}

TEST_F(ScreenshotServiceTest, FreezeSkipsSleepingAndFailingDisplaysAndReportsWhenNoneIsLeft) {
    struct Row {
        const char* name;
        QSet<std::uint32_t> asleep;
        std::map<std::uint32_t, QString> failing;
        bool permissionGoesMissing;
        std::optional<QScreen*> staged; // none: the failure is shown
        QStringList hud;
        bool guide;
    };
    const QString refused = QStringLiteral("BadMatch (X 请求被拒绝)");
    // The mouse is on the right screen, so display 2 is tried first in each row. When both are
    // skipped the last reason wins: refused then asleep reports sleep, asleep then refused reports
    // the refusal. Lost permission replaces the message with the guide.
    const QList<Row> rows = {
        {"under the mouse asleep", {2}, {}, false, left, {}, false},
        {"all asleep", {1, 2}, {}, false, std::nullopt, {QStringLiteral("屏幕正在休眠，唤醒后再按一次")}, false},
        {"one refused", {}, {{2, refused}}, false, left, {}, false},
        {"refused, then asleep", {1}, {{2, refused}}, false, std::nullopt,
         {QStringLiteral("屏幕正在休眠，唤醒后再按一次")}, false},
        {"asleep, then refused", {2}, {{1, refused}}, false, std::nullopt, {refused}, false},
        {"permission gone", {}, {{1, refused}, {2, refused}}, true, std::nullopt, {}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture log;
        reset();
        mouse = {700, 50};
        asleep = row.asleep;
        // Set before the trigger, while no capture thread of this script is running yet, so no
        // lock is needed.
        script->failing = row.failing;
        if (row.permissionGoesMissing) {
            // Granted at the request, gone by the time the capture failed.
            service->trigger(ScreenshotService::Mode::fullScreen);
            // The trigger has passed its permission check by now, and the failure is handled once
            // the event loop runs. Clearing the flag in between makes the second check see the
            // loss.
            allowed = false;
        } else {
            service->trigger(ScreenshotService::Mode::fullScreen);
        }
        ASSERT_TRUE(freezeEnds());
        if (row.staged) {
            ASSERT_TRUE(stageShows());
            EXPECT_EQ(service->stage().geometry()->screen, *row.staged);
        } else {
            EXPECT_TRUE(service->stage().windows().isEmpty());
        }
        // Compared for successful rows too, where the list is empty: one skipped display isn't
        // reported as long as another could be staged.
        EXPECT_EQ(hudTexts(service->hud()), row.hud);
        if (!row.hud.isEmpty())
            EXPECT_EQ(hudSymbol(service->hud()), HUDSymbol::failure);
        EXPECT_EQ(guides, row.guide ? 1 : 0);
        if (!row.hud.isEmpty())
            EXPECT_TRUE(log.contains(QStringLiteral("[Larkspan] 截图失败：") + row.hud.first()))
                << log.lines().join(u'\n').toStdString();
        service->stage().dismiss();
    }
}

// A hot key during the freeze, over the overlay or over the stage does nothing.
TEST_F(ScreenshotServiceTest, SecondRequestIsIgnoredWhileACaptureRunsOrShows) {
    script->hold();
    service->trigger(ScreenshotService::Mode::region);
    // Once a grab is blocked the freeze is certainly running, so the next two triggers arrive in
    // the middle of it.
    ASSERT_TRUE(Desktop::waitUntil([&] { return script->held() == 1; }));
    service->trigger(ScreenshotService::Mode::fullScreen);
    service->trigger(ScreenshotService::Mode::window);
    EXPECT_EQ(service->captureToken(), 1u);
    script->release();
    ASSERT_TRUE(overlayShows());

    service->trigger(ScreenshotService::Mode::fullScreen);
    // The token rose once at the start and once when the freeze ended. A third step would mean the
    // request over the overlay had started something.
    EXPECT_EQ(service->captureToken(), 2u) << "ignored over the overlay";

    // Does what a cancel by the user would: the window goes, then the callback tells the service.
    // The frozen frames must be dropped and the next request accepted.
    service->overlay().close();
    service->overlay().onCancel();
    EXPECT_FALSE(service->isCapturing());
    EXPECT_TRUE(service->frozenFrames().isEmpty());
    service->trigger(ScreenshotService::Mode::fullScreen);
    ASSERT_TRUE(stageShows());
    const quint64 token = service->captureToken();
    service->trigger(ScreenshotService::Mode::region);
    EXPECT_EQ(service->captureToken(), token) << "ignored over the stage";
    EXPECT_EQ(script->asked().size(), 4) << "two freezes of two screens";
}

// From the hot key on a region or window capture holds the pointer and the keyboard: a failure
// and the watchdog let go of them, an overlay takes them over. A full-screen capture holds nothing.
TEST_F(ScreenshotServiceTest, InputIsHeldFromTheHotKeyUntilTheOverlayOrAFailure) {
    service->trigger(ScreenshotService::Mode::fullScreen);
    ASSERT_TRUE(stageShows());
    EXPECT_EQ(holds, 0);
    service->stage().dismiss();

    reset();
    // With both displays asleep no frame can be taken, so the freeze fails and no overlay opens to
    // take over the input.
    asleep = {1, 2};
    service->trigger(ScreenshotService::Mode::region);
    ASSERT_TRUE(freezeEnds());
    EXPECT_EQ(holds, 1);
    EXPECT_EQ(releases, 1) << "after a failed freeze";

    reset();
    // The sleeping displays survive reset(), so they are cleared by hand before a freeze that
    // should reach the grabber.
    asleep.clear();
    script->hold();
    service->trigger(ScreenshotService::Mode::region);
    ASSERT_TRUE(Desktop::waitUntil([&] { return script->held() == 1; }));
    EXPECT_EQ(holds, 1);
    EXPECT_EQ(releases, 0) << "held while the screens are grabbed";
    fireWatchdogs();
    EXPECT_EQ(releases, 1) << "after the watchdog";
    script->release();

    reset();
    service->trigger(ScreenshotService::Mode::window);
    ASSERT_TRUE(overlayShows());
    EXPECT_EQ(holds, 1);
    // No release is expected from the service once the overlay is up; a release here would drop
    // input the overlay still relies on.
    EXPECT_EQ(releases, 0) << "the overlay's now";
    service->overlay().close();
}

// A freeze that hangs: after 4 s the HUD says so and a new request is taken; when the old
// freeze finally ends it is dropped, and nothing opens over the new capture.
TEST_F(ScreenshotServiceTest, WatchdogEndsAHangingFreezeAndTheLateFreezeIsDropped) {
    script->hold();
    service->trigger(ScreenshotService::Mode::fullScreen);
    // The hold has to catch a grab before the watchdog fires. Otherwise the freeze might already
    // have ended and there would be no timeout to report.
    ASSERT_TRUE(Desktop::waitUntil([&] { return script->held() == 1; }));
    fireWatchdogs();
    EXPECT_FALSE(service->isCapturing());
    EXPECT_EQ(hudTexts(service->hud()),
              QStringList({QStringLiteral("截图超时"), QStringLiteral("再按一次；如果一直这样，重启一下应用")}));
    EXPECT_EQ(hudSymbol(service->hud()), HUDSymbol::failure);

    // The script is still held, so the old freeze and the new one are unfinished at the same time
    // until the release below.
    service->trigger(ScreenshotService::Mode::region);
    EXPECT_TRUE(service->isCapturing());
    // The timed-out capture had 1 and the new one has 2, which is what tells the late frames from
    // the current ones.
    EXPECT_EQ(service->captureToken(), 2u);
    script->release();
    // The late freeze came back first and was dropped: no stage; then the new one opened.
    ASSERT_TRUE(overlayShows());
    EXPECT_TRUE(service->stage().windows().isEmpty());
    // Both frames belong to the new capture and stay for cutting out the region while its overlay
    // is open.
    EXPECT_EQ(service->frozenFrames().size(), 2);
}

TEST_F(ScreenshotServiceTest, LiveWindowCaptureHasTheSameWatchdog) {
    service->trigger(ScreenshotService::Mode::window);
    ASSERT_TRUE(overlayShows());
    // Uses up the freeze's own watchdog, so that the next call to fireWatchdogs() tests the one of
    // the live capture alone.
    fireWatchdogs();
    script->hold();
    service->overlay().close();
    // Reports the pick in the overlay's place. The service counts as capturing again and has
    // already let go of the frozen frames.
    service->overlay().onWindow({77, QStringLiteral("Helper"), QRectF(650, 10, 60, 40), right});
    EXPECT_TRUE(service->isCapturing());
    EXPECT_TRUE(service->frozenFrames().isEmpty());
    ASSERT_TRUE(Desktop::waitUntil([&] { return script->held() == 1; }));
    fireWatchdogs();
    EXPECT_FALSE(service->isCapturing());
    EXPECT_EQ(hudTexts(service->hud()).value(0), QStringLiteral("截图超时"));
    script->release();
    // Three requests are two displays and one window. Once nothing is held the grab has moved on,
    // and the event loop then gets the chance to bring in its late result.
    ASSERT_TRUE(Desktop::waitUntil([&] { return script->asked().size() == 3 && script->held() == 0; }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(service->stage().windows().isEmpty()) << "the late picture is dropped";
}

// What the capture took at the hot key, as the session's hold has it: events sent before the
// overlay takes it are kept and handed over in order.
class HeldInput : public InputHold {
public:
    Held now;
    // Marks the input as held. Until this has been called, send() drops events that have no
    // receiver.
    Held take() override { return now = {true, true}; }
    Held held() const override { return now; }
    void deliverTo(std::function<void(const Event&)> receiver) override {
        // The receiver is stored first and the kept events are moved out before the replay, so an
        // event sent during it goes straight through and none is replayed twice. The receiver is
        // tested before each event because handling one may lead to release(), after which the
        // rest are dropped.
        m_receiver = std::move(receiver);
        for (const Event& event : std::exchange(m_kept, {}))
            if (m_receiver)
                m_receiver(event);
    }
    // Forgets undelivered events as well, so nothing from this hold can reach a later receiver.
    void release() override {
        now = {};
        m_receiver = nullptr;
        m_kept.clear();
    }
    // With a receiver the event goes straight on. Without one it is kept while the pointer is
    // held, keys included, and is lost otherwise.
    void send(const Event& event) {
        if (m_receiver)
            m_receiver(event);
        else if (now.pointer)
            m_kept.push_back(event);
    }

private:
    std::vector<Event> m_kept;
    std::function<void(const Event&)> m_receiver;
};

// The window key, then a click on a window, Escape or a right-click, made before the freeze
// ended (replayed as the overlay opens, inside the freeze's own ending) or after the overlay
// is up, and a live capture that answers or hangs: whatever the order, the overlay ends, by its
// result, Escape, the right-click or the watchdog, and the next capture can start.
TEST_F(ScreenshotServiceTest, TheWindowOverlayEndsWhateverTheOrderOfKeyClickFreezeAndResult) {
    enum class Input { click, escape, rightClick };
    enum class When { beforeTheFreezeEnds, onTheOverlay };
    struct Row {
        const char* name;
        Input input;
        When when;
        // Matters for clicks only: Escape and the right-click never get as far as a live capture.
        bool answers;
    };
    const Row rows[] = {
        {"click held, capture answers", Input::click, When::beforeTheFreezeEnds, true},
        {"click held, capture hangs", Input::click, When::beforeTheFreezeEnds, false},
        {"click on the overlay, capture answers", Input::click, When::onTheOverlay, true},
        {"click on the overlay, capture hangs", Input::click, When::onTheOverlay, false},
        {"Escape held", Input::escape, When::beforeTheFreezeEnds, true},
        {"Escape on the overlay", Input::escape, When::onTheOverlay, true},
        {"right-click held", Input::rightClick, When::beforeTheFreezeEnds, true},
        {"right-click on the overlay", Input::rightClick, When::onTheOverlay, true},
    };
    // Window 77 on the right screen, under the pointer.
    const QPointF onTheWindow(680, 30);
    using Event = InputHold::Event;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Ends the previous service and its script before the row's own hold is created. The
        // overlay settings follow, and makeService() comes after them because it copies them.
        script->release();
        service.reset();
        script = std::make_shared<ScreenScript>();
        script->displays = {{1, QRect(0, 0, 640, 400)}, {2, QRect(640, 0, 640, 400)}};
        script->windows = {77};
        scheduled.clear();
        // Lives for this row only while the overlay gets a plain pointer to it, so the service is
        // destroyed at the end of the row, before the hold goes.
        HeldInput hold;
        overlayEnvironment.hold = &hold;
        // The window covers x 650 to 710 and y 10 to 50. The pointer at 680, 30 is therefore
        // inside it, and a click there picks window 77.
        overlayEnvironment.windowList = [] {
            return QList<WindowTarget>{{77, QStringLiteral("Helper"), QString(), QRectF(650, 10, 60, 40), 0}};
        };
        overlayEnvironment.mouseLocation = [&] { return onTheWindow; };
        makeService();
        mouse = onTheWindow;

        const auto send = [&] {
            switch (row.input) {
            case Input::click:
                hold.send({Event::Kind::press, onTheWindow, 1, false, 0});
                hold.send({Event::Kind::release, onTheWindow, 1, true, 0});
                break;
            case Input::escape:
                hold.send({Event::Kind::key, onTheWindow, 0, false, 9});
                break;
            case Input::rightClick:
                hold.send({Event::Kind::press, onTheWindow, 3, false, 0});
                hold.send({Event::Kind::release, onTheWindow, 3, false, 0});
                break;
            }
        };
        // Holds window grabs only, so the displays freeze and the overlay opens as usual. Set
        // before the trigger because a kept click may pick the window as soon as the overlay is
        // up.
        if (!row.answers)
            script->holdWindows();
        // The service's holdInput callback merely counts here, so the test takes the hold itself.
        // Without it, events sent ahead of the overlay would be lost.
        hold.take();
        service->trigger(ScreenshotService::Mode::window);
        if (row.when == When::beforeTheFreezeEnds) {
            // No event loop has run since the trigger, so the overlay can't be there yet. The
            // events wait in the hold and are replayed when it opens.
            send();
        } else {
            ASSERT_TRUE(overlayShows());
            send();
        }
        if (row.input != Input::click) {
            ASSERT_TRUE(freezeEnds());
            EXPECT_TRUE(service->stage().windows().isEmpty());
        } else if (row.answers) {
            ASSERT_TRUE(stageShows());
            EXPECT_EQ(service->stage().geometry()->globalRect, QRectF(650, 10, 60, 40));
        } else {
            // Display grabs are never blocked here, so a held count of 1 means the click has led
            // to the live capture.
            ASSERT_TRUE(Desktop::waitUntil([&] { return script->held() == 1; }));
            EXPECT_FALSE(service->overlay().windows().isEmpty()) << "kept for the capture to hide";
            // Runs the freeze's watchdog along with that of the live capture. The first belongs to
            // a finished step and must not matter; the second reports the timeout.
            fireWatchdogs();
            EXPECT_EQ(hudTexts(service->hud()).value(0), QStringLiteral("截图超时"));
        }
        // Checked for all rows: picked, cancelled or timed out, the overlay must be gone by now.
        EXPECT_TRUE(service->overlay().windows().isEmpty()) << "the overlay stayed up";
        EXPECT_FALSE(service->isCapturing());
        // Lets a hung grab finish and its late result arrive before the stage is closed, since an
        // open stage would make the next trigger do nothing.
        script->release();
        QCoreApplication::processEvents();
        service->stage().dismiss();
        // A new capture starts and shows.
        service->trigger(ScreenshotService::Mode::region);
        EXPECT_TRUE(service->isCapturing());
        EXPECT_TRUE(overlayShows());
        service->overlay().close();
        service.reset();
    }
    // The fixture's copy still refers to locals of this test, so it is cleared before anything
    // else can build a service from it.
    overlayEnvironment = {};
}

TEST_F(ScreenshotServiceTest, PickedWindowIsCapturedLiveAndAGoneWindowIsReported) {
    service->trigger(ScreenshotService::Mode::window);
    ASSERT_TRUE(overlayShows());
    // As the overlay leaves it: still up for the capture to hide, and gone with its result.
    script->hold();
    service->overlay().onWindow({77, QStringLiteral("Helper"), QRectF(650, 10, 60, 40), right});
    // While the grab is blocked the overlay must still be up; it may go only together with the
    // result.
    ASSERT_TRUE(Desktop::waitUntil([&] { return script->held() == 1; }));
    EXPECT_FALSE(service->overlay().windows().isEmpty());
    script->release();
    ASSERT_TRUE(stageShows());
    EXPECT_TRUE(service->overlay().windows().isEmpty());
    EXPECT_FALSE(service->isCapturing());
    // Blue 200 and 120 by 80 mark a window grab. A cut from the frozen right screen would have
    // blue 80.
    EXPECT_EQ(*service->stage().baseImage(), ScreenScript::pattern(QSize(120, 80), 200)) << "live, not frozen";
    EXPECT_EQ(service->stage().geometry()->globalRect, QRectF(650, 10, 60, 40));
    EXPECT_EQ(service->stage().geometry()->screen, right);
    EXPECT_EQ(service->stage().geometry()->screenImage, ScreenScript::pattern(QSize(640, 400), 80))
        << "around it, the screen as it was frozen";
    service->stage().dismiss();

    LogCapture log;
    service->trigger(ScreenshotService::Mode::window);
    ASSERT_TRUE(overlayShows());
    service->overlay().close();
    // Window 78 isn't in the script's list, which stands for a window closed between the pick and
    // the capture.
    service->overlay().onWindow({78, QStringLiteral("Gone"), QRectF(10, 10, 60, 40), left});
    ASSERT_TRUE(freezeEnds());
    EXPECT_EQ(hudTexts(service->hud()), QStringList{QStringLiteral("窗口已经关闭了")});
    EXPECT_EQ(hudSymbol(service->hud()), HUDSymbol::failure);
    EXPECT_TRUE(log.contains(QStringLiteral("[Larkspan] 截图失败：窗口已经关闭了")));
    EXPECT_TRUE(service->stage().windows().isEmpty());
}

// Granted when the window was picked, gone when its capture failed: the guide says why, not the HUD.
TEST_F(ScreenshotServiceTest, PermissionGoneDuringAWindowCaptureOpensTheGuideInsteadOfTheHud) {
    service->trigger(ScreenshotService::Mode::window);
    ASSERT_TRUE(overlayShows());
    LogCapture log;
    service->overlay().close();
    // The overlay opened with permission, so only the check made after the failed capture can see
    // that it is gone.
    allowed = false;
    service->overlay().onWindow({78, QStringLiteral("Gone"), QRectF(10, 10, 60, 40), left});
    ASSERT_TRUE(freezeEnds());
    EXPECT_EQ(guides, 1);
    EXPECT_TRUE(hudTexts(service->hud()).isEmpty());
    EXPECT_FALSE(log.contains(QStringLiteral("[Larkspan] 截图失败：窗口已经关闭了")));
    EXPECT_TRUE(service->stage().windows().isEmpty());
    EXPECT_FALSE(service->isCapturing());
}

// The list of windows kept from the freeze may be older than the window picked.
TEST_F(ScreenshotServiceTest, WindowOpenedJustBeforeThePickIsCaptured) {
    service->trigger(ScreenshotService::Mode::window);
    ASSERT_TRUE(overlayShows());
    {
        // The capture thread reads this list in content(), so the test changes it under the lock.
        std::lock_guard lock(script->mutex);
        script->windows.push_back(88);
    }
    service->overlay().close();
    // Window 88 was added after the freeze had read the list. It can be captured only if the
    // service asks for the windows again.
    service->overlay().onWindow({88, QStringLiteral("New"), QRectF(20, 20, 60, 40), left});
    ASSERT_TRUE(stageShows());
    EXPECT_EQ(script->asked().last(), QStringLiteral("window 88"));
}

// The region comes from the frozen pixels of its screen, at that screen's pixel scale.
TEST_F(ScreenshotServiceTest, RegionIsCutFromTheFrozenScreenOrBeeps) {
    mouse = {700, 50};
    service->trigger(ScreenshotService::Mode::region);
    ASSERT_TRUE(overlayShows());
    ASSERT_EQ(service->frozenFrames().size(), 2);
    service->overlay().close();
    // The negative size is turned into the plain rectangle 660, 100 with size 100 by 50 before it
    // is used.
    service->overlay().onRegion(QRectF(760, 150, -100, -50), right); // drawn up and to the left
    ASSERT_TRUE(stageShows());
    EXPECT_TRUE(service->frozenFrames().isEmpty());
    EXPECT_EQ(service->stage().geometry()->globalRect, QRectF(660, 100, 100, 50));
    // The screen starts at x 640, so the region begins 20 across and 100 down in Qt's units. At
    // scale 2 that is pixel 40, 200 with a size of 200 by 100.
    EXPECT_EQ(*service->stage().baseImage(), ScreenScript::pattern(QSize(640, 400), 80).copy(40, 200, 200, 100));
    EXPECT_EQ(service->stage().geometry()->screenImage, ScreenScript::pattern(QSize(640, 400), 80));
    service->stage().dismiss();

    SoundCapture sounds;
    service->trigger(ScreenshotService::Mode::region);
    ASSERT_TRUE(overlayShows());
    service->overlay().close();
    // The rectangle ends at x 60 while the right screen starts at 640, so nothing is left to cut.
    // The capture ends with a beep, and its frames are dropped all the same.
    service->overlay().onRegion(QRectF(10, 10, 50, 50), right); // not on that screen
    EXPECT_EQ(sounds.names, QStringList{QStringLiteral("beep")});
    EXPECT_TRUE(service->stage().windows().isEmpty());
    EXPECT_TRUE(service->frozenFrames().isEmpty());
}

TEST_F(ScreenshotServiceTest, ColourCopyIsPlainTextAloneAndStaysOutOfTheHistory) {
    SoundCapture sounds;
    service->trigger(ScreenshotService::Mode::region);
    ASSERT_TRUE(overlayShows());
    service->overlay().close();
    service->overlay().onColor(QStringLiteral("#FF0080"), left);
    const QList<PasteboardItem> written = pasteboard.written();
    ASSERT_EQ(written.size(), 1);
    // The item holds the text type and nothing else, not even the marker that copied screenshots
    // carry.
    EXPECT_EQ(written.first(), (PasteboardItem{{textType, QByteArray("#FF0080")}}));
    // The watcher has already counted this write as seen, so it won't pick the colour up as
    // something new to record.
    EXPECT_EQ(clipboard->watcher().consumedCount(), pasteboard.changeCount());
    EXPECT_EQ(hudTexts(service->hud()), QStringList({QStringLiteral("已复制颜色"), QStringLiteral("#FF0080")}));
    EXPECT_EQ(hudSymbol(service->hud()), HUDSymbol::done);
    EXPECT_EQ(sounds.names, QStringList{QStringLiteral("Pop")});
    EXPECT_TRUE(service->frozenFrames().isEmpty());
    EXPECT_TRUE(rows().isEmpty());
}

TEST_F(ScreenshotServiceTest, StageCancelEndsTheCapture) {
    service->trigger(ScreenshotService::Mode::fullScreen);
    ASSERT_TRUE(stageShows());
    service->stage().dismiss();
    // Dismissing closes the window and the callback reports the cancel, as the stage would.
    // Nothing may have been recorded.
    service->stage().onCancel();
    EXPECT_FALSE(service->isCapturing());
    EXPECT_TRUE(rows().isEmpty());
}

// Every row of the delivery table: what reaches the clipboard, the folder, the pins, the
// recogniser and the history, and what the HUD says.
TEST_F(ScreenshotServiceTest, DeliveryTable) {
    using Action = CaptureStage::Action;
    struct Row {
        const char* name;
        Action action;
        bool copies;
        bool saves;
        bool folderIsAFile;
        bool copied;
        bool saved;
        QString title; // empty: no HUD
    };
    // The copy and save settings decide only for a commit. Other actions often run with the
    // opposite setting: copy with copying off still copies, save with both off still saves, and
    // pin with both on does neither.
    const QList<Row> table = {
        {"copy", Action::copy, false, true, false, true, false, QStringLiteral("已复制截图")},
        {"save", Action::save, false, false, false, false, true, QStringLiteral("已保存截图")},
        {"save fails", Action::save, true, true, true, false, false, QStringLiteral("截图未能保存")},
        {"pin", Action::pin, true, true, false, false, false, QStringLiteral("已钉在屏幕上")},
        {"commit both", Action::commit, true, true, false, true, true, QStringLiteral("已复制并保存")},
        {"commit copy", Action::commit, true, false, false, true, false, QStringLiteral("已复制截图")},
        {"commit save", Action::commit, false, true, false, false, true, QStringLiteral("已保存截图")},
        {"commit neither", Action::commit, false, false, false, false, false, QStringLiteral("截图完成")},
        {"commit, save fails", Action::commit, true, true, true, true, false,
         QStringLiteral("已复制截图，但未能保存文件")},
        {"recognise", Action::ocr, true, true, false, false, false, QString()},
    };
    int n = 0;
    for (const Row& row : table) {
        SCOPED_TRACE(row.name);
        SoundCapture sounds;
        LogCapture log;
        // A folder of its own for each row, so the files found in it can only come from that
        // delivery.
        const QString folder = pictures + QStringLiteral("/row-%1").arg(++n);
        // A plain file where the folder should be makes creating the folder fail, and the save
        // with it.
        if (row.folderIsAFile) {
            QFile file(folder);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
        settings->setScreenshotDirectory(folder);
        settings->setScreenshotCopiesToClipboard(row.copies);
        settings->setScreenshotSavesFile(row.saves);
        // The pasteboard, the store, the pins and the recogniser collect over the whole table, so
        // each row compares with the counts taken here.
        const qsizetype writesBefore = pasteboard.written().size();
        const qsizetype rowsBefore = rows().size();
        const std::size_t pinsBefore = pins.size();
        const qsizetype recognizedBefore = recognized.size();
        // Takes down the previous row's message, which delivered() would otherwise accept as this
        // row's.
        service->hud().hide(true);

        finish(row.action, QSize(1280, 720 + n)); // a new picture each time: no duplicate
        const QSize size(1280, 720 + n);
        if (row.title.isEmpty()) {
            // Recognition reports itself: the delivery, done once the recogniser has the picture,
            // shows nothing.
            ASSERT_TRUE(Desktop::waitUntil(
                [&] { return recognized.size() > recognizedBefore && service->pendingDeliveries() == 0; },
                10000, 2));
            EXPECT_TRUE(hudTexts(service->hud()).isEmpty());
        } else {
            ASSERT_TRUE(delivered());
            // Only a file that was asked for and not written is a failure.
            EXPECT_EQ(hudSymbol(service->hud()), row.folderIsAFile ? HUDSymbol::failure : HUDSymbol::done);
        }

        // Clipboard.
        const QList<PasteboardItem> written = pasteboard.written().mid(writesBefore);
        if (row.copied) {
            ASSERT_EQ(written.size(), 1);
            // The clipboard gets the very bytes the stage produced, plus an empty marker entry
            // that sets the item apart from a foreign image.
            EXPECT_EQ(written.first(),
                      (PasteboardItem{{pngType, lastPNG}, {SensitiveFilter::internalMarker(), QByteArray()}}));
            EXPECT_EQ(clipboard->watcher().consumedCount(), pasteboard.changeCount());
        } else {
            EXPECT_TRUE(written.isEmpty());
        }
        // Folder.
        const QStringList files = QDir(folder).entryList(QDir::Files | QDir::Hidden);
        const QString sizeText = QStringLiteral("1280 × %1").arg(720 + n);
        if (row.saved) {
            ASSERT_EQ(files.size(), 1);
            EXPECT_TRUE(files.first().startsWith(QStringLiteral("截屏 "))) << files.first().toStdString();
            QFile file(folder + QLatin1Char('/') + files.first());
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            EXPECT_EQ(file.readAll(), lastPNG);
            // The subtitle joins file name and pixel size with an ideographic space, U+3000.
            EXPECT_EQ(hudTexts(service->hud()), QStringList({row.title, files.first() + QChar(0x3000) + sizeText}));
        } else if (row.folderIsAFile) {
            // A file that was not written is never announced as done: the reason is shown.
            const QStringList texts = hudTexts(service->hud());
            ASSERT_EQ(texts.size(), 2);
            EXPECT_EQ(texts[0], row.title);
            // Only the start is compared, because the reason after the colon comes from the failed
            // operation and may vary.
            const QString reason = QStringLiteral("无法创建文件夹“") + folder + QStringLiteral("”：");
            EXPECT_TRUE(texts[1].startsWith(reason)) << texts[1].toStdString();
        } else {
            EXPECT_TRUE(files.isEmpty());
            if (!row.title.isEmpty())
                EXPECT_EQ(hudTexts(service->hud()), QStringList({row.title, sizeText}));
        }
        if (row.folderIsAFile) {
            const bool logged = std::any_of(log.lines().begin(), log.lines().end(), [](const QString& line) {
                return line.startsWith(QStringLiteral("[Larkspan] 截图保存失败：无法创建文件夹"));
            });
            EXPECT_TRUE(logged) << log.lines().join(u'\n').toStdString();
        }
        // Pins and recognition.
        if (row.action == Action::pin) {
            ASSERT_EQ(pins.size(), pinsBefore + 1);
            EXPECT_EQ(pins.back().size, size);
            // Pinned at the place it was captured, in Qt's units. This is the fourth row, so a
            // height of 724 pixels becomes 362, and 1280 pixels over 640 units give the scale of
            // 2.
            EXPECT_EQ(pins.back().at, QRectF(700, 20, 640, (720 + n) / 2.0));
            EXPECT_EQ(pins.back().scale, 2.0);
        } else {
            EXPECT_EQ(pins.size(), pinsBefore);
        }
        EXPECT_EQ(recognized.size() - recognizedBefore, row.action == Action::ocr ? 1 : 0);
        // History: every delivery is recorded, from Larkspan itself.
        const QList<ClipItem> items = rows();
        // One new row per delivery, even when nothing was copied or saved. The newest comes first,
        // so the first item is this one.
        ASSERT_EQ(items.size(), rowsBefore + 1);
        const ClipItem& item = items.first();
        EXPECT_EQ(item.preview, QStringLiteral("截图 1280×%1").arg(720 + n));
        EXPECT_EQ(item.kind, ClipKind::image);
        EXPECT_EQ(item.sourceApp, std::optional<QString>(Bundle::identifier()));
        EXPECT_EQ(item.byteSize, lastPNG.size());
        // The hash covers the PNG bytes as delivered, not the decoded pixels.
        EXPECT_EQ(item.contentHash,
                  QString::fromLatin1(QCryptographicHash::hash(lastPNG, QCryptographicHash::Sha256).toHex()));
        // The stored payload has the image alone; the marker from the clipboard isn't kept with
        // it.
        EXPECT_EQ(BlobStore::loadPayload(item.payloadPath), (PasteboardEntries{{pngType, lastPNG}}));
        ASSERT_TRUE(item.thumbPath);
        EXPECT_EQ(QImage(*item.thumbPath).width(), 480);
        EXPECT_EQ(indexed.value(indexed.size() - 1), item.id);
        // Sound: with the HUD only.
        EXPECT_EQ(sounds.names, row.title.isEmpty() ? QStringList() : QStringList{QStringLiteral("Pop")});
    }
    // One report for each delivery, recognition and failed saves included.
    EXPECT_EQ(recordedCalls, table.size());
}

TEST_F(ScreenshotServiceTest, AnnotatedCaptureIsRecordedAsAnnotation) {
    finish(CaptureStage::Action::copy, QSize(200, 150), true);
    ASSERT_TRUE(delivered());
    // The size of 200 by 150 is in pixels, although the capture covered 100 by 75 on the screen.
    ASSERT_EQ(rows().size(), 1);
    EXPECT_EQ(rows().first().preview, QStringLiteral("标注 200×150"));
}

// A failed insert is logged; no indexing, no retention pass, no reload; the HUD still reports.
TEST_F(ScreenshotServiceTest, FailedInsertIsLoggedAndTheDeliveryStillReports) {
    LogCapture log;
    SoundCapture sounds;
    // With a file in place of the blobs folder no payload can be written, so the insert fails
    // while the clipboard still works.
    ASSERT_TRUE(TestEnvironment::replaceFolderWithFile(root + QStringLiteral("/blobs")));
    settings->setScreenshotSavesFile(false);

    finish(CaptureStage::Action::commit);
    ASSERT_TRUE(delivered());
    EXPECT_EQ(hudTexts(service->hud()), QStringList({QStringLiteral("已复制截图"), QStringLiteral("1280 × 720")}));
    EXPECT_EQ(sounds.names, QStringList{QStringLiteral("Pop")});
    EXPECT_TRUE(rows().isEmpty());
    // Index and report follow a successful insert only, so neither may have happened.
    EXPECT_TRUE(indexed.isEmpty());
    EXPECT_EQ(recordedCalls, 0);
    const bool logged = std::any_of(log.lines().begin(), log.lines().end(), [](const QString& line) {
        return line.startsWith(QStringLiteral("[Larkspan] 截图入库失败："));
    });
    EXPECT_TRUE(logged) << log.lines().join(u'\n').toStdString();
}

// A screenshot larger than the history's size limit is not recorded, and the history keeps
// every row; the delivery itself still reports.
TEST_F(ScreenshotServiceTest, ScreenshotOverTheSizeLimitIsNotRecordedAndTheDeliveryStillReports) {
    LogCapture log;
    settings->setScreenshotSavesFile(false);
    // Records a small screenshot first. It is the row that must survive when the large one is
    // refused.
    finish(CaptureStage::Action::commit, QSize(200, 150));
    ASSERT_TRUE(delivered());
    const QList<ClipItem> before = rows();
    ASSERT_EQ(before.size(), 1);
    // Lowered only now, so the limit applies to the second delivery and the first was recorded
    // under the old one.
    settings->setMaxMegabytes(1);

    // Noise does not compress: well over 1 MB.
    CaptureStage::Result result;
    result.image = QImage(writeNoisePNG(root + QStringLiteral("/noise.png"), 800));
    result.png = encoded(result.image);
    result.action = CaptureStage::Action::commit;
    result.geometry = CaptureGeometry{right, QRectF(700, 20, 400, 400), {}};
    service->stage().onFinish(result);
    ASSERT_TRUE(Desktop::waitUntil(
        [&] {
            // Waits for this picture's own size in the subtitle. The first message, for 200 by
            // 150, may still be showing and would satisfy delivered() at once.
            return service->pendingDeliveries() == 0 &&
                   hudTexts(service->hud()).value(1) == QStringLiteral("800 × 800");
        },
        10000));
    EXPECT_EQ(hudTexts(service->hud()).value(0), QStringLiteral("已复制截图"));
    // The whole list is compared, so neither a new row nor a removed old one goes unnoticed.
    EXPECT_EQ(rows(), before);
    const bool logged = std::any_of(log.lines().begin(), log.lines().end(), [](const QString& line) {
        // The measured size in the middle depends on the noise, so only the text around it is
        // checked.
        return line.startsWith(QStringLiteral("[Larkspan] 内容过大（")) &&
               line.endsWith(QStringLiteral(" MB，容量上限 1 MB），未记录"));
    });
    EXPECT_TRUE(logged) << log.lines().join(u'\n').toStdString();
}

// Two deliveries right after each other keep their order: files, rows and messages.
TEST_F(ScreenshotServiceTest, DeliveriesFinishInTheOrderTheyWereAsked) {
    settings->setScreenshotCopiesToClipboard(false);
    // The larger picture goes first and the second follows without waiting. If the two ran side by
    // side, the smaller one could overtake it.
    finish(CaptureStage::Action::save, QSize(1600, 900));
    finish(CaptureStage::Action::save, QSize(1280, 720));
    ASSERT_TRUE(Desktop::waitUntil([&] { return rows().size() == 2 && service->pendingDeliveries() == 0; }, 10000));
    // Sorting by time puts the newest first; reversing that lists the files in the order they were
    // written.
    const QStringList files =
        QDir(pictures).entryList({QStringLiteral("*.png")}, QDir::Files, QDir::Time | QDir::Reversed);
    ASSERT_EQ(files.size(), 2);
    QStringList sizes;
    // File names don't say which delivery wrote them, so the width of each picture does: 1600 for
    // the first, 1280 for the second.
    for (const QString& name : files)
        sizes.append(QString::number(QImage(pictures + QLatin1Char('/') + name).width()));
    EXPECT_EQ(sizes, QStringList({QStringLiteral("1600"), QStringLiteral("1280")}));
    EXPECT_EQ(rows().first().preview, QStringLiteral("截图 1280×720")) << "newest first";
    // The message left at the end must belong to the second delivery, so the earlier one can't
    // have replaced it.
    EXPECT_EQ(hudTexts(service->hud()).value(1).endsWith(QStringLiteral("1280 × 720")), true);
}
