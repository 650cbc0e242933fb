/*
 * Puts the capture message on a live desktop and checks it from outside the widget: by grabbing
 * screen pixels, asking for the active window, clicking through xdotool and reading window
 * geometry. Each test hands the HUD a scheduler that stores the call in a vector, so a message
 * stays up until the test runs that call or hides it. Windows and pixels change asynchronously,
 * which is why many checks poll through Desktop::waitUntil.
 */
#include "Capture/ScreenshotHUD.h"

#include "Capture/CaptureEngine.h"
#include "Platform/ScreenGrabber.h"
#include "Platform/WindowSystem.h"
#include "support/Desktop.h"

#include <QApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// A plain window that counts the presses it receives.
class Backdrop : public QWidget {
public:
    int presses = 0;

protected:
    void mousePressEvent(QMouseEvent*) override { ++presses; }
};

} // namespace

TEST(ScreenshotHUDX11Test, ShowsWithoutTakingFocusLetsClicksThroughAndStaysOutOfGrabs) {
    // Paints the bare desktop in one known colour. Later grabs compare against 0xFFFF0080, so any
    // window left in the picture breaks the uniform area.
    ASSERT_EQ(Desktop::run("xsetroot", {"-solid", "#FF0080"}).exitCode, 0);
    QScreen* screen = QGuiApplication::primaryScreen();
    Backdrop backdrop;
    // Moves only the top edge down by 400, so the backdrop still covers the bottom of the screen,
    // where the message appears and the click is made.
    backdrop.setGeometry(screen->availableGeometry().adjusted(0, 400, 0, 0));
    backdrop.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&backdrop));
    backdrop.activateWindow();
    // Activation is asynchronous on X11. The backdrop must really be the active window first, or
    // the focus check after the message shows would prove nothing.
    ASSERT_TRUE(Desktop::waitUntil([&] { return WindowSystem::shared().activeWindow() == backdrop.winId(); }));

    std::vector<std::function<void()>> delayed;
    ScreenshotHUD hud([&](int, QObject*, std::function<void()> call) { delayed.push_back(std::move(call)); });
    hud.show(QStringLiteral("已复制截图"), QStringLiteral("1280 × 720"), screen);
    QWidget* panel = hud.panel();
    ASSERT_TRUE(panel);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel));
    const QRect where = panel->frameGeometry();
    EXPECT_EQ(where.topLeft(), ScreenshotHUD::placement(screen->availableGeometry(), where.size()));

    // On screen, but the focus stays where it was.
    auto grabber = ScreenGrabber::create();
    // The rectangle shrinks by 12 on each side, so the sampled corner lies well inside the panel.
    // If that pixel differs from the backdrop's own, something is drawn above it; a failed grab
    // counts as not shown yet and is polled again.
    const auto onScreen = [&] {
        auto image = grabber->grabRoot(where.adjusted(12, 12, -12, -12), false, {});
        return std::holds_alternative<QImage>(image) &&
               std::get<QImage>(image).pixel(0, 0) != backdrop.grab().toImage().pixel(0, 0);
    };
    EXPECT_TRUE(Desktop::waitUntil(onScreen));
    EXPECT_EQ(WindowSystem::shared().activeWindow(), backdrop.winId());
    EXPECT_TRUE(backdrop.isActiveWindow());

    // A click on the HUD lands in the window below it.
    const QPoint centre = where.center();
    // The click goes through the X server, which picks the window under the pointer itself. An
    // event sent straight to a widget would not show whether the panel lets input through.
    ASSERT_EQ(Desktop::run("xdotool", {"mousemove", QString::number(centre.x()), QString::number(centre.y()),
                                       "click", "1"})
                  .exitCode,
              0);
    EXPECT_TRUE(Desktop::waitUntil([&] { return backdrop.presses == 1; }));

    // A display grab taken while it shows leaves it out.
    backdrop.hide();
    CaptureEngine engine;
    // Filled by the callback, which refers to this local, so the test has to wait for a value
    // before reading it.
    std::optional<CaptureEngine::Result> result;
    engine.captureDisplay(CaptureEngine::displayID(*screen).value_or(0), false, nullptr,
                          [&](CaptureEngine::Result r) { result = std::move(r); });
    ASSERT_TRUE(Desktop::waitUntil([&] { return result.has_value(); }));
    ASSERT_TRUE(std::holds_alternative<QImage>(*result));
    // The cut uses global coordinates on the display's own image. The two agree when the primary
    // screen starts at 0,0 and has one image pixel per unit.
    EXPECT_TRUE(Desktop::isUniform(std::get<QImage>(*result).copy(where), 0xFFFF0080));
    // Rules out that the area was uniform merely because the message had already closed.
    EXPECT_TRUE(panel->isVisible());

    // Its delay runs out: it goes.
    ASSERT_EQ(delayed.size(), 1u);
    // Runs the stored call by hand in place of the elapsed delay. The panel must be gone at once,
    // while the screen itself is polled until the desktop colour is back.
    delayed.front()();
    EXPECT_EQ(hud.panel(), nullptr);
    EXPECT_TRUE(Desktop::waitUntil([&] {
        auto image = grabber->grabRoot(where, false, {});
        return std::holds_alternative<QImage>(image) && Desktop::isUniform(std::get<QImage>(image), 0xFFFF0080);
    }));
}

// Run on one screen and on two: the HUD is centred near the bottom of the screen it is given.
TEST(ScreenshotHUDX11Test, ShowsOnTheGivenScreenOnEveryScreen) {
    std::vector<std::function<void()>> delayed;
    ScreenshotHUD hud([&](int, QObject*, std::function<void()> call) { delayed.push_back(std::move(call)); });
    ASSERT_EQ(QGuiApplication::screens().size(), Desktop::expectedScreens());
    // The same HUD moves from screen to screen without being hidden in between, so each pass also
    // checks that a new message replaces the one on the previous screen.
    for (QScreen* screen : QGuiApplication::screens()) {
        hud.show(QStringLiteral("已复制截图"), QStringLiteral("1280 × 720"), screen);
        QWidget* panel = hud.panel();
        ASSERT_TRUE(panel);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(panel));
        const QString id = QString::number(panel->winId());
        const QPoint expected = ScreenshotHUD::placement(screen->availableGeometry(), panel->size());
        // Asks for the window's position by its id rather than trusting the widget's own geometry,
        // and polls because a move may take effect later. On failure the message reads the
        // position again.
        EXPECT_TRUE(Desktop::waitUntil([&] { return Desktop::windowGeometry(id).topLeft() == expected; }))
            << screen->name().toStdString() << ": at " << Desktop::windowGeometry(id).x() << ","
            << Desktop::windowGeometry(id).y() << ", expected " << expected.x() << "," << expected.y();
        EXPECT_TRUE(screen->geometry().contains(Desktop::windowGeometry(id)));
    }
    // The stored delay calls were never run, so the message has to be taken down here.
    hud.hide(true);
}

namespace {

// Pixels of the colour in an opaque screen grab, give or take the disc's antialiased rim.
int pixelsNear(const QImage& image, const QColor& colour) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Each channel may differ by up to 8: a red of 200 matches 192 to 208. All three
            // channels must match for the pixel to count.
            if (std::abs(c.red() - colour.red()) <= 8 && std::abs(c.green() - colour.green()) <= 8 &&
                std::abs(c.blue() - colour.blue()) <= 8)
                ++count;
        }
    return count;
}

} // namespace

// On the screen, a save that failed shows the failure sign beside its reason; a copy that
// worked shows the tick. Screenshots: hud-failure.png and hud-done.png.
TEST(ScreenshotHUDX11Test, FailedSaveShowsTheFailureSignNotTheTick) {
    struct Case {
        // Serves both as the trace label and as the name of the saved picture.
        const char* shot;
        QString title;
        QString subtitle;
        HUDSymbol symbol;
    };
    const QList<Case> cases = {
        {"hud-failure.png", QStringLiteral("截图未能保存"),
         QStringLiteral("无法创建文件夹“/home/a/图片”：权限不够"), HUDSymbol::failure},
        {"hud-partly.png", QStringLiteral("已复制截图，但未能保存文件"), QStringLiteral("磁盘已满"),
         HUDSymbol::failure},
        {"hud-done.png", QStringLiteral("已复制截图"), QStringLiteral("1280 × 720"), HUDSymbol::done},
    };
    QScreen* screen = QGuiApplication::primaryScreen();
    std::vector<std::function<void()>> delayed;
    ScreenshotHUD hud([&](int, QObject*, std::function<void()> call) { delayed.push_back(std::move(call)); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shot);
        hud.show(c.title, c.subtitle, screen, c.symbol);
        QWidget* panel = hud.panel();
        ASSERT_TRUE(panel);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(panel));
        auto* view = panel->findChild<HUDView*>();
        ASSERT_TRUE(view);
        const QColor accent = view->palette().color(QPalette::Highlight);
        // Picks the colour the disc must have and the one it must not have, so that a wrong sign
        // fails twice: too few pixels of the first, and some of the second.
        const QColor disc = c.symbol == HUDSymbol::done ? accent : HUDView::failureColour();
        const QColor other = c.symbol == HUDSymbol::done ? HUDView::failureColour() : accent;
        // The icon's geometry is relative to its parent. Adding the panel's corner gives screen
        // coordinates as long as that parent starts at the panel's corner.
        const QRect icon = view->iconView()->geometry().translated(panel->geometry().topLeft());
        QImage shown;
        // Each try overwrites the picture, so the checks below look at the very grab that had at
        // least 100 disc pixels.
        EXPECT_TRUE(Desktop::waitUntil([&] {
            shown = Desktop::grabScreen().copy(icon);
            return pixelsNear(shown, disc) >= 100;
        }));
        EXPECT_EQ(pixelsNear(shown, other), 0);
        EXPECT_GE(pixelsNear(shown, Qt::white), 4) << "the white mark on the disc";
        // Takes a new grab and keeps a margin of 20 around the panel, so the saved picture also
        // shows what surrounds it.
        Desktop::grabScreen()
            .copy(panel->geometry().adjusted(-20, -20, 20, 20))
            .save(Desktop::shotPath(c.shot));
    }
    hud.hide(true);
}
