/*
 * Runs the same paste path against a real X server, with probe processes as the target windows. A
 * test puts the text on the pasteboard, brings a window to the front with xdotool, clears the
 * probes' logs, pastes, and then looks for the text and key lines the probes logged. The last test
 * adds a second X server without XTEST to get the refusal.
 */
#include "Clipboard/Paster.h"

#include "Platform/KeySynthesizer.h"
#include "Platform/Pasteboard.h"
#include "Platform/WindowSystem.h"
#include "support/Desktop.h"
#include "support/ProbeProcess.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <gtest/gtest.h>

namespace {

// The only V line the probe may log; a Shift or Super leaking into the paste would change its last
// part.
const QString vWithControlOnly = QStringLiteral("key 56 4000000");

RunningApplication probeApplication(ProbeProcess& probe) {
    return {probe.pid(), probe.window(), QStringLiteral("org.example.Probe"), std::nullopt};
}

// With --sync xdotool returns only after the window has become active, so callers can paste
// straight away.
bool activate(ProbeProcess& probe) {
    return Desktop::run("xdotool", {"windowactivate", "--sync", QString::number(probe.window())}).exitCode ==
           0;
}

} // namespace

TEST(PasterX11, XTestCountsAsTheAccessibilityPermission) {
    // The paste tests on this display depend on it: without XTEST, paste() would return
    // needsAccessibility.
    EXPECT_TRUE(KeySynthesizer::shared().isAvailable());
}

TEST(PasterX11, PasteReachesTheTextFieldAsControlVEvenWhileShiftAndSuperAreHeld) {
    ProbeProcess probe;
    ASSERT_TRUE(probe.start());
    ASSERT_TRUE(activate(probe));
    Paster::write({{"public.utf8-plain-text", "pasted from history"}});

    // The user still holds the history hot key's modifiers.
    Desktop::run("xdotool", {"keydown", "shift", "super"});
    probe.clearLog();
    EXPECT_EQ(Paster::paste(probeApplication(probe)), Paster::Outcome::scheduled);
    // Kept in a variable instead of asserted at once, so that the modifiers are released even when
    // the paste fails; otherwise Shift and Super would stay down for the tests that follow.
    const bool pasted =
        Desktop::waitUntil([&] { return probe.lines().contains("text pasted from history"); }, 3000);
    Desktop::run("xdotool", {"keyup", "shift", "super"});
    ASSERT_TRUE(pasted) << probe.lines().join('\n').toStdString();
    const QStringList keys = probe.lines().filter(QRegularExpression("^key 56 "));
    EXPECT_EQ(keys, QStringList{vWithControlOnly}) << probe.lines().join('\n').toStdString();
}

TEST(PasterX11, TargetBehindAnotherWindowIsBroughtToFrontFirst) {
    ProbeProcess target;
    ProbeProcess other;
    ASSERT_TRUE(target.start());
    ASSERT_TRUE(other.start());
    ASSERT_TRUE(activate(other));
    Paster::write({{"public.utf8-plain-text", "into the target"}});
    target.clearLog();
    other.clearLog();
    EXPECT_EQ(Paster::paste(probeApplication(target)), Paster::Outcome::scheduled);
    EXPECT_TRUE(Desktop::waitUntil([&] { return target.lines().contains("text into the target"); }, 3000))
        << target.lines().join('\n').toStdString();
    EXPECT_TRUE(other.lines().filter("text ").isEmpty());
}

TEST(PasterX11, WithoutXTestTheOutcomeIsNeedsAccessibilityAndNothingIsActivated) {
    // A second display without the extension.
    QProcess server;
    // Gives a display from :200 to :499, so test processes running side by side rarely collide.
    // Process 1234, for example, leaves 34 and gets :234.
    const QString display = QStringLiteral(":%1").arg(200 + QCoreApplication::applicationPid() % 300);
    server.start("Xvfb", {display, "-extension", "XTEST", "-nolisten", "tcp", "-screen", "0", "320x240x24"});
    ASSERT_TRUE(server.waitForStarted(5000));
    // A started process is not yet a listening server, so the test waits for its socket. For :234
    // that is X234, with the colon cut off.
    const QString socket = "/tmp/.X11-unix/X" + display.mid(1);
    ASSERT_TRUE(Desktop::waitUntil([&] { return QFile::exists(socket); }, 5000));
    auto keys = KeySynthesizer::forDisplay(display.toUtf8());
    EXPECT_FALSE(keys->isAvailable());

    ProbeProcess probe;
    ProbeProcess other;
    ASSERT_TRUE(probe.start());
    ASSERT_TRUE(other.start());
    ASSERT_TRUE(activate(other));
    const auto activeBefore = WindowSystem::shared().activeWindow();
    // The windows come from the normal display and only the keys from the second one, so the
    // missing extension is the sole reason to refuse.
    const Paster::Desk desk{WindowSystem::shared(), *keys, QStringLiteral("ink.moro.larkspan")};
    EXPECT_EQ(Paster::paste(probeApplication(probe), desk), Paster::Outcome::needsAccessibility);
    // Gives a mistaken activation time to take effect before the active window is compared.
    QThread::msleep(300);
    EXPECT_EQ(WindowSystem::shared().activeWindow(), activeBefore);
    server.terminate();
    server.waitForFinished(3000);
}
