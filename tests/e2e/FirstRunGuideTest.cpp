#include "support/Desktop.h"
#include "support/TestEnvironment.h"

#include <QRect>
#include <QSettings>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <optional>

#include <gtest/gtest.h>

namespace {

const QString kTitle = QStringLiteral("Larkspan 使用说明");

// Larkspan in a home of its own: no settings, no history yet.
std::unique_ptr<LarkspanProcess> launchIn(const QString& home) {
    auto larkspan = std::make_unique<LarkspanProcess>();
    larkspan->setEnvironment(QStringLiteral("HOME"), home);
    larkspan->setEnvironment(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    larkspan->setEnvironment(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
    larkspan->setEnvironment(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
    // What the test looks at is the guide, so the harness leaves the settings alone.
    larkspan->allowFirstRunGuide();
    return larkspan;
}

// The window as it is on screen, saved under its name.
void shoot(const QString& window, const QString& name) {
    const QString path = Desktop::shotPath(name);
    Desktop::grabScreen().copy(Desktop::windowGeometry(window)).save(path, "PNG");
    std::printf("screenshot: %s\n", qPrintable(path));
}

} // namespace

TEST(FirstRunGuide, OpensAboutEightTenthsOfASecondAfterAFirstLaunchAndNotAtTheNext) {
    const QString home = TestEnvironment::makeFolder(QStringLiteral("fresh-home"));
    auto first = launchIn(home);
    const qint64 started = Desktop::nowMs();
    ASSERT_TRUE(first->start());
    QStringList found;
    ASSERT_TRUE(Desktop::waitUntil([&] { return !(found = Desktop::windowsNamed(kTitle)).isEmpty(); }, 15000))
        << first->log().toStdString();
    const qint64 shownAfter = Desktop::nowMs() - started;
    std::printf("the guide was on screen %lld ms after the process started\n", shownAfter);
    // Scheduled 0.8 s after the launch sequence, which comes after the start.
    EXPECT_GE(shownAfter, 800);
    ASSERT_EQ(found.size(), 1);
    const QString window = found.constFirst();

    // Return walks through the pages and finishes.
    Desktop::run(QStringLiteral("xdotool"),
                 {QStringLiteral("windowactivate"), QStringLiteral("--sync"), window});
    const char* pages[] = {"first-run-welcome.png", "first-run-permissions.png", "first-run-shortcuts.png"};
    for (const char* page : pages) {
        QThread::msleep(400); // the fade-in and the page change are drawn
        shoot(window, QString::fromLatin1(page));
        Desktop::run(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Return")});
    }
    ASSERT_TRUE(Desktop::waitUntil([&] { return Desktop::windowsNamed(kTitle).isEmpty(); }, 5000));
    const QString settings = first->settingsPath();
    EXPECT_TRUE(
        QSettings(settings, QSettings::IniFormat).value(QStringLiteral("onboarding.completed")).toBool());
    first->signal(SIGTERM);
    ASSERT_TRUE(first->waitForExit(5000));

    // The next launch's silent update check, 8 s after its launch sequence, fails at once
    // against a closed port: by its log line the guide's 0.8 s have long passed.
    {
        QSettings edit(settings, QSettings::IniFormat);
        edit.remove(QStringLiteral("update.lastCheck"));
        edit.setValue(QStringLiteral("update.feedURL"), QStringLiteral("https://127.0.0.1:9/version.json"));
    }
    auto second = launchIn(home);
    ASSERT_TRUE(second->start());
    ASSERT_TRUE(second->waitForLog(QStringLiteral("[Larkspan] 静默检查更新失败"), 30000))
        << second->log().toStdString();
    EXPECT_TRUE(Desktop::windowsNamed(kTitle).isEmpty());
    second->signal(SIGTERM);
    EXPECT_TRUE(second->waitForExit(5000));
}

// In a Wayland session (as XWayland shows it to Larkspan) both guides say that capture needs an
// X11 session, give the Linux install step, and close on Esc. Screenshots:
// first-run-wayland-welcome.png, first-run-wayland-permissions.png, permission-guide-wayland-menu.png.
TEST(FirstRunGuide, UnderWaylandBothGuidesSayCaptureNeedsAnX11SessionAndEscCloses) {
    const QString home = TestEnvironment::makeFolder(QStringLiteral("wayland-home"));
    auto larkspan = launchIn(home);
    larkspan->setEnvironment(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
    ASSERT_TRUE(larkspan->start());
    QStringList found;
    ASSERT_TRUE(Desktop::waitUntil([&] { return !(found = Desktop::windowsNamed(kTitle)).isEmpty(); }, 15000))
        << larkspan->log().toStdString();
    const QString window = found.constFirst();
    Desktop::run(QStringLiteral("xdotool"),
                 {QStringLiteral("windowactivate"), QStringLiteral("--sync"), window});
    QThread::msleep(400);
    shoot(window, QStringLiteral("first-run-wayland-welcome.png"));
    Desktop::run(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Return")});
    QThread::msleep(400);
    shoot(window, QStringLiteral("first-run-wayland-permissions.png"));
    Desktop::run(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Escape")});
    ASSERT_TRUE(Desktop::waitUntil([&] { return Desktop::windowsNamed(kTitle).isEmpty(); }, 5000));
    EXPECT_TRUE(QSettings(larkspan->settingsPath(), QSettings::IniFormat)
                    .value(QStringLiteral("onboarding.completed"))
                    .toBool());

    // The menu's item for the missing permission opens the permission guide.
    std::optional<QRect> icon;
    ASSERT_TRUE(Desktop::waitUntil([&] { return (icon = Desktop::dockedIcon()).has_value(); }, 15000));
    const QString permissionTitle = QStringLiteral("Larkspan 权限");
    ASSERT_TRUE(Desktop::waitUntil(
        [&] {
            Desktop::run(QStringLiteral("xdotool"),
                         {QStringLiteral("mousemove"), QString::number(icon->center().x()),
                          QString::number(icon->center().y()), QStringLiteral("click"), QStringLiteral("1")});
            QThread::msleep(500);
            // History, record, pause, then the permission item (the statistics line takes no selection).
            Desktop::run(QStringLiteral("xdotool"),
                         {"key", "--delay", "80", "Down", "Down", "Down", "Down", "Return"});
            return Desktop::waitUntil([&] { return !Desktop::windowsNamed(permissionTitle).isEmpty(); },
                                      3000);
        },
        12000))
        << larkspan->log().toStdString();
    QThread::msleep(400);
    shoot(Desktop::windowsNamed(permissionTitle).constFirst(),
          QStringLiteral("permission-guide-wayland-menu.png"));
    larkspan->signal(SIGTERM);
    EXPECT_TRUE(larkspan->waitForExit(5000));
}
