#include "Platform/Bundle.h"
#include "Platform/UserDefaults.h"
#include "support/Desktop.h"
#include "support/ForeignGrab.h"

#include <QProcess>
#include <QThread>

#include <csignal>
#include <gtest/gtest.h>

namespace {

const QString kHistoryLine = QStringLiteral("[Larkspan] 热键动作：history");

// Presses the keys; whether the history line count grows before the deadline.
bool press(LarkspanProcess& larkspan, const QString& keys, int timeoutMs = 5000) {
    const int before = larkspan.log().count(kHistoryLine);
    if (Desktop::run(QStringLiteral("xdotool"), {"key", keys}).exitCode != 0)
        return false;
    return Desktop::waitUntil([&] { return larkspan.log().count(kHistoryLine) > before; }, timeoutMs);
}

void stop(LarkspanProcess& larkspan) {
    larkspan.signal(SIGTERM);
    ASSERT_TRUE(larkspan.waitForExit(5000));
}

// Every press of the history hot key reaches Larkspan once, also while another client keeps
// remapping a spare key: each keymap change makes Larkspan look its keys up again, and a hot
// key released and grabbed again then would miss a press.
TEST(HotkeyEndToEnd, EveryPressInALoopRunsTheHistoryActionWhileTheKeymapKeepsChanging) {
    LarkspanProcess larkspan;
    ASSERT_TRUE(larkspan.start());
    ASSERT_TRUE(Desktop::waitUntil([&] { return press(larkspan, "super+shift+v", 300); }, 8000))
        << larkspan.log().toStdString();
    QProcess remapper;
    remapper.start(
        QStringLiteral("sh"),
        {"-c", "while :; do xmodmap -e 'keycode 248 = F20'; xmodmap -e 'keycode 248 = NoSymbol'; done"});
    ASSERT_TRUE(remapper.waitForStarted());
    // Settled: no press of the registration loop above still on its way.
    QThread::msleep(500);
    const int presses = 40;
    const int before = larkspan.log().count(kHistoryLine);
    int seen = 0;
    for (int i = 0; i < presses; ++i) {
        Desktop::run(QStringLiteral("xdotool"), {"key", "super+shift+v"});
        if (!Desktop::waitUntil([&] { return larkspan.log().count(kHistoryLine) > before + i; }, 10000))
            break;
        ++seen;
    }
    remapper.kill();
    remapper.waitForFinished();
    Desktop::run(QStringLiteral("xmodmap"), {"-e", "keycode 248 = NoSymbol"});
    EXPECT_EQ(seen, presses);
    EXPECT_EQ(larkspan.log().count(kHistoryLine), before + presses) << larkspan.log().toStdString();
    stop(larkspan);
}

TEST(HotkeyEndToEnd, SuperShiftVRunsTheHistoryActionAndAChangedBindingTakesEffectAfterRestart) {
    {
        LarkspanProcess larkspan;
        ASSERT_TRUE(larkspan.start());
        // The first press may come before the launch registered the hot keys.
        ASSERT_TRUE(
            Desktop::waitUntil([&] { return press(larkspan, "super+shift+v", 300); }, 8000))
            << larkspan.log().toStdString();

        // Every later press runs the action again.
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(press(larkspan, "super+shift+v")) << larkspan.log().toStdString();
        stop(larkspan);
    }

    {
        UserDefaults defaults(Bundle::identifier());
        defaults.set(QStringLiteral("hotkey.bindings"),
                     QVariantMap{{QStringLiteral("history"), QStringLiteral("7:768")}});
    }

    LarkspanProcess larkspan;
    ASSERT_TRUE(larkspan.start());
    ASSERT_TRUE(Desktop::waitUntil([&] { return press(larkspan, "super+shift+x", 300); }, 8000))
        << larkspan.log().toStdString();
    // The old combination is free again: another client can grab it.
    EXPECT_EQ(ForeignGrab(9, 0x300).status(), 0);
    stop(larkspan);
}

} // namespace
