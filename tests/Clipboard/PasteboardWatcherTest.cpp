/*
 * Drives the clipboard watcher by hand against a fake pasteboard and checks which changes it
 * records, skips or gives up. Most tests copy into the fake, let tick() notice the change and
 * readNow() start the scheduled read, then wait for the reading thread and the event loop. Clips
 * come back through onCapture into a list, and comparing consumedCount() with the pasteboard's
 * changeCount() shows whether a change counts as dealt with. Slow owners are imitated by a hook
 * that blocks the reading thread on a semaphore, which the test has to release before it drains
 * the queue.
 */
#include "Clipboard/PasteboardWatcher.h"

#include "Clipboard/FakePasteboard.h"
#include "support/Desktop.h"
#include "support/EncodedImage.h"
#include "support/TestEnvironment.h"

#include <QCoreApplication>
#include <QSemaphore>

#include <gtest/gtest.h>

#include <atomic>

namespace {

class WatcherTest : public ::testing::Test {
protected:
    WatcherTest() : watcher(pasteboard) {
        watcher.onCapture = [this](const CapturedClip& clip) { captured.append(clip.preview); };
        // Refuses only a list that is present and contains skip-me; types that could not be read
        // are let through. The counter shows how often the watcher consulted the filter.
        watcher.shouldCapture = [this](const std::optional<QStringList>& types) {
            ++asked;
            return !(types && types->contains(QStringLiteral("skip-me")));
        };
    }
    // One poll: the tick, then the read it scheduled, run at once, to its end.
    void poll() {
        watcher.tick();
        // A tick without a new change schedules nothing, so tests can also call poll() to show
        // that nothing more happens.
        if (!watcher.isReadScheduled())
            return;
        watcher.readNow();
        drain();
    }
    // Waits until the reading thread has run everything handed to it, and every result it
    // sent back has arrived (a read takes the types first, then the data).
    void drain() {
        // One round is not enough: handling the types in processEvents() can queue the data read
        // behind the marker job that has just run. The limit of ten turns a read that never ends
        // into a failure instead of a hang.
        for (int step = 0; step < 10; ++step) {
            std::atomic<bool> done = false;
            watcher.runInBackground([&done](std::stop_token) { done = true; });
            ASSERT_TRUE(Desktop::waitUntil([&] { return done.load(); }, 3000, 1));
            QCoreApplication::processEvents();
            if (!watcher.isReading())
                return;
        }
        FAIL() << "the read did not end";
    }

    // Starts a read whose owner answers only once release is released; returns once it is held.
    void startHeldRead(QSemaphore& release) {
        QSemaphore entered;
        // The hook removes itself before it blocks, so only this read is held and a later one in
        // the same test runs through.
        pasteboard.setDuringRead([this, &entered, &release] {
            pasteboard.setDuringRead({});
            entered.release();
            release.acquire();
        });
        watcher.tick();
        watcher.readNow();
        // A failed ASSERT leaves only this helper, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to end the test too.
        ASSERT_TRUE(Desktop::waitUntil([&] { return entered.tryAcquire(); }, 3000, 1))
            << "the read never started";
    }

    // Must stay declared before watcher: members are constructed in declaration order, and the
    // constructor hands this one to watcher.
    FakePasteboard pasteboard;
    PasteboardWatcher watcher;
    QStringList captured;
    int asked = 0;
};

} // namespace

TEST_F(WatcherTest, InitConsumesTheCurrentCountAndStartsNothing) {
    pasteboard.copy("before");
    // Built after the copy, so what is already on the pasteboard has to count as seen rather than
    // as a new change.
    PasteboardWatcher fresh(pasteboard);
    EXPECT_EQ(fresh.consumedCount(), pasteboard.changeCount());
    EXPECT_FALSE(fresh.isRunning());
}

TEST_F(WatcherTest, CopyWhileStoppedIsNeverRecorded) {
    pasteboard.copy("while stopped");
    // The copy came after the fixture built the watcher, so it is start() that has to take the
    // current count as consumed.
    watcher.start();
    watcher.tick();
    EXPECT_FALSE(watcher.isReadScheduled());
    EXPECT_EQ(pasteboard.typeReads(), 0);
}

TEST_F(WatcherTest, BurstBetweenTwoTicksIsReadOnceAsTheLastContent) {
    for (int i = 0; i < 10; ++i)
        pasteboard.copy(QStringLiteral("copy %1").arg(i));
    watcher.tick(); // a tick that sees the same change replaces the scheduled read
    poll();
    EXPECT_EQ(captured, QStringList{"copy 9"});
    EXPECT_EQ(pasteboard.dataReads(), 1);
    EXPECT_EQ(watcher.consumedCount(), pasteboard.changeCount());
    // Nothing new: the next tick schedules nothing.
    watcher.tick();
    EXPECT_FALSE(watcher.isReadScheduled());
}

TEST_F(WatcherTest, ScheduledReadWaitsForTheChangeToSettle) {
    pasteboard.copy("x");
    watcher.tick();
    EXPECT_TRUE(watcher.isReadScheduled());
    EXPECT_FALSE(watcher.isReading());
    EXPECT_EQ(pasteboard.typeReads(), 0);
}

TEST_F(WatcherTest, RunningWatcherReadsOneBurstOnce) {
    // Here the watcher's own timer does the ticking and reading; the test only lets the event loop
    // run.
    watcher.start();
    for (int i = 0; i < 10; ++i)
        pasteboard.copy(QStringLiteral("copy %1").arg(i)); // within one poll interval
    ASSERT_TRUE(Desktop::waitUntil([&] { return !captured.isEmpty(); }, 5000, 5));
    EXPECT_EQ(captured, QStringList{"copy 9"});
    EXPECT_EQ(pasteboard.dataReads(), 1);
    EXPECT_EQ(watcher.consumedCount(), pasteboard.changeCount());
}

TEST_F(WatcherTest, ChangeDuringReadDropsTheClipAndTheNextTickReadsAgain) {
    pasteboard.copy("old");
    // The copy lands in the middle of the read. The hook clears itself first, or the second read
    // would change the pasteboard again and be dropped as well.
    pasteboard.setDuringRead([this] {
        pasteboard.setDuringRead({});
        pasteboard.copy("new");
    });
    const qint64 before = watcher.consumedCount();
    poll();
    EXPECT_TRUE(captured.isEmpty());
    // Leaving the count at its old value is what lets the next tick still see a change and read
    // the new content.
    EXPECT_EQ(watcher.consumedCount(), before);
    poll();
    EXPECT_EQ(captured, QStringList{"new"});
    EXPECT_EQ(watcher.consumedCount(), pasteboard.changeCount());
}

TEST_F(WatcherTest, SkippedChangeIsConsumedWithoutReadingData) {
    pasteboard.copy("secret", {QStringLiteral("skip-me")});
    poll();
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(pasteboard.dataReads(), 0);
    EXPECT_EQ(watcher.consumedCount(), pasteboard.changeCount());
    // The refused change is already consumed, so this poll must not consult the filter a second
    // time.
    poll();
    EXPECT_EQ(asked, 1);
}

TEST_F(WatcherTest, EmptyReadIsConsumed) {
    // Text of nothing but white space yields no clip, yet it has to be consumed, or each later
    // tick would read it again.
    pasteboard.copy("  \n ");
    poll();
    EXPECT_TRUE(captured.isEmpty());
    EXPECT_EQ(watcher.consumedCount(), pasteboard.changeCount());
}

TEST_F(WatcherTest, UnavailableTypesAreAskedAboutAsNone) {
    // Starts with a value, so an empty optional at the end proves that the filter was called and
    // given none.
    std::optional<QStringList> seen = QStringList{"x"};
    watcher.shouldCapture = [&](const std::optional<QStringList>& types) {
        seen = types;
        return false;
    };
    pasteboard.copy("x");
    pasteboard.setAvailable(false);
    poll();
    EXPECT_FALSE(seen.has_value());
}

TEST_F(WatcherTest, StartTwiceKeepsOneTimer) {
    watcher.start();
    watcher.start();
    EXPECT_TRUE(watcher.isRunning());
    watcher.stop();
    EXPECT_FALSE(watcher.isRunning()) << "a second timer is still polling";
}

TEST_F(WatcherTest, StopCancelsScheduledReadAndPolling) {
    watcher.start();
    pasteboard.copy("x");
    watcher.tick();
    ASSERT_TRUE(watcher.isReadScheduled());
    watcher.stop();
    EXPECT_FALSE(watcher.isRunning());
    EXPECT_FALSE(watcher.isReadScheduled());
    EXPECT_EQ(pasteboard.typeReads(), 0);
}

TEST_F(WatcherTest, StopDuringReadCancelsItAndDropsItsResult) {
    QSemaphore entered;
    QSemaphore release;
    pasteboard.copy("slow");
    pasteboard.setDuringRead([&] {
        entered.release();
        release.acquire();
    });
    watcher.tick();
    watcher.readNow();
    ASSERT_TRUE(Desktop::waitUntil([&] { return entered.tryAcquire(); }, 3000, 1))
        << "the read never started";
    // The reading thread is still blocked here and is released only further down, so a stop() that
    // waited for the read would hang the test.
    watcher.stop();
    EXPECT_GE(pasteboard.cancels(), 1);
    release.release();
    drain();
    EXPECT_TRUE(captured.isEmpty());
}

TEST_F(WatcherTest, WriterSettingConsumedCountKeepsItsWriteOut) {
    pasteboard.write({{QStringLiteral("public.utf8-plain-text"), "own"}});
    // The count is taken after the write and so includes it; taken before, the next tick would
    // treat the program's own write as a new change.
    watcher.setConsumedCount(pasteboard.changeCount());
    poll();
    EXPECT_FALSE(watcher.isReadScheduled());
    EXPECT_EQ(pasteboard.typeReads(), 0);
}

TEST_F(WatcherTest, NewerChangeDuringASlowReadCancelsItAndTheNewerContentIsRead) {
    QSemaphore release;
    pasteboard.copy("slow");
    // An owner that answers only when it is let go, long after a newer copy.
    ASSERT_NO_FATAL_FAILURE(startHeldRead(release));
    pasteboard.copy("newer");
    // Seeing a newer count while a read is running, this one tick both cancels that read and
    // schedules the next.
    watcher.tick();
    EXPECT_EQ(pasteboard.cancels(), 1) << "the slow read was left running";
    EXPECT_FALSE(watcher.isReading());
    ASSERT_TRUE(watcher.isReadScheduled());
    release.release();
    watcher.readNow();
    drain();
    EXPECT_EQ(captured, QStringList{"newer"});
    EXPECT_EQ(watcher.consumedCount(), pasteboard.changeCount());
}

TEST_F(WatcherTest, NewerChangeCutsTheImageWorkOfTheRunningReadShort) {
    // A picture whose conversion fails with a log line: the line says that the work was done.
    QSemaphore release;
    pasteboard.offer({PasteboardItem{{QStringLiteral("image/bmp"), bmpClaiming(12000, 9000)}}});
    // Capturing starts before the read does, so no line from the conversion can be missed.
    LogCapture log;
    ASSERT_NO_FATAL_FAILURE(startHeldRead(release));
    pasteboard.copy("newer");
    watcher.tick();
    release.release();
    watcher.readNow();
    drain();
    EXPECT_EQ(captured, QStringList{"newer"});
    EXPECT_EQ(log.lines(), QStringList()) << "the given-up read went on converting its picture";
}

TEST_F(WatcherTest, ShutdownReturnsAtItsDeadlineWhileAReadIgnoresTheCancellation) {
    QSemaphore release;
    pasteboard.copy("stuck");
    // An owner stuck where the cancellation is not looked at.
    ASSERT_NO_FATAL_FAILURE(startHeldRead(release));
    // The held read cannot end within 50 ms, so shutdown() has to report false. Once the owner is
    // released, the second call has ten seconds and reports true.
    EXPECT_FALSE(watcher.shutdown(WorkQueue::Clock::now() + std::chrono::milliseconds(50)));
    release.release();
    EXPECT_TRUE(watcher.shutdown(WorkQueue::Clock::now() + std::chrono::seconds(10)));
    // Delivers anything the read posted before it ended, so an empty list means the result was
    // dropped and is not just still pending.
    QCoreApplication::processEvents();
    EXPECT_TRUE(captured.isEmpty());
}
