/*
 * Runs the shared WindowSystem against a live X11 display with helper windows: it looks up the
 * process and application id behind a window, then moves the focus between two windows and listens
 * for the change notices. The id depends on the desktop entries, so the identity tests reload
 * those before they ask. What the server or the window manager settles later is polled through
 * pump, which gives up after 5 seconds.
 */
#include "Platform/WindowSystem.h"

#include "Platform/DesktopEntries.h"
#include "support/Desktop.h"
#include "support/HelperWindow.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>

#include <gtest/gtest.h>

namespace {

bool pump(const std::function<bool()>& condition, int timeoutMs = 5000) { return pumpUntil(condition, timeoutMs); }

WindowSystem& windows() {
    return WindowSystem::shared();
}

TEST(WindowSystemX11Test, OwnerNamesPidAndWmClassIdentity) {
    ASSERT_TRUE(windows().isAvailable());
    DesktopEntries::reload();
    HelperWindow helper;
    ASSERT_NE(helper.window, 0u);
    const auto owner = windows().owner(helper.window);
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->pid, helper.pid());
    // With no desktop entry declaring this window class, the class itself serves as the id.
    EXPECT_EQ(owner->applicationId, QStringLiteral("larkspan_test_helper"));
    EXPECT_EQ(windows().windowOfProcess(helper.pid()), helper.window);

    helper.kill();
    // The window goes away some time after the process is killed, so its disappearance is polled.
    // Once it is gone, the lookup by process must find nothing either.
    EXPECT_TRUE(pump([&] { return !windows().owner(helper.window).has_value(); }));
    EXPECT_EQ(windows().windowOfProcess(helper.pid()), std::nullopt);
}

TEST(WindowSystemX11Test, IdentityComesFromTheDesktopFileDeclaringTheWindowClass) {
    const QString folder = qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/applications");
    QDir().mkpath(folder);
    QFile entry(folder + QStringLiteral("/org.example.Helper.desktop"));
    ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
    entry.write(
        "[Desktop Entry]\nType=Application\nName=Helper\nExec=helper\nStartupWMClass=larkspan_test_helper\n");
    // Closing flushes the entry to disk, so the reload below reads it whole.
    entry.close();
    DesktopEntries::reload();
    HelperWindow helper;
    const auto owner = windows().owner(helper.window);
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->applicationId, QStringLiteral("org.example.Helper"));
    // Taking the entry away and reloading keeps it from changing the id that
    // OwnerNamesPidAndWmClassIdentity expects, whatever order the tests run in.
    entry.remove();
    DesktopEntries::reload();
}

TEST(WindowSystemX11Test, ActivationGivesTheWindowTheFocusAndIsNotified) {
    HelperWindow first;
    HelperWindow second;
    // The window manager gives a new window the focus when it maps it, which can come after
    // the activation below: let it settle on the newest first.
    EXPECT_TRUE(pump([&] { return windows().hasFocus(second.window); }));
    // Collects each reported window, so the checks below tolerate repeated notices and others in
    // between.
    QList<std::uint32_t> changes;
    windows().onActiveWindowChanged = [&](std::uint32_t window) { changes << window; };
    windows().startWatching();

    ASSERT_TRUE(windows().activate(first.window));
    EXPECT_TRUE(pump([&] { return windows().hasFocus(first.window); }));
    // Focus and active window are separate answers and may change at different moments, so each is
    // polled by itself.
    EXPECT_TRUE(pump([&] { return windows().activeWindow() == first.window; }));
    EXPECT_FALSE(windows().hasFocus(second.window));
    EXPECT_TRUE(pump([&] { return changes.contains(first.window); }));

    ASSERT_TRUE(windows().activate(second.window));
    EXPECT_TRUE(pump([&] { return windows().hasFocus(second.window); }));
    EXPECT_FALSE(windows().hasFocus(first.window));
    EXPECT_TRUE(pump([&] { return changes.contains(second.window); }));
    // The callback refers to the local list, while the shared object lives on after this test.
    windows().onActiveWindowChanged = nullptr;
}

} // namespace
