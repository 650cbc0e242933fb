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
    ASSERT_EQ(Desktop::run("xsetroot", {"-solid", "#FF0080"}).exitCode, 0);
    QScreen* screen = QGuiApplication::primaryScreen();
    Backdrop backdrop;
    backdrop.setGeometry(screen->availableGeometry().adjusted(0, 400, 0, 0));
    backdrop.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&backdrop));
    backdrop.activateWindow();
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
    ASSERT_EQ(Desktop::run("xdotool", {"mousemove", QString::number(centre.x()), QString::number(centre.y()),
                                       "click", "1"})
                  .exitCode,
              0);
    EXPECT_TRUE(Desktop::waitUntil([&] { return backdrop.presses == 1; }));

    // A display grab taken while it shows leaves it out.
    backdrop.hide();
    CaptureEngine engine;
    std::optional<CaptureEngine::Result> result;
    engine.captureDisplay(CaptureEngine::displayID(*screen).value_or(0), false, nullptr,
                          [&](CaptureEngine::Result r) { result = std::move(r); });
    ASSERT_TRUE(Desktop::waitUntil([&] { return result.has_value(); }));
    ASSERT_TRUE(std::holds_alternative<QImage>(*result));
    EXPECT_TRUE(Desktop::isUniform(std::get<QImage>(*result).copy(where), 0xFFFF0080));
    EXPECT_TRUE(panel->isVisible());

    // Its delay runs out: it goes.
    ASSERT_EQ(delayed.size(), 1u);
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
    for (QScreen* screen : QGuiApplication::screens()) {
        hud.show(QStringLiteral("已复制截图"), QStringLiteral("1280 × 720"), screen);
        QWidget* panel = hud.panel();
        ASSERT_TRUE(panel);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(panel));
        const QString id = QString::number(panel->winId());
        const QPoint expected = ScreenshotHUD::placement(screen->availableGeometry(), panel->size());
        EXPECT_TRUE(Desktop::waitUntil([&] { return Desktop::windowGeometry(id).topLeft() == expected; }))
            << screen->name().toStdString() << ": at " << Desktop::windowGeometry(id).x() << ","
            << Desktop::windowGeometry(id).y() << ", expected " << expected.x() << "," << expected.y();
        EXPECT_TRUE(screen->geometry().contains(Desktop::windowGeometry(id)));
    }
    hud.hide(true);
}
