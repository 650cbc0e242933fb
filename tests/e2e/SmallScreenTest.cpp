// Run on a small screen (1366 × 768 and 1280 × 720, with the tray's panel at the top): the
// settings window lies wholly inside the work area, title bar too, and closes by keyboard.
#include "Platform/Bundle.h"
#include "Platform/UserDefaults.h"
#include "support/Desktop.h"

#include <QRect>
#include <QRegularExpression>
#include <QTest>

#include <csignal>
#include <gtest/gtest.h>

namespace {

// Reads only what follows the first '=', so a digit in the property's name is not taken for a
// value: "_NET_FRAME_EXTENTS(CARDINAL) = 1, 1, 24, 1" gives 1, 1, 24, 1. Text without '=', as
// xprop prints for a property that is not set, gives an empty list.
QList<int> numbers(const QString& text) {
    QList<int> values;
    auto it = QRegularExpression(QStringLiteral(R"(-?\d+)")).globalMatch(text.section(u'=', 1));
    while (it.hasNext())
        values << it.next().captured(0).toInt();
    return values;
}

// The area the window manager gives to windows: the screen less the tray's panel.
QRect workArea() {
    // The property lists x, y, width and height for each desktop in turn, and only the first
    // desktop's four values are used. Fewer than four give a null rectangle, which the test
    // catches with isEmpty().
    const QList<int> v = numbers(QString::fromUtf8(Desktop::run("xprop", {"-root", "_NET_WORKAREA"}).out));
    return v.size() >= 4 ? QRect(v[0], v[1], v[2], v[3]) : QRect();
}

// The window with its frame (title bar and borders) as the window manager drew it.
QRect frameOf(const QString& window) {
    const QRect inside = Desktop::windowGeometry(window);
    const QList<int> e =
        numbers(QString::fromUtf8(Desktop::run("xprop", {"-id", window, "_NET_FRAME_EXTENTS"}).out));
    if (e.size() < 4)
        return inside;
    // The extents come in the order left, right, top, bottom, so e[2] moves the top edge. With 1,
    // 1, 24, 1, a 400×300 window at 100,100 becomes a 402×325 frame at 99,76.
    return inside.adjusted(-e[0], -e[2], e[1], e[3]);
}

class SmallScreen : public ::testing::Test {
protected:
    // The setting is stored outside the process and would carry over from an earlier test.
    void SetUp() override { UserDefaults(Bundle::identifier()).set("paused", false); }
    void TearDown() override {
        // The pointer is still null when a test ends before it has made the process.
        if (larkspan && larkspan->isRunning()) {
            larkspan->signal(SIGTERM);
            larkspan->waitForExit(5000);
        }
    }

    // Opens the settings from the status menu (its fourth item from the bottom).
    QString openSettings() {
        // Needs the icon's rectangle, which the test fills in while it waits for the icon to dock.
        Desktop::run("xdotool", {"mousemove", QString::number(icon.center().x()),
                                 QString::number(icon.center().y()), "click", "1"});
        QTest::qWait(600);
        Desktop::run("xdotool", {"key", "--delay", "80", "Up", "Up", "Up", "Up", "Return"});
        if (!Desktop::waitUntil([&] { return Desktop::windowsNamed(title).size() == 1; }, 5000))
            return {};
        const QString window = Desktop::windowsNamed(title).constFirst();
        // The keys sent afterwards go to whichever window has the focus, so the settings window
        // should be active before the caller presses any.
        Desktop::waitUntil(
            [&] {
                return QString::fromUtf8(Desktop::run("xdotool", {"getactivewindow"}).out).trimmed() ==
                       window;
            },
            5000);
        return window;
    }

    const QString title = QStringLiteral("Larkspan 设置");
    std::unique_ptr<LarkspanProcess> larkspan;
    QRect icon;
};

TEST_F(SmallScreen, SettingsWindowFitsTheWorkAreaAndClosesWithEscapeAndControlW) {
    larkspan = std::make_unique<LarkspanProcess>();
    ASSERT_TRUE(larkspan->start());
    ASSERT_TRUE(Desktop::waitUntil(
        [&] {
            const auto found = Desktop::dockedIcon();
            if (found)
                icon = *found;
            return found.has_value();
        },
        10000))
        << larkspan->log().toStdString();
    const QRect area = workArea();
    ASSERT_FALSE(area.isEmpty());

    QString window = openSettings();
    ASSERT_FALSE(window.isEmpty()) << larkspan->log().toStdString();
    const QRect frame = frameOf(window);
    // QRect::bottom() is the last row inside the rectangle, hence the + 1. A work area of 1366×740
    // at 0,28 has its bottom at 767, and the name becomes settings-1366x768.png.
    const QString shot =
        Desktop::shotPath(QStringLiteral("settings-%1x%2.png").arg(area.width()).arg(area.bottom() + 1));
    Desktop::grabScreen(shot);
    std::printf("screenshot: %s\n", qPrintable(shot));
    EXPECT_TRUE(area.contains(frame))
        << "frame " << frame.x() << "," << frame.y() << " " << frame.width() << "×" << frame.height()
        << " in " << area.x() << "," << area.y() << " " << area.width() << "×" << area.height();
    // Guards against a window that fits merely because it has shrunk; the height is taken without
    // the frame.
    EXPECT_GE(Desktop::windowGeometry(window).height(), 320);

    Desktop::run("xdotool", {"key", "Escape"});
    EXPECT_TRUE(Desktop::waitUntil([&] { return Desktop::windowsNamed(title).isEmpty(); }, 5000));

    // A newly opened window for the second key, so that each way of closing is tested by itself.
    window = openSettings();
    ASSERT_FALSE(window.isEmpty()) << larkspan->log().toStdString();
    Desktop::run("xdotool", {"key", "ctrl+w"});
    EXPECT_TRUE(Desktop::waitUntil([&] { return Desktop::windowsNamed(title).isEmpty(); }, 5000));
}

} // namespace
