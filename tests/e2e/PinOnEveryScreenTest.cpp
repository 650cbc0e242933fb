// Captures pinned on the screen they came from, driven as a person would on one screen and on
// two (side by side, of different sizes, stacked): the full-screen hot key takes the pointer's
// screen, and a region keeps its pin on the screen of its top-left corner.
#include "Platform/Bundle.h"
#include "Platform/UserDefaults.h"
#include "Shared/AppPaths.h"
#include "support/Desktop.h"
#include "support/TestEnvironment.h"

#include <QDir>
#include <QGuiApplication>
#include <QScreen>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <memory>

namespace {

void xdotool(const QStringList& args) {
    Desktop::run("xdotool", args);
}

QString number(int n) {
    return QString::number(n);
}

// Where a pin of that size goes for a capture whose top-left corner is on the screen: 8 inside
// the visible area, the right and top margins winning on a pin larger than it.
QPoint pinOrigin(const QScreen& screen, QPoint corner, QSize size) {
    const QRect v = screen.availableGeometry();
    return QPoint(std::min(std::max(corner.x(), v.x() + 8), v.x() + v.width() - size.width() - 8),
                  std::max(std::min(corner.y(), v.y() + v.height() - size.height() - 8), v.y() + 8));
}

// The screen a point is on, minimum edges in and maximum edges out; the main one else.
QScreen* screenHolding(QPoint p) {
    for (QScreen* screen : QGuiApplication::screens()) {
        const QRect g = screen->geometry();
        if (p.x() >= g.x() && p.x() < g.x() + g.width() && p.y() >= g.y() && p.y() < g.y() + g.height())
            return screen;
    }
    return QGuiApplication::primaryScreen();
}

class PinOnEveryScreen : public ::testing::Test {
protected:
    void SetUp() override {
        QDir(AppPaths::applicationSupport()).removeRecursively();
        UserDefaults defaults(Bundle::identifier());
        defaults.set(QStringLiteral("screenshot.directory"),
                     TestEnvironment::makeFolder(QStringLiteral("shots")));
        defaults.set(QStringLiteral("screenshot.savesFile"), false);
        defaults.set(QStringLiteral("screenshot.copiesToClipboard"), true);
        Desktop::run("xsetroot", {"-mod", "7", "5", "-fg", "#2a7fd4", "-bg", "#f0c020"});
        larkspan = std::make_unique<LarkspanProcess>();
        ASSERT_TRUE(larkspan->start());
        ASSERT_TRUE(larkspan->waitUntilReady(60000));
        const QRect first = QGuiApplication::primaryScreen()->geometry();
        pointAt(first.center());
        // Ready once the full-screen hot key opens the stage; it is left again at once.
        ASSERT_TRUE(Desktop::waitUntil(
            [&] {
                xdotool({"key", "ctrl+shift+1"});
                return Desktop::waitUntil([&] { return showsWindow(first); }, 400);
            },
            30000));
        ASSERT_TRUE(pressUntil("Escape", [&] { return !showsWindow(first); }));
    }

    void TearDown() override {
        if (larkspan && larkspan->isRunning()) {
            larkspan->signal(SIGTERM);
            larkspan->waitForExit(5000);
        }
    }

    void pointAt(QPoint p) { xdotool({"mousemove", number(p.x()), number(p.y())}); }

    // Larkspan's visible windows, where X has them.
    QList<QRect> windows() {
        const auto found = Desktop::run("xdotool", {"search", "--all", "--onlyvisible", "--pid",
                                                    QString::number(larkspan->pid()), "--name", ""});
        QList<QRect> rects;
        for (const QString& window : QString::fromUtf8(found.out).split('\n', Qt::SkipEmptyParts))
            rects << Desktop::windowGeometry(window);
        return rects;
    }
    bool showsWindow(const QRect& rect) { return windows().contains(rect); }

    // Presses the keys until the condition holds (a window that takes the keyboard once shown
    // may miss an earlier press).
    bool pressUntil(const QString& keys, const std::function<bool()>& done) {
        return Desktop::waitUntil(
            [&] {
                xdotool({"key", keys});
                return Desktop::waitUntil(done, 500);
            },
            8000);
    }

    // Pins the capture on the stage and checks where its window lies; then closes it.
    void pinAndExpect(const QRect& pin, const std::string& what) {
        ASSERT_TRUE(pressUntil("ctrl+d", [&] { return showsWindow(pin); }))
            << what << ": no pin at " << pin.x() << "," << pin.y() << " " << pin.width() << "x"
            << pin.height();
        const QPoint inside = pin.center();
        xdotool({"mousemove", number(inside.x()), number(inside.y()), "click", "1"});
        ASSERT_TRUE(pressUntil("Escape", [&] { return !showsWindow(pin); })) << what << ": the pin stays";
    }

    void dragRegion(QPoint from, QPoint to) {
        pointAt(from);
        xdotool({"mousedown", "1"});
        xdotool({"mousemove", number(from.x() + 10), number(from.y() + 10)});
        xdotool({"mousemove", number(to.x()), number(to.y())});
        xdotool({"mouseup", "1"});
    }

    std::unique_ptr<LarkspanProcess> larkspan;
};

} // namespace

TEST_F(PinOnEveryScreen, FullScreenOfThePointersScreenIsPinnedThereOnEveryScreen) {
    ASSERT_EQ(QGuiApplication::screens().size(), Desktop::expectedScreens());
    for (QScreen* screen : QGuiApplication::screens()) {
        const QRect s = screen->geometry();
        const std::string name = screen->name().toStdString();
        pointAt(s.center());
        xdotool({"key", "ctrl+shift+1"});
        ASSERT_TRUE(Desktop::waitUntil([&] { return showsWindow(s); }, 8000)) << name << ": no stage there";
        pinAndExpect(QRect(pinOrigin(*screen, s.topLeft(), s.size()), s.size()), name);
    }
}

TEST_F(PinOnEveryScreen, RegionsFromAScreensCornerAndAcrossItsBorderOnEveryScreen) {
    ASSERT_EQ(QGuiApplication::screens().size(), Desktop::expectedScreens());
    for (QScreen* screen : QGuiApplication::screens()) {
        const QRect s = screen->geometry();
        const std::string name = screen->name().toStdString();
        const QSize size(400, 200);
        struct Drag {
            QRect region;
            std::string what;
        };
        QList<Drag> drags{{QRect(QPoint(s.x(), s.y() + 300), size), name + ", from its left edge"}};
        // Across the border from the screen on its left or above, when there is one; most of
        // the region lies on this screen, and only that part is captured.
        if (const QPoint left(s.x() - 120, s.y() + 300); screenHolding(left)->geometry().contains(left))
            drags.append({QRect(left, size), name + ", across its left border"});
        if (const QPoint above(s.x() + 300, s.y() - 60); screenHolding(above)->geometry().contains(above))
            drags.append({QRect(above, size), name + ", across its top border"});
        for (const Drag& drag : drags) {
            xdotool({"key", "ctrl+shift+2"});
            ASSERT_TRUE(Desktop::waitUntil([&] { return showsWindow(s); }, 8000))
                << drag.what << ": no overlay";
            dragRegion(drag.region.topLeft(), drag.region.topLeft() + QPoint(size.width(), size.height()));
            const QRect captured = drag.region.intersected(s);
            const QRect pin(
                pinOrigin(*screenHolding(captured.topLeft()), captured.topLeft(), captured.size()),
                captured.size());
            pinAndExpect(pin, drag.what);
        }
    }
}
