/*
 * Runs the screen grabber against a real X server with a 1920 by 1080 screen and compares grabbed
 * pixels with known ones. The tests paint the root one colour, put up windows with known contents,
 * poll until these are on screen and then grab with the option under test. Polling is needed
 * because mapping and painting finish some time after show() returns. Later tests cover the shaded
 * grab, whose backdrop the server can show as a window background. The screen is shared state, so
 * tests that need a plain root set it first.
 */
#include "Platform/ScreenGrabber.h"

#include "Platform/Displays.h"
#include "support/Desktop.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// The same colour that setRoot gives to xsetroot as #FF0080, with full alpha; the two must change
// together.
constexpr QRgb kRoot = 0xFFFF0080;

// Every pixel different from its neighbours, so a shifted or mis-ordered grab cannot match.
QImage pattern(QSize size) {
    // The channels wrap at 256: pixel (300, 2) gets red 44, green 2 and blue 78, from 300 * 7 + 2
    // * 13 = 2126.
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            image.setPixel(x, y, qRgb(x & 0xFF, y & 0xFF, (x * 7 + y * 13) & 0xFF));
    return image;
}

// An override-redirect window at a fixed place, showing the pattern.
class PatternWindow : public QWidget {
public:
    // Bypassing the window manager keeps the window at exactly the given geometry, which the tests
    // then grab. The image has the window's size and covers it fully, as WA_OpaquePaintEvent
    // requires.
    explicit PatternWindow(QRect geometry)
        : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint),
          m_image(pattern(geometry.size())) {
        setAttribute(Qt::WA_OpaquePaintEvent);
        setGeometry(geometry);
        show();
    }
    const QImage& image() const { return m_image; }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).drawImage(0, 0, m_image); }

private:
    QImage m_image;
};

void setRoot() { ASSERT_EQ(Desktop::run("xsetroot", {"-solid", "#FF0080"}).exitCode, 0); }

// A grab error fails the test at once, even inside a waitUntil poll whose later tries succeed. The
// null image returned then matches none of the patterns.
QImage grab(ScreenGrabber& grabber, QRect rect, bool cursor = false, std::vector<std::uint32_t> hidden = {}) {
    auto result = grabber.grabRoot(rect, cursor, hidden);
    if (auto* error = std::get_if<ScreenGrabber::Error>(&result)) {
        ADD_FAILURE() << error->message.toStdString();
        return {};
    }
    return std::get<QImage>(result);
}

} // namespace

TEST(ScreenGrabberX11Test, SharedMemoryAndPlainGrabsGiveTheWindowsPixelsExactly) {
    setRoot();
    const QRect where(300, 200, 320, 240);
    PatternWindow window(where);
    auto shared = ScreenGrabber::create(ScreenGrabber::Transfer::sharedMemory);
    auto plain = ScreenGrabber::create(ScreenGrabber::Transfer::plain);
    ASSERT_TRUE(std::holds_alternative<std::monostate>(shared->prepare()));
    // This wait also serves the plain grab below, which is compared without polling.
    ASSERT_TRUE(Desktop::waitUntil([&] { return grab(*shared, where) == window.image(); })) << "pattern never on screen";
    EXPECT_TRUE(shared->usesSharedMemory());
    EXPECT_EQ(grab(*plain, where), window.image());
    EXPECT_FALSE(plain->usesSharedMemory());
    // A bigger grab than the segment made at preparation grows it.
    const QImage whole = grab(*shared, QRect(0, 0, 1920, 1080));
    EXPECT_TRUE(shared->usesSharedMemory());
    // Cutting the window out of a full-screen grab also checks row length and offsets, which a
    // grab of just the window would not.
    EXPECT_EQ(whole.copy(where), window.image());
    // Released buffers are made again by the next grab, still through shared memory.
    shared->releaseBuffers();
    EXPECT_EQ(grab(*shared, where), window.image());
    EXPECT_TRUE(shared->usesSharedMemory());
}

TEST(ScreenGrabberX11Test, RectangleIsClampedToTheRoot) {
    auto grabber = ScreenGrabber::create();
    // 1920 - 1900 and 1080 - 1060 leave 20 by 20. Below, a start at -50 loses 50 from each side,
    // so 100 by 60 becomes 50 by 10.
    EXPECT_EQ(grab(*grabber, QRect(1900, 1060, 100, 100)).size(), QSize(20, 20));
    EXPECT_EQ(grab(*grabber, QRect(-50, -50, 100, 60)).size(), QSize(50, 10));
    // Nothing of this rectangle lies on the root, and that is an error, not an empty image. It
    // calls grabRoot directly because grab() would report the error as a test failure.
    EXPECT_TRUE(std::holds_alternative<ScreenGrabber::Error>(grabber->grabRoot(QRect(2000, 0, 10, 10), false, {})));
}

TEST(ScreenGrabberX11Test, PointerIsDrawnOnlyWhenAsked) {
    setRoot();
    ASSERT_EQ(Desktop::run("xdotool", {"mousemove", "900", "600"}).exitCode, 0);
    auto grabber = ScreenGrabber::create();
    const QRect around(860, 560, 80, 80);
    // Waits for windows of earlier tests to leave this area, so that the pointer is the only thing
    // that can break the uniform colour.
    ASSERT_TRUE(Desktop::waitUntil([&] { return Desktop::isUniform(grab(*grabber, around), kRoot); }));
    const QImage withCursor = grab(*grabber, around, true);
    EXPECT_FALSE(Desktop::isUniform(withCursor, kRoot));
    // The pointer's hot spot sits at the centre of the rectangle: the sprite is near it.
    EXPECT_FALSE(Desktop::isUniform(withCursor.copy(30, 30, 30, 30), kRoot));
    // Grabbing with the pointer must leave nothing of it behind for the next grab without it.
    EXPECT_TRUE(Desktop::isUniform(grab(*grabber, around), kRoot));
}

TEST(ScreenGrabberX11Test, HiddenWindowsAreLeftOutAndComeBackAfterTheGrab) {
    setRoot();
    const QRect where(700, 300, 200, 150);
    PatternWindow window(where);
    auto grabber = ScreenGrabber::create();
    ASSERT_TRUE(Desktop::waitUntil([&] { return grab(*grabber, where) == window.image(); }));
    // Hidden windows are given by X window id. The root colour in the result shows that what lies
    // beneath was captured, not a blank hole.
    EXPECT_TRUE(Desktop::isUniform(grab(*grabber, where, false, {std::uint32_t(window.winId())}), kRoot));
    // Still on screen afterwards.
    EXPECT_TRUE(Desktop::waitUntil([&] { return grab(*grabber, where) == window.image(); }));
}

// Another client below a hidden window may take a while to repaint what it uncovered; the
// grab waits for it instead of reading what the hidden window left on the screen.
TEST(ScreenGrabberX11Test, GrabWaitsForTheClientBelowAHiddenWindowToRepaint) {
    setRoot();
    const QRect where(400, 500, 240, 160);
    QImage below(where.size(), QImage::Format_RGB32);
    below.fill(qRgb(40, 200, 90));
    // The process id in the name keeps test runs at the same time from sharing the file.
    const QString file = QDir::temp().filePath(QStringLiteral("larkspan-slow-%1.png").arg(getpid()));
    ASSERT_TRUE(below.save(file));
    QProcess slow;
    // A separate process, so the window below belongs to another X client and is repainted by that
    // client's own event loop.
    slow.start(QStringLiteral(LARKSPAN_TEST_HELPER),
               {"picture", file, QString::number(where.x()), QString::number(where.y()), "slow=250"});
    ASSERT_TRUE(slow.waitForStarted());
    auto grabber = ScreenGrabber::create();
    // The helper's window must be up before ours is created, since a new X window goes on top of
    // its siblings.
    ASSERT_TRUE(Desktop::waitUntil([&] { return Desktop::isUniform(grab(*grabber, where), below.pixel(0, 0)); }));
    PatternWindow ours(where);
    ASSERT_TRUE(Desktop::waitUntil([&] { return grab(*grabber, where) == ours.image(); }));
    // A single grab without polling: the waiting has to happen inside grabRoot, or this would
    // catch our pattern or a half-painted window.
    EXPECT_TRUE(Desktop::isUniform(grab(*grabber, where, false, {std::uint32_t(ours.winId())}), below.pixel(0, 0)));
    slow.kill();
    slow.waitForFinished();
    QFile::remove(file);
}

TEST(ScreenGrabberX11Test, ContentListsTheScreensMonitorAndViewableWindows) {
    auto grabber = ScreenGrabber::create();
    auto result = grabber->content();
    ASSERT_TRUE(std::holds_alternative<ScreenGrabber::Content>(result));
    const auto& content = std::get<ScreenGrabber::Content>(result);
    ASSERT_EQ(content.displays.size(), 1u);
    EXPECT_EQ(content.displays[0].rect, QRect(0, 0, 1920, 1080));
    // Both sides must give the same identifier, so that a screen known to Qt can be found in the
    // grabber's list.
    EXPECT_EQ(Displays::identifier(*QGuiApplication::primaryScreen()), content.displays[0].id);
    EXPECT_FALSE(Displays::isAsleep()); // Xvfb has no DPMS
    EXPECT_TRUE(Displays::isCaptureAllowed());

    QWidget managed;
    managed.resize(200, 100);
    managed.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&managed));
    ASSERT_TRUE(Desktop::waitUntil([&] {
        // The result is kept in a local because the list below is a reference into it.
        auto again = grabber->content();
        const auto& windows = std::get<ScreenGrabber::Content>(again).windows;
        return std::find(windows.begin(), windows.end(), managed.winId()) != windows.end();
    }));
    managed.hide();
    // The hidden widget still exists with the same id, so leaving the list depends on being
    // viewable, not on being destroyed.
    EXPECT_TRUE(Desktop::waitUntil([&] {
        auto again = grabber->content();
        const auto& windows = std::get<ScreenGrabber::Content>(again).windows;
        return std::find(windows.begin(), windows.end(), managed.winId()) == windows.end();
    }));
}

namespace {

// Halves every channel, rounding down: easy to check by hand.
ScreenGrabber::Shade halving() {
    // Indexed by the channel's old value and holding its new one: 255 gives 127, 1 gives 0.
    ScreenGrabber::Shade shade{};
    for (std::size_t i = 0; i < shade.size(); ++i)
        shade[i] = std::uint8_t(i / 2);
    return shade;
}

QImage halved(const QImage& image) {
    // In RGB32 a pixel is one 32-bit QRgb, which the scan line cast relies on. Writing detaches
    // the copy, so the caller's image stays as it was.
    QImage out = image.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < out.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < out.width(); ++x)
            line[x] = qRgb(qRed(line[x]) / 2, qGreen(line[x]) / 2, qBlue(line[x]) / 2);
    }
    return out;
}

ScreenGrabber::ShadedGrab shadedGrab(ScreenGrabber& grabber, QRect rect) {
    auto result = grabber.grabRootShaded(rect, false, {}, halving());
    if (auto* error = std::get_if<ScreenGrabber::Error>(&result)) {
        ADD_FAILURE() << error->message.toStdString();
        return {};
    }
    // Moved out so that the backdrop passes to the caller, who decides how long it lives.
    return std::get<ScreenGrabber::ShadedGrab>(std::move(result));
}

// A window that never paints: whatever shows in it is the X server's doing.
class SilentWindow : public QWidget {
public:
    // Unlike PatternWindow it does not show itself, because the background has to be set before
    // the window maps. The two attributes keep Qt from filling the window and covering what the
    // server put there.
    explicit SilentWindow(QRect geometry)
        : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint) {
        setAttribute(Qt::WA_OpaquePaintEvent);
        setAttribute(Qt::WA_NoSystemBackground);
        setGeometry(geometry);
    }

protected:
    void paintEvent(QPaintEvent*) override {}
};

} // namespace

TEST(ScreenGrabberX11Test, ShadedGrabKeepsTheImageAndShowsTheShadedPixelsAsAWindowBackground) {
    setRoot();
    const QRect where(300, 200, 320, 240);
    PatternWindow window(where);
    auto grabber = ScreenGrabber::create();
    ASSERT_TRUE(Desktop::waitUntil([&] { return grab(*grabber, where) == window.image(); }));
    ScreenGrabber::ShadedGrab shaded = shadedGrab(*grabber, QRect(0, 0, 1920, 1080));
    ASSERT_EQ(shaded.image.size(), QSize(1920, 1080));
    EXPECT_EQ(shaded.image.copy(where), window.image()) << "the image itself is not shaded";
    ASSERT_TRUE(shaded.backdrop) << "Xvfb keeps shared-memory pixmaps";
    EXPECT_EQ(shaded.backdrop->image().copy(where), halved(window.image()));
    // A point outside the pattern window shows the root: red 255 becomes 127 and blue 128 becomes
    // 64.
    EXPECT_EQ(shaded.backdrop->image().pixel(5, 5), qRgb(0xFF / 2, 0, 0x80 / 2));

    // Shown by the server as the window maps, though the window paints nothing.
    const QRect cover(200, 150, 600, 400);
    SilentWindow silent(cover);
    // Asking for the id makes Qt create the native window now; without it there would be nothing
    // to give a background to before show().
    silent.winId();
    ASSERT_TRUE(shaded.backdrop->setAsBackground(std::uint32_t(silent.winId())));
    silent.show();
    // The backdrop's pixel (300, 200), the pattern's corner, therefore appears at (500, 350) on
    // the screen.
    EXPECT_TRUE(Desktop::waitUntil([&] {
        // The background's origin is the window's: it shows the backdrop's top-left part.
        return grab(*grabber, cover) == shaded.backdrop->image().copy(QRect(QPoint(0, 0), cover.size()));
    }));

    // A grab while the backdrop lives leaves the backdrop's pixels alone.
    const QImage before = shaded.backdrop->image().copy();
    const QImage again = grab(*grabber, QRect(0, 0, 1920, 1080));
    EXPECT_EQ(again.copy(cover), before.copy(QRect(QPoint(0, 0), cover.size())));
    EXPECT_EQ(shaded.backdrop->image(), before);
    // Once it goes, the window has no background of it any more and grabs go on as before.
    shaded.backdrop.reset();
    silent.hide();
    EXPECT_TRUE(Desktop::waitUntil([&] { return grab(*grabber, where) == window.image(); }));
    EXPECT_TRUE(grabber->usesSharedMemory());
}

TEST(ScreenGrabberX11Test, ShadedGrabWithoutSharedMemoryHasNoBackdrop) {
    auto plain = ScreenGrabber::create(ScreenGrabber::Transfer::plain);
    ScreenGrabber::ShadedGrab shaded = shadedGrab(*plain, QRect(0, 0, 200, 100));
    EXPECT_EQ(shaded.image.size(), QSize(200, 100));
    // The image comes without shared memory too, but the backdrop is then null, so callers have to
    // test it before use.
    EXPECT_FALSE(shaded.backdrop);
}
