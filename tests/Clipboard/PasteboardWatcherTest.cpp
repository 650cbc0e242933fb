#include "Clipboard/PasteboardWatcher.h"

#include "Clipboard/FakePasteboard.h"

#include <QTest>

#include <gtest/gtest.h>

namespace {

class WatcherTest : public ::testing::Test {
protected:
    WatcherTest() : watcher(pasteboard) {
        watcher.onCapture = [this](const CapturedClip& clip) { captured.append(clip.preview); };
        watcher.shouldCapture = [this](const std::optional<QStringList>& types) {
            ++asked;
            return !(types && types->contains(QStringLiteral("skip-me")));
        };
    }
    // Waits until no read is scheduled or on its way.
    void settle(int ms = 1500) {
        QTest::qWait(PasteboardWatcher::debounce + 20);
        QTRY_VERIFY_WITH_TIMEOUT(!watcher.isReading(), ms);
    }

    FakePasteboard pasteboard;
    PasteboardWatcher watcher;
    QStringList captured;
    int asked = 0;
};

} // namespace

TEST_F(WatcherTest, InitConsumesTheCurrentCountAndStartsNothing) {
    pasteboard.copy("before");
    PasteboardWatcher fresh(pasteboard);
    EXPECT_EQ(fresh.consumedCount(), pasteboard.changeCount());
    EXPECT_FALSE(fresh.isRunning());
}

TEST_F(WatcherTest, CopyWhileStoppedIsNeverRecorded) {
    pasteboard.copy("while stopped");
    watcher.start();
    QTest::qWait(1000);
    EXPECT_TRUE(captured.isEmpty());
    EXPECT_EQ(pasteboard.dataReads(), 0);
}

TEST_F(WatcherTest, BurstBetweenTwoTicksIsReadOnceAsTheLastContent) {
    for (int i = 0; i < 10; ++i)
        pasteboard.copy(QStringLiteral("copy %1").arg(i));
    watcher.tick();
    watcher.tick(); // a tick that sees the same change replaces the scheduled read
    settle();
    EXPECT_EQ(captured, QStringList{"copy 9"});
    EXPECT_EQ(pasteboard.dataReads(), 1);
    EXPECT_EQ(watcher.consumedCount(), pasteboard.changeCount());
}

TEST_F(WatcherTest, RunningWatcherReadsOneBurstOnceAndNothingWithoutChange) {
    watcher.start();
    for (int i = 0; i < 10; ++i)
        pasteboard.copy(QStringLiteral("copy %1").arg(i)); // within one poll interval
    QTest::qWait(PasteboardWatcher::interval + PasteboardWatcher::tolerance + 300);
    EXPECT_EQ(captured, QStringList{"copy 9"});
    QTest::qWait(1000);
    EXPECT_EQ(pasteboard.dataReads(), 1);
}

TEST_F(WatcherTest, ChangeDuringReadDropsTheClipAndTheNextTickReadsAgain) {
    pasteboard.copy("old");
    pasteboard.setDuringRead([this] {
        pasteboard.setDuringRead({});
        pasteboard.copy("new");
    });
    const qint64 before = watcher.consumedCount();
    watcher.tick();
    settle();
    EXPECT_TRUE(captured.isEmpty());
    EXPECT_EQ(watcher.consumedCount(), before);
    watcher.tick();
    settle();
    EXPECT_EQ(captured, QStringList{"new"});
    EXPECT_EQ(watcher.consumedCount(), pasteboard.changeCount());
}

TEST_F(WatcherTest, SkippedChangeIsConsumedWithoutReadingData) {
    pasteboard.copy("secret", {QStringLiteral("skip-me")});
    watcher.tick();
    settle();
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(pasteboard.dataReads(), 0);
    EXPECT_EQ(watcher.consumedCount(), pasteboard.changeCount());
    watcher.tick();
    settle();
    EXPECT_EQ(asked, 1);
}

TEST_F(WatcherTest, EmptyReadIsConsumed) {
    pasteboard.copy("  \n ");
    watcher.tick();
    settle();
    EXPECT_TRUE(captured.isEmpty());
    EXPECT_EQ(watcher.consumedCount(), pasteboard.changeCount());
}

TEST_F(WatcherTest, UnavailableTypesAreAskedAboutAsNone) {
    std::optional<QStringList> seen = QStringList{"x"};
    watcher.shouldCapture = [&](const std::optional<QStringList>& types) {
        seen = types;
        return false;
    };
    pasteboard.copy("x");
    pasteboard.setAvailable(false);
    watcher.tick();
    settle();
    EXPECT_FALSE(seen.has_value());
}

TEST_F(WatcherTest, StartTwiceKeepsOneTimer) {
    watcher.start();
    watcher.start();
    const int before = pasteboard.countReads();
    QTest::qWait(2 * PasteboardWatcher::interval + 150);
    const int polls = pasteboard.countReads() - before;
    // One timer polls about twice in this time; two timers would poll about four times.
    EXPECT_GE(polls, 1);
    EXPECT_LE(polls, 3);
}

TEST_F(WatcherTest, StopCancelsScheduledReadAndPolling) {
    watcher.start();
    pasteboard.copy("x");
    watcher.tick();
    watcher.stop();
    QTest::qWait(800);
    EXPECT_FALSE(watcher.isRunning());
    EXPECT_EQ(pasteboard.typeReads(), 0);
    EXPECT_TRUE(captured.isEmpty());
}

TEST_F(WatcherTest, StopDuringReadCancelsItAndDropsItsResult) {
    pasteboard.copy("slow");
    pasteboard.setDuringRead([] { QThread::msleep(200); });
    watcher.tick();
    QTRY_VERIFY_WITH_TIMEOUT(pasteboard.dataReads() == 1, 2000);
    watcher.stop();
    EXPECT_GE(pasteboard.cancels(), 1);
    QTest::qWait(400);
    EXPECT_TRUE(captured.isEmpty());
}

TEST_F(WatcherTest, WriterSettingConsumedCountKeepsItsWriteOut) {
    pasteboard.write({{QStringLiteral("public.utf8-plain-text"), "own"}});
    watcher.setConsumedCount(pasteboard.changeCount());
    watcher.tick();
    settle();
    EXPECT_EQ(pasteboard.typeReads(), 0);
}
