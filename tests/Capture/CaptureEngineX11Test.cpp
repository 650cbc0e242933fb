/*
 * Runs the capture engine against a live X server and compares exact pixels. Each test starts an
 * asynchronous capture, waits for its completion through await(), and then looks into the
 * resulting variant for an image or a failure. The expected pixels come from what the test itself
 * puts on the screen: a solid root colour set with xsetroot, or plainly coloured windows. The
 * environment has to match as well: a 1920×1080 screen, a window manager that frames windows, and
 * xcompmgr for the last test.
 */
#include "Capture/CaptureEngine.h"

#include "support/Desktop.h"
#include "support/SharedSegments.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

namespace {

// The same colour as the "#FF0080" given to xsetroot, with the alpha byte at 0xFF because
// countPixels() compares the whole 32-bit value.
constexpr QRgb kRoot = 0xFFFF0080;

// A top-level window of one flat colour, shown by its constructor. show() does not wait for the
// server, so tests must wait for exposure before they capture it.
class Filled : public QWidget {
public:
    Filled(QColor colour, QRect geometry, Qt::WindowFlags flags = Qt::Window) : QWidget(nullptr, flags) {
        setAutoFillBackground(true);
        QPalette p = palette();
        p.setColor(QPalette::Window, colour);
        setPalette(p);
        setGeometry(geometry);
        show();
    }
};

using Result = CaptureEngine::Result;

// Turns a capture with a completion into a plain return value. After 10 s without an answer it
// records a test failure and returns a platform failure, so callers always get a filled variant to
// examine.
Result await(const std::function<void(CaptureEngine::Completion)>& start) {
    std::optional<Result> result;
    start([&](Result r) { result = std::move(r); });
    EXPECT_TRUE(Desktop::waitUntil([&] { return result.has_value(); }, 10000));
    return result.value_or(Result(CaptureFailure::platform(QStringLiteral("no answer"))));
}

std::uint32_t primaryDisplay() { return CaptureEngine::displayID(*QGuiApplication::primaryScreen()).value_or(0); }

int countPixels(const QImage& image, QRect area, QRgb colour) {
    int n = 0;
    // QRect's bottom() and right() are the last row and column inside it, hence <=. An area of
    // QRect(0, 40, 1920, 1040) covers rows 40 to 1079.
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            n += image.pixel(x, y) == colour;
    return n;
}

} // namespace

// Below the tray host at the top, the whole screen is the root's colour: exact pixels, and
// Larkspan's own window (this process's) is not in the image.
TEST(CaptureEngineX11Test, DisplayGrabIsExactAndLeavesOutLarkspansWindows) {
    // The pixel check below rests on this background, so the test stops if the colour could not be
    // set.
    ASSERT_EQ(Desktop::run("xsetroot", {"-solid", "#FF0080"}).exitCode, 0);
    // Lies within the area checked below, so a single green pixel in the grab makes the count fall
    // short. Bypassing the window manager keeps it free of a frame and at this exact position.
    Filled own(Qt::green, QRect(400, 300, 300, 200), Qt::Window | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&own));
    CaptureEngine engine;
    engine.prepare();
    const Result result = await([&](auto done) { engine.captureDisplay(primaryDisplay(), false, nullptr, done); });
    // The text after << is evaluated only when the assertion fails, so std::get does not throw for
    // a result that holds an image.
    ASSERT_TRUE(std::holds_alternative<QImage>(result)) << std::get<CaptureFailure>(result).description().toStdString();
    const QImage image = std::get<QImage>(result);
    ASSERT_EQ(image.size(), QSize(1920, 1080));
    // Leaves out the top 40 rows, where the tray host sits. The remaining 1,996,800 pixels must
    // all match.
    const QRect below(0, 40, 1920, 1040);
    EXPECT_EQ(countPixels(image, below, kRoot), below.width() * below.height());
    // The window is back on screen after the grab.
    EXPECT_TRUE(own.isVisible());
}

TEST(CaptureEngineX11Test, WindowIsCapturedAloneWithItsOwnPixelsAndFrame) {
    Filled target(QColor(0, 200, 0), QRect(500, 400, 300, 200));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&target));
    // Exposure can come before the frame is known. Until the two rectangles differ, the size
    // expected below would be that of the bare client area.
    ASSERT_TRUE(Desktop::waitUntil([&] { return target.frameGeometry() != target.geometry(); })); // framed by openbox
    CaptureEngine engine;
    // The target belongs to this very process, so the engine is told that it has no windows of its
    // own to leave out.
    engine.ownWindows = [] { return std::vector<std::uint32_t>(); };
    Result result;
    // A window that appeared within 1.5 s of an earlier list is not known yet: retry until it is.
    ASSERT_TRUE(Desktop::waitUntil(
        [&] {
            result = await([&](auto done) { engine.captureWindow(target.winId(), false, nullptr, done); });
            return std::holds_alternative<QImage>(result);
        },
        8000));
    const QImage image = std::get<QImage>(result);
    EXPECT_EQ(image.size(), target.frameGeometry().size());
    // The image starts at the frame's corner, so the client area is shifted by the frame's left
    // and top widths. For a frame at (499, 380) and a client at (500, 400), it would start at (1,
    // 20).
    const QRect client(target.geometry().topLeft() - target.frameGeometry().topLeft(), target.size());
    EXPECT_EQ(countPixels(image, client, qRgb(0, 200, 0)), client.width() * client.height());
}

TEST(CaptureEngineX11Test, UnknownOrClosedWindowIsNotFoundAndUnknownDisplayToo) {
    CaptureEngine engine;
    // Gives no value for a successful capture, so an unexpected image fails the comparison instead
    // of throwing from std::get.
    const auto failure = [](const Result& r) {
        return std::holds_alternative<CaptureFailure>(r) ? std::get<CaptureFailure>(r).error() : std::nullopt;
    };
    EXPECT_EQ(failure(await([&](auto done) { engine.captureWindow(0x1fffffff, false, nullptr, done); })),
              CaptureError::windowNotFound);
    EXPECT_EQ(failure(await([&](auto done) { engine.captureDisplay(0x7ffffff0, false, nullptr, done); })),
              CaptureError::displayNotFound);

    // Listed when the cache was filled, closed before its capture.
    auto target = std::make_unique<Filled>(Qt::blue, QRect(100, 600, 200, 100));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(target.get()));
    // Kept apart from the widget, because the number is still needed after the widget has been
    // destroyed.
    const auto id = std::uint32_t(target->winId());
    engine.ownWindows = [] { return std::vector<std::uint32_t>(); };
    // A successful capture proves that the engine's list contains the window before it is closed.
    ASSERT_TRUE(Desktop::waitUntil([&] {
        return std::holds_alternative<QImage>(await([&](auto done) { engine.captureWindow(id, false, nullptr, done); }));
    }, 8000));
    // Destroys the native window while the list may still name it; the capture must then report
    // windowNotFound, not some other failure.
    target.reset();
    EXPECT_EQ(failure(await([&](auto done) { engine.captureWindow(id, false, nullptr, done); })),
              CaptureError::windowNotFound);
}

// The segment and the image buffer go after the idle time; the next capture makes them again
// and is just as exact.
TEST(CaptureEngineX11Test, BuffersGoWhenIdleAndTheNextCaptureIsStillExact) {
    ASSERT_EQ(Desktop::run("xsetroot", {"-solid", "#FF0080"}).exitCode, 0);
    // The default grabber and the real clock, spelled out only to reach the third argument, the
    // idle time of 200 ms.
    CaptureEngine engine([] { return ScreenGrabber::create(); }, [] { return std::chrono::steady_clock::now(); },
                         std::chrono::milliseconds(200));
    const QRect below(0, 40, 1920, 1040);
    const auto exact = [&] {
        const Result result = await([&](auto done) { engine.captureDisplay(primaryDisplay(), false, nullptr, done); });
        // The image is read only after the variant check, so a failed capture counts as inexact
        // and does not throw.
        return std::holds_alternative<QImage>(result) &&
               countPixels(std::get<QImage>(result), below, kRoot) == below.width() * below.height();
    };
    engine.prepare();
    EXPECT_TRUE(exact());
    // The size is that of a full screen at four bytes per pixel, 8,294,400 bytes.
    EXPECT_TRUE(Desktop::waitUntil([] { return sharedSegments(1920 * 1080 * 4) == 0; }, 5000));
    EXPECT_TRUE(exact());
    EXPECT_TRUE(Desktop::waitUntil([] { return sharedSegments(1920 * 1080 * 4) == 0; }, 5000));
}

TEST(CaptureEngineX11Test, CapturesAreServedInOrderAndAGoneReceiverHearsNothing) {
    CaptureEngine engine;
    std::vector<int> order;
    auto receiver = std::make_unique<QObject>();
    bool goneCalled = false;
    // Each completion records its own number, negative when an expected image did not come, so one
    // comparison checks both order and success.
    engine.captureDisplay(primaryDisplay(), false, nullptr, [&](Result r) { order.push_back(std::holds_alternative<QImage>(r) ? 1 : -1); });
    engine.captureWindow(0x1fffffff, false, nullptr, [&](Result) { order.push_back(2); }); // fails
    // The receiver is destroyed below, before the test starts waiting, so this completion must be
    // dropped.
    engine.captureDisplay(primaryDisplay(), true, receiver.get(), [&](Result) { goneCalled = true; });
    engine.captureDisplay(primaryDisplay(), true, nullptr, [&](Result r) { order.push_back(std::holds_alternative<QImage>(r) ? 4 : -4); });
    receiver.reset();
    // The fourth capture comes after the one with the gone receiver. Once it has answered, the
    // dropped one has had its turn, and goneCalled can be trusted.
    ASSERT_TRUE(Desktop::waitUntil([&] { return order.size() == 3; }, 10000));
    EXPECT_EQ(order, std::vector<int>({1, 2, 4}));
    EXPECT_FALSE(goneCalled);
}

// With a compositor the window comes from its own pixmap: the part that another window covers
// is captured as the window itself draws it.
TEST(CaptureEngineX11Test, CoveredWindowIsCapturedWholeWhenACompositorRuns) {
    QProcess compositor;
    compositor.start(QStringLiteral("xcompmgr"), QStringList());
    // This tells that the process runs, not that it already redirects windows; the retry loop
    // further down covers the time between.
    ASSERT_TRUE(compositor.waitForStarted());

    const QRgb green = qRgb(0, 200, 0);
    Filled target(QColor(green), QRect(300, 300, 300, 200));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&target));
    ASSERT_TRUE(Desktop::waitUntil([&] { return target.frameGeometry() != target.geometry(); }));
    // Lies wholly inside the target's client area, so copying from the screen would put 120 × 80
    // blue pixels into the image.
    Filled cover(Qt::blue, QRect(350, 350, 120, 80),
                 Qt::Window | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&cover));

    CaptureEngine engine;
    engine.ownWindows = [] { return std::vector<std::uint32_t>(); };
    const QRect client(target.geometry().topLeft() - target.frameGeometry().topLeft(), target.size());
    QImage image;
    // Retries for two reasons: the new window may not be in the engine's list yet, and early grabs
    // may still show the cover. An image counts only when its whole client area is green.
    const bool whole = Desktop::waitUntil(
        [&] {
            const Result result =
                await([&](auto done) { engine.captureWindow(target.winId(), false, nullptr, done); });
            if (!std::holds_alternative<QImage>(result))
                return false;
            image = std::get<QImage>(result);
            return countPixels(image, client, green) == client.width() * client.height();
        },
        8000);
    compositor.terminate();
    // Gives xcompmgr up to 3 s to quit; if it is still running, the QProcess destructor kills it.
    compositor.waitForFinished(3000);
    EXPECT_TRUE(whole);
    EXPECT_EQ(image.size(), target.frameGeometry().size());
}
