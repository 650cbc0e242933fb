/*
 * Shows the guide on a running X11 desktop and reads back, through the xprop and xwininfo tools,
 * what the window manager made of it. The window manager works in its own process and time, so its
 * results are polled with pump() and not read once. The first two tests cover placement on each
 * screen and presence on another workspace; the last compares the guide's texts under two session
 * types and saves pictures of them. They move the real pointer, switch the workspace and change an
 * environment variable, so they cannot share a display with another test at the same time.
 */
#include "Capture/PermissionGuideWindow.h"

#include "Capture/PermissionAdvice.h"

#include "support/Desktop.h"

#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTest>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

namespace {

// Returns the tool's text as printed. A property that is not set yields text without the expected
// value, so callers search it and try again.
QString property(const QString& window, const QString& name) {
    return QString::fromUtf8(
        Desktop::run(QStringLiteral("xprop"), {QStringLiteral("-id"), window, name}).out);
}

QString rootProperty(const QString& name) {
    return QString::fromUtf8(Desktop::run(QStringLiteral("xprop"), {QStringLiteral("-root"), name}).out);
}

// A window counts as viewable when it and all its ancestors are mapped. Window managers commonly
// unmap the windows of a workspace they leave, which is what the workspace test relies on.
bool isViewable(const QString& window) {
    return QString::fromUtf8(Desktop::run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), window}).out)
        .contains(QStringLiteral("Map State: IsViewable"));
}

bool pump(const std::function<bool()>& condition) {
    return Desktop::waitUntil(
        [&] {
            // The windows under test live in this thread, so without handling events here they
            // would not react while the test waits for them.
            QCoreApplication::processEvents();
            return condition();
        },
        5000);
}

// The window's frame on the screen: its inside and the frame extents the window manager gives.
std::optional<QRect> frameOf(const QString& window) {
    const QString extents = property(window, QStringLiteral("_NET_FRAME_EXTENTS"));
    const auto numbers = QRegularExpression(QStringLiteral(R"(= (\d+), (\d+), (\d+), (\d+))")).match(extents);
    // Until the window manager has set the extents there is nothing to match, and the empty result
    // lets the caller poll again.
    if (!numbers.hasMatch())
        return std::nullopt;
    const QRect inside = Desktop::windowGeometry(window);
    // The property lists left, right, top, bottom, while adjusted() takes left, top, right,
    // bottom, hence captures 1, 3, 2, 4. Extents of 1, 1, 20, 2 turn 500 × 336 into 502 × 358.
    return inside.adjusted(-numbers.captured(1).toInt(), -numbers.captured(3).toInt(),
                           numbers.captured(2).toInt(), numbers.captured(4).toInt());
}

// Both states are granted from the start, so no grant can appear during a test, and delayed calls
// and polls are dropped.
PermissionGuideWindow::Environment quietEnvironment() {
    return {{[] { return true; }, [] { return true; }, [] {}, [] {}, [] {},
             [](int, QObject*, std::function<void()>) {}},
            [](std::chrono::milliseconds, std::function<void()>) {}};
}

} // namespace

// The frame, title bar included, is what is centred on the visible area of the pointer's screen.
TEST(PermissionGuideWindowX11Test, FrameIsCentredOnThePointersVisibleAreaOnEveryScreen) {
    // With a screen missing the loop would pass without having tested it.
    ASSERT_EQ(QGuiApplication::screens().size(), Desktop::expectedScreens());
    for (QScreen* screen : QGuiApplication::screens()) {
        const QRect visible = screen->availableGeometry();
        Desktop::run(QStringLiteral("xdotool"),
                     {QStringLiteral("mousemove"), QString::number(visible.x() + 40),
                      QString::number(visible.y() + 40)});
        // The guide chooses its screen by the pointer, so Qt must report the new position before
        // the guide is shown.
        ASSERT_TRUE(pump([&] { return QCursor::pos() == visible.topLeft() + QPoint(40, 40); }));
        PermissionGuideWindow guide(quietEnvironment());
        guide.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(guide.window()));
        const QString window = QString::number(guide.window()->winId());
        std::optional<QRect> frame;
        const QPoint centre(visible.x() + visible.width() / 2, visible.y() + visible.height() / 2);
        const bool centred = pump([&] {
            frame = frameOf(window);
            // A frame no taller than the window has no title bar yet. Judging it then would
            // measure the bare window, whose centre differs from that of the finished frame.
            if (!frame || frame->height() <= guide.window()->height())
                return false;
            const QPoint at(frame->x() + frame->width() / 2, frame->y() + frame->height() / 2);
            // Halving whole numbers can drop half a pixel on each side of the comparison, so a
            // difference of one is accepted.
            return std::abs(at.x() - centre.x()) <= 1 && std::abs(at.y() - centre.y()) <= 1;
        });
        // The -1 values mean that no frame could be read at all, as opposed to one in the wrong
        // place.
        EXPECT_TRUE(centred) << screen->name().toStdString() << ": frame " << (frame ? frame->x() : -1) << ","
                             << (frame ? frame->y() : -1) << " " << (frame ? frame->width() : -1) << "x"
                             << (frame ? frame->height() : -1) << ", visible centre " << centre.x() << ","
                             << centre.y();
        guide.closeTapped();
        // The old window must be gone before the pointer moves on and the next guide is built.
        ASSERT_TRUE(pump([&] { return !guide.window(); }));
    }
}

TEST(PermissionGuideWindowX11Test, StaysOnEveryWorkspace) {
    // An ordinary window, left behind when the workspace changes.
    QWidget bystander;
    bystander.resize(200, 100);
    bystander.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&bystander));
    PermissionGuideWindow guide({{[] { return true; }, [] { return true; }, [] {}, [] {}, [] {},
                                  [](int, QObject*, std::function<void()>) {}},
                                 [](std::chrono::milliseconds, std::function<void()>) {}});
    guide.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(guide.window()));
    const QString window = QString::number(guide.window()->winId());

    // Every desktop; and sticky where the window manager has that state (openbox has not, and
    // keeps the window on every workspace through the desktop number alone).
    QString desktop;
    EXPECT_TRUE(pump([&] {
        // 4294967295 is 0xFFFFFFFF, the value by which the window manager standard marks a window
        // as being on all desktops. The text is kept outside the lambda so that a failure can
        // print the last answer.
        desktop = property(window, QStringLiteral("_NET_WM_DESKTOP"));
        return desktop.contains(QStringLiteral("_NET_WM_DESKTOP(CARDINAL) = 4294967295"));
    })) << desktop.toStdString();
    if (rootProperty(QStringLiteral("_NET_SUPPORTED")).contains(QStringLiteral("_NET_WM_STATE_STICKY")))
        EXPECT_TRUE(pump([&] {
            return property(window, QStringLiteral("_NET_WM_STATE"))
                .contains(QStringLiteral("_NET_WM_STATE_STICKY"));
        }));

    // Switching needs a second workspace. Desktops are numbered from 0, so desktop 1 is the
    // second.
    Desktop::run(QStringLiteral("xdotool"), {QStringLiteral("set_num_desktops"), QStringLiteral("2")});
    Desktop::run(QStringLiteral("xdotool"), {QStringLiteral("set_desktop"), QStringLiteral("1")});
    // The ordinary window disappearing proves that the switch took place; without that, a guide
    // still in view would prove nothing.
    const bool left = pump([&] { return !isViewable(QString::number(bystander.winId())); });
    const bool viewable = isViewable(window);
    // Goes back before anything is asserted, because a failing ASSERT leaves the function and
    // would strand the following tests on the second workspace.
    Desktop::run(QStringLiteral("xdotool"), {QStringLiteral("set_desktop"), QStringLiteral("0")});
    ASSERT_TRUE(left) << "the workspace did not change";
    EXPECT_TRUE(viewable) << "the guide stayed behind on the first workspace";
    guide.closeTapped();
}

// The running system's answers, in an X11 session and in a Wayland one (as XWayland shows it to
// Larkspan): the line under the list says what is true, and "去授权" never claims that something
// opened. Screenshots: permission-guide-x11.png, permission-guide-wayland.png and
// permission-guide-wayland-request.png.
TEST(PermissionGuideWindowX11Test, SaysWhatIsTrueInAnX11AndAWaylandSession) {
    PermissionSystem system = PermissionSystem::live();
    system.relaunch = [] {}; // a grant seen while the test switches sessions must not restart it
    const auto shoot = [](QWidget* window, const QString& name) {
        // Lets pending layout and text changes take effect, so the picture shows the state just
        // checked.
        QCoreApplication::processEvents();
        const QString path = Desktop::shotPath(name);
        window->grab().save(path, "PNG");
        std::printf("screenshot: %s\n", qPrintable(path));
    };
    const auto buttons = [](QWidget* window) {
        QStringList texts;
        for (auto* button : window->findChildren<QPushButton*>())
            texts << button->text();
        return texts;
    };

    {
        PermissionGuideWindow guide({system, [](std::chrono::milliseconds, std::function<void()>) {}});
        guide.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(guide.window()));
        EXPECT_EQ(guide.screenStatus()->text(), QStringLiteral("已授权"));
        EXPECT_EQ(guide.accessStatus()->text(), QStringLiteral("已授权"));
        EXPECT_EQ(guide.hint()->text(), PermissionAdvice::forStates(true, true));
        EXPECT_FALSE(buttons(guide.window()).contains(QStringLiteral("在 Finder 中显示")));
        shoot(guide.window(), QStringLiteral("permission-guide-x11.png"));
        guide.closeTapped();
    }

    // The same system object is used again, so this part passes only if its answers follow the
    // variable when they are asked for, not when the object was made.
    qputenv("XDG_SESSION_TYPE", "wayland");
    {
        PermissionGuideWindow guide({system, [](std::chrono::milliseconds, std::function<void()>) {}});
        guide.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(guide.window()));
        EXPECT_EQ(guide.screenStatus()->text(), QStringLiteral("未授权"));
        EXPECT_EQ(guide.accessStatus()->text(), QStringLiteral("未授权"));
        EXPECT_TRUE(guide.hint()->text().startsWith(QStringLiteral("截图需要 X11 会话")))
            << guide.hint()->text().toStdString();
        shoot(guide.window(), QStringLiteral("permission-guide-wayland.png"));
        guide.requestScreenRecording();
        // Nothing was granted by the request, so the hint must be the one for two denied states.
        EXPECT_EQ(guide.hint()->text(), PermissionAdvice::afterRequest(false, false));
        // The whole line is shown: three lines at most, none cut.
        EXPECT_LE(guide.hint()->heightForWidth(guide.hint()->width()), guide.hint()->maximumHeight());
        shoot(guide.window(), QStringLiteral("permission-guide-wayland-request.png"));
        guide.closeTapped();
    }
    qputenv("XDG_SESSION_TYPE", "x11"); // as the session of the test harness
}
