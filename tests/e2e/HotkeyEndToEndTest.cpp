#include "Platform/Bundle.h"
#include "Platform/UserDefaults.h"
#include "support/Desktop.h"
#include "support/ForeignGrab.h"

#include <QProcess>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <unistd.h>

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

// The history panel's window while it is on the screen; empty when it is not.
QString panelWindow(LarkspanProcess& larkspan) {
    const auto found =
        Desktop::run(QStringLiteral("xdotool"), {"search", "--all", "--onlyvisible", "--pid",
                                                 QString::number(larkspan.pid()), "--name", "^Larkspan$"});
    return QString::fromUtf8(found.out).split('\n', Qt::SkipEmptyParts).value(0);
}

bool isPanelShown(LarkspanProcess& larkspan) {
    return !panelWindow(larkspan).isEmpty();
}

// Waits until no press is still on its way: the count of history actions stays the same for a
// second. Presses that came while the launch went on are all served once it is done.
void settle(LarkspanProcess& larkspan) {
    int count = -1;
    for (int i = 0; i < 20 && count != larkspan.log().count(kHistoryLine); ++i) {
        count = larkspan.log().count(kHistoryLine);
        QThread::msleep(1000);
    }
}

// Started, and far enough into its launch to hold the hot keys: its tray icon is docked. Keys
// pressed from then on are all served, so none is pressed before.
void startHoldingHotkeys(LarkspanProcess& larkspan) {
    ASSERT_TRUE(larkspan.start());
    ASSERT_TRUE(Desktop::waitUntil([] { return Desktop::dockedIcon().has_value(); }, 15000))
        << larkspan.log().toStdString();
}

// Launched, with the hot keys registered (the first presses may come before that) and the panel
// closed again.
void startWithHotkeys(LarkspanProcess& larkspan) {
    startHoldingHotkeys(larkspan);
    ASSERT_TRUE(Desktop::waitUntil([&] { return press(larkspan, "super+shift+v", 1000); }, 8000))
        << larkspan.log().toStdString();
    settle(larkspan);
    // Presses served before the panel reached the screen all showed it: asked of the screen.
    if (isPanelShown(larkspan)) {
        ASSERT_TRUE(press(larkspan, "super+shift+v"));
        ASSERT_TRUE(Desktop::waitUntil([&] { return !isPanelShown(larkspan); }, 10000));
    }
}

// The window manager of this X session: the session script, our parent, started it.
pid_t windowManager() {
    const auto found =
        Desktop::run(QStringLiteral("pgrep"), {"-P", QString::number(getppid()), "-x", "openbox"});
    return pid_t(QString::fromUtf8(found.out).trimmed().toInt());
}

// Each press of the history hot key opens the closed panel or closes the open one.
TEST(HotkeyEndToEnd, EachPressInALoopOpensOrClosesTheHistoryPanel) {
    LarkspanProcess larkspan;
    startWithHotkeys(larkspan);
    const int presses = 40;
    int toggles = 0;
    for (int i = 0; i < presses; ++i) {
        const bool opening = i % 2 == 0;
        if (!press(larkspan, "super+shift+v", 10000) ||
            !Desktop::waitUntil([&] { return isPanelShown(larkspan) == opening; }, 10000))
            break;
        ++toggles;
        if (i == 0) {
            const QString path = Desktop::shotPath(QStringLiteral("history-panel-hotkey.png"));
            Desktop::grabScreen().copy(Desktop::windowGeometry(panelWindow(larkspan))).save(path, "PNG");
            std::printf("screenshot: %s\n", qPrintable(path));
        }
    }
    EXPECT_EQ(toggles, presses) << larkspan.log().toStdString();
    stop(larkspan);
}

// The window manager puts a shown panel on the screen when it gets to it. A press before that
// finds no panel on the screen, and opens it rather than taking back the opening unseen.
TEST(HotkeyEndToEnd, APressBeforeTheWindowManagerShowedThePanelStillOpensIt) {
    LarkspanProcess larkspan;
    startWithHotkeys(larkspan);
    const pid_t manager = windowManager();
    ASSERT_GT(manager, 0);
    ASSERT_EQ(::kill(manager, SIGSTOP), 0);
    const bool pressed = press(larkspan, "super+shift+v") && press(larkspan, "super+shift+v");
    ::kill(manager, SIGCONT);
    ASSERT_TRUE(pressed) << larkspan.log().toStdString();
    EXPECT_TRUE(Desktop::waitUntil([&] { return isPanelShown(larkspan); }, 10000));
    // And the press after it closes it.
    ASSERT_TRUE(press(larkspan, "super+shift+v"));
    EXPECT_TRUE(Desktop::waitUntil([&] { return !isPanelShown(larkspan); }, 10000));
    stop(larkspan);
}

// Every press of the history hot key reaches Larkspan once, also while another client keeps
// remapping a spare key: each keymap change makes Larkspan look its keys up again, and a hot
// key released and grabbed again then would miss a press. Only the action is counted: openbox
// reloads its keyboard on every keymap change, far slower than they come here, and maps no
// window until it has worked through them, long after the loop. The tests that look at the
// panel run before this one.
TEST(HotkeyEndToEnd, EveryPressInALoopRunsTheHistoryActionWhileTheKeymapKeepsChanging) {
    LarkspanProcess larkspan;
    startHoldingHotkeys(larkspan);
    ASSERT_TRUE(Desktop::waitUntil([&] { return press(larkspan, "super+shift+v", 1000); }, 8000))
        << larkspan.log().toStdString();
    QProcess remapper;
    remapper.start(
        QStringLiteral("sh"),
        // Paced: the window manager reloads its keymap at each change too, and at full speed it
        // falls minutes behind on a busy machine.
        {"-c", "while :; do xmodmap -e 'keycode 248 = F20'; sleep 0.1; xmodmap -e 'keycode 248 = NoSymbol'; "
               "sleep 0.1; done"});
    ASSERT_TRUE(remapper.waitForStarted());
    // Settled: no press of the registration loop above still on its way.
    settle(larkspan);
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
