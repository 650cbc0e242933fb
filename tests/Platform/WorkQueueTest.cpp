/*
 * Exercises a queue that runs posted jobs on one named thread: their order, the two ways to stop,
 * the wait with a deadline, the join on destruction, the delivery of results to the main thread
 * and the idle call. Many tests hold a job at a Latch, so that the state of the queue is known
 * while they stop, destroy or inspect it. Tests of running() compare it with its value at their
 * start, so queues that already exist do not matter. Results arrive through the main thread's
 * event loop, so a test sees none until it runs that loop.
 */
#include "Platform/WorkQueue.h"

#include "support/Desktop.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A latch a job waits at until the test opens it or the job's stop token fires.
struct Latch {
    std::mutex mutex;
    // The _any variant is needed because std::condition_variable has no wait that takes a stop
    // token.
    std::condition_variable_any changed;
    bool open = false;
    // Counts the jobs that have reached the latch. It is never lowered, so waitArrived also
    // succeeds when the job got there first.
    int arrived = 0;

    // In the job: true when opened, false when stopped.
    bool pass(std::stop_token stop) {
        std::unique_lock lock(mutex);
        ++arrived;
        changed.notify_all();
        // The wait returns the last value of the predicate. A latch that is already open therefore
        // gives true even if a stop was requested as well.
        return changed.wait(lock, stop, [&] { return open; });
    }
    // In the job: waits for the test alone, whatever the stop token says.
    void passIgnoringStop() {
        std::unique_lock lock(mutex);
        ++arrived;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    bool waitArrived(int count = 1) {
        std::unique_lock lock(mutex);
        // The limit turns a job that never starts into a failed assertion instead of a hang.
        return changed.wait_for(lock, 10s, [&] { return arrived >= count; });
    }
};

// A deadline that a working stop does not come near; it only bounds a test that would otherwise
// hang.
WorkQueue::Clock::time_point far() {
    return WorkQueue::Clock::now() + 60s;
}

QByteArray currentThreadName() {
    // Linux limits a thread name to 16 bytes including the terminating zero.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return QByteArray(name);
}

} // namespace

TEST(WorkQueue, JobsRunOneAtATimeInPostingOrderOnTheQueuesNamedThread) {
    const int before = WorkQueue::running();
    std::vector<int> order;
    QByteArray threadName;
    bool onMainThread = false;
    {
        WorkQueue queue(QStringLiteral("ink.moro.larkspan.test-order"));
        EXPECT_EQ(WorkQueue::running(), before + 1);
        for (int i = 0; i < 5; ++i)
            queue.post([&, i](std::stop_token) {
                // Written without a lock: the jobs share one thread, and the test reads these
                // variables only after the queue is gone.
                order.push_back(i);
                threadName = currentThreadName();
                onMainThread |= QThread::currentThread() == QCoreApplication::instance()->thread();
            });
        // With finish the jobs still waiting are run; a plain stop() would drop them and leave the
        // order incomplete.
        queue.stop(WorkQueue::Waiting::finish);
        ASSERT_TRUE(queue.waitUntilStopped(far()));
        EXPECT_TRUE(queue.hasStopped());
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    // The full label has 28 characters and does not fit a thread name, so the thread carries only
    // the part after the last dot.
    EXPECT_EQ(threadName, "test-order");
    EXPECT_FALSE(onMainThread);
    EXPECT_EQ(WorkQueue::running(), before);
}

TEST(WorkQueue, StopCancelsTheRunningJobAndDropsTheWaitingOnesAndLaterOnes) {
    WorkQueue queue(QStringLiteral("test.stop"));
    Latch latch;
    std::atomic<int> ran{0};
    std::optional<bool> opened;
    int dropped = 0;
    // The second callable runs if the job is dropped before it starts. The first job is already
    // running when the stop comes, so its drop call must not add to the count.
    queue.post([&](std::stop_token stop) { opened = latch.pass(stop); }, [&] { ++dropped; });
    for (int i = 0; i < 3; ++i)
        queue.post([&](std::stop_token) { ++ran; }, [&] { ++dropped; });
    ASSERT_TRUE(latch.waitArrived());
    // The job at the latch counts as pending but not as waiting: 1 running and 3 waiting make 4.
    EXPECT_EQ(queue.pending(), 4);
    EXPECT_EQ(queue.waiting(), 3);

    queue.stop();
    EXPECT_EQ(dropped, 3); // at once, on this thread
    // A refused job is reported twice over: post returns false and the drop call runs before it
    // returns, which takes the count from 3 to 4.
    EXPECT_FALSE(queue.post([&](std::stop_token) { ++ran; }, [&] { ++dropped; }));
    EXPECT_EQ(dropped, 4);
    // The latch is never opened: only the stop token ends the running job.
    ASSERT_TRUE(queue.waitUntilStopped(far()));
    ASSERT_TRUE(opened.has_value());
    EXPECT_FALSE(*opened);
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(queue.pending(), 0);
}

TEST(WorkQueue, FinishRunsTheWaitingJobsWithoutCancellingThemAndThenCancelCanStillCutThemShort) {
    WorkQueue queue(QStringLiteral("test.finish"));
    Latch first;
    Latch second;
    // An empty entry means the job never got past its latch, which keeps a skipped job apart from
    // a cancelled one.
    std::vector<std::optional<bool>> opened(2);
    queue.post([&](std::stop_token stop) { opened[0] = first.pass(stop); });
    queue.post([&](std::stop_token stop) { opened[1] = second.pass(stop); });
    ASSERT_TRUE(first.waitArrived());
    queue.stop(WorkQueue::Waiting::finish);
    // Finish closes the queue to new jobs right away, although the first job is still held at its
    // latch.
    EXPECT_FALSE(queue.post([](std::stop_token) {}));
    first.release();
    // The second job was only waiting when the stop was called, so its arrival shows that finish
    // still starts such jobs.
    ASSERT_TRUE(second.waitArrived());
    // hasStopped tells whether the thread has ended, not whether a stop was requested.
    EXPECT_FALSE(queue.hasStopped());
    // A finish that takes too long is turned into a cancel.
    queue.stop(WorkQueue::Waiting::drop);
    ASSERT_TRUE(queue.waitUntilStopped(far()));
    EXPECT_EQ(opened[0], std::optional<bool>(true));
    EXPECT_EQ(opened[1], std::optional<bool>(false));
}

TEST(WorkQueue, AJobThatIgnoresTheStopIsWaitedForOnlyUntilTheDeadlineAndJoinedOnceItEnds) {
    const int before = WorkQueue::running();
    Latch latch;
    bool finished = false;
    {
        WorkQueue queue(QStringLiteral("test.deadline"));
        queue.post([&](std::stop_token) {
            latch.passIgnoringStop();
            finished = true;
        });
        ASSERT_TRUE(latch.waitArrived());
        queue.stop();
        // A deadline already passed: the answer is whether the thread has ended, not a wait.
        EXPECT_FALSE(queue.waitUntilStopped(WorkQueue::Clock::now()));
        // A stopped queue is still counted as running while its thread is busy with a job.
        EXPECT_EQ(WorkQueue::running(), before + 1);
        latch.release();
        ASSERT_TRUE(queue.waitUntilStopped(far()));
        // A plain bool is enough because it is read only after the wait has seen the thread end.
        EXPECT_TRUE(finished);
    }
    EXPECT_EQ(WorkQueue::running(), before);
}

TEST(WorkQueue, DestroyingTheQueueWhileAJobRunsCancelsItAndJoinsTheThread) {
    const int before = WorkQueue::running();
    Latch latch;
    auto held = std::make_shared<int>(7);
    std::weak_ptr<int> watch = held;
    std::optional<bool> opened;
    int dropped = 0;
    {
        WorkQueue queue(QStringLiteral("test.destroy"));
        // The move makes the job the only owner of the value, so the weak pointer expires only
        // once the queue has destroyed the job.
        queue.post([&, held = std::move(held)](std::stop_token stop) { opened = latch.pass(stop); });
        queue.post([](std::stop_token) {}, [&] { ++dropped; });
        // The first job is now held at the latch and the second waits behind it, so the destructor
        // has one job to cancel and one to drop.
        ASSERT_TRUE(latch.waitArrived());
    }
    // Joined: the job has returned and what it held is gone.
    EXPECT_EQ(opened, std::optional<bool>(false));
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(dropped, 1);
    EXPECT_EQ(WorkQueue::running(), before);
}

TEST(WorkQueue, ResultsReachTheMainThreadOnlyWhileTheirContextExists) {
    WorkQueue queue(QStringLiteral("test.results"));
    QObject kept;
    // Three contexts cover the three moments: one is deleted while its job runs, one after its
    // result is posted but before delivery, and one outlives the test's checks.
    auto* deletedBeforeDelivery = new QObject;
    auto* deletedWhileRunning = new QObject;
    Latch latch;
    std::vector<QString> delivered;
    bool offMainThread = false;
    const auto record = [&](QString text) {
        offMainThread |= QThread::currentThread() != QCoreApplication::instance()->thread();
        delivered.push_back(text);
    };
    // The first callable runs on the queue's thread; what it returns is handed to the last one on
    // the main thread, provided the context in between still exists.
    queue.run(
        [&](std::stop_token stop) {
            latch.pass(stop);
            return QStringLiteral("running");
        },
        deletedWhileRunning, record);
    queue.run([](std::stop_token) { return QStringLiteral("before"); }, deletedBeforeDelivery, record);
    queue.run([](std::stop_token) { return QStringLiteral("kept"); }, &kept, record);
    ASSERT_TRUE(latch.waitArrived());
    delete deletedWhileRunning;
    latch.release();
    // Every result is posted by now; the one context goes before the main thread takes them.
    queue.stop(WorkQueue::Waiting::finish);
    ASSERT_TRUE(queue.waitUntilStopped(far()));
    // The main thread has not run its event loop since the result was posted, so the delivery is
    // still outstanding when its context goes.
    delete deletedBeforeDelivery;
    ASSERT_TRUE(Desktop::waitUntil([&] { return !delivered.empty(); }));
    // One more pass over the events gives an unwanted delivery the chance to show up before the
    // list is compared.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(delivered, (std::vector<QString>{u"kept"_qs}));
    EXPECT_FALSE(offMainThread);
}

TEST(WorkQueue, ResultsPostedBeforeTheQueueWentStillArriveAndARunStoppedBeforeItStartsDeliversNothing) {
    QObject context;
    std::vector<int> delivered;
    Latch latch;
    {
        WorkQueue queue(QStringLiteral("test.gone"));
        queue.run([](std::stop_token) { return 1; }, &context, [&](int v) { delivered.push_back(v); });
        queue.post([&](std::stop_token stop) { latch.pass(stop); });
        queue.run([](std::stop_token) { return 2; }, &context, [&](int v) { delivered.push_back(v); });
        // Jobs run in order, so an arrival at the latch proves that the first run is over and its
        // 1 is posted, while the third still waits. Destroying the queue here drops the third, and
        // its 2 is never computed.
        ASSERT_TRUE(latch.waitArrived());
    }
    ASSERT_TRUE(Desktop::waitUntil([&] { return !delivered.empty(); }));
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(delivered, (std::vector<int>{1}));
}

TEST(WorkQueue, IdleCallRunsOnTheQueuesThreadAfterWorkAndAgainAsTheThreadEnds) {
    struct Count {
        std::mutex mutex;
        std::condition_variable changed;
        int idle = 0;
        bool onQueueThread = true;
    };
    // Shared with the idle call, which holds its own reference and locks the same mutex from the
    // queue's thread.
    auto count = std::make_shared<Count>();
    // Set by the first job before the first idle call compares with it, and declared ahead of the
    // queue so that it outlives the thread.
    std::thread::id queueThread;
    WorkQueue::Options options;
    // No delay: the idle call is due as soon as the queue has run out of work.
    options.idleAfter = 0ms;
    options.idle = [count, &queueThread] {
        std::lock_guard lock(count->mutex);
        ++count->idle;
        count->onQueueThread &= std::this_thread::get_id() == queueThread;
        count->changed.notify_all();
    };
    const auto idleCount = [&] {
        std::lock_guard lock(count->mutex);
        return count->idle;
    };
    {
        WorkQueue queue(QStringLiteral("test.idle"), options);
        // Nothing ran yet: nothing to let go.
        EXPECT_EQ(idleCount(), 0);
        queue.post([&](std::stop_token) { queueThread = std::this_thread::get_id(); });
        {
            // Waits for the first idle call before posting again. Otherwise both jobs could run
            // back to back and share one call, and the total would be 1 instead of 2.
            std::unique_lock lock(count->mutex);
            ASSERT_TRUE(count->changed.wait_for(lock, 10s, [&] { return count->idle == 1; }));
        }
        queue.post([](std::stop_token) {});
        queue.stop(WorkQueue::Waiting::finish);
        ASSERT_TRUE(queue.waitUntilStopped(far()));
    }
    // Once after the first job, once after the second (idle or ending); never twice for one.
    const int total = idleCount();
    EXPECT_EQ(total, 2);
    EXPECT_TRUE(count->onQueueThread);
}
