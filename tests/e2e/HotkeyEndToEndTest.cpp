#include "Platform/Bundle.h"
#include "Platform/UserDefaults.h"
#include "support/Desktop.h"

#include <QThread>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>

namespace {

const QString kHistoryLine = QStringLiteral("[Larkspan] 热键动作：history");

// Presses the keys and returns the milliseconds until the history line count grows, or -1.
qint64 pressAndTime(LarkspanProcess& larkspan, const QString& keys, int timeoutMs = 2000) {
    const int before = larkspan.log().count(kHistoryLine);
    const qint64 start = Desktop::nowMs();
    const auto result = Desktop::run(QStringLiteral("xdotool"), {"key", keys});
    if (result.exitCode != 0)
        return -1;
    const bool seen =
        Desktop::waitUntil([&] { return larkspan.log().count(kHistoryLine) > before; }, timeoutMs, 1);
    return seen ? Desktop::nowMs() - start : -1;
}

void stop(LarkspanProcess& larkspan) {
    larkspan.signal(SIGTERM);
    ASSERT_TRUE(larkspan.waitForExit(5000));
}

TEST(HotkeyEndToEnd, SuperShiftVRunsTheHistoryActionAndAChangedBindingTakesEffectAfterRestart) {
    {
        LarkspanProcess larkspan;
        ASSERT_TRUE(larkspan.start());
        // The first press may come before the launch registered the hot keys.
        ASSERT_TRUE(
            Desktop::waitUntil([&] { return pressAndTime(larkspan, "super+shift+v", 300) >= 0; }, 8000))
            << larkspan.log().toStdString();

        // Timed from the start of xdotool, so the figure includes starting that program.
        QList<qint64> times;
        for (int i = 0; i < 10; ++i) {
            const qint64 ms = pressAndTime(larkspan, "super+shift+v");
            ASSERT_GE(ms, 0) << larkspan.log().toStdString();
            times << ms;
            QThread::msleep(50);
        }
        QList<qint64> baseline;
        for (int i = 0; i < 10; ++i) {
            const qint64 start = Desktop::nowMs();
            Desktop::run(QStringLiteral("xdotool"), {"key", "shift"});
            baseline << Desktop::nowMs() - start;
        }
        std::sort(times.begin(), times.end());
        std::sort(baseline.begin(), baseline.end());
        std::printf(
            "key press to history log line: median %lld ms, max %lld ms (xdotool alone: median %lld ms)\n",
            times[times.size() / 2], times.back(), baseline[baseline.size() / 2]);
        RecordProperty("history_hotkey_median_ms", int(times[times.size() / 2]));
        RecordProperty("history_hotkey_max_ms", int(times.back()));
        stop(larkspan);
    }

    {
        UserDefaults defaults(Bundle::identifier());
        defaults.set(QStringLiteral("hotkey.bindings"),
                     QVariantMap{{QStringLiteral("history"), QStringLiteral("7:768")}});
    }

    LarkspanProcess larkspan;
    ASSERT_TRUE(larkspan.start());
    ASSERT_TRUE(Desktop::waitUntil([&] { return pressAndTime(larkspan, "super+shift+x", 300) >= 0; }, 8000))
        << larkspan.log().toStdString();
    // The old combination is free again.
    EXPECT_EQ(pressAndTime(larkspan, "super+shift+v", 500), -1);
    stop(larkspan);
}

} // namespace
