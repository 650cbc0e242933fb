/*
 * Drives a RecognitionQueue against a scripted engine and checks how many completions arrive, in
 * which order, and with what text. Each test shares a FakeScript with the engine factory: the
 * script supplies answers, can hold the queue's thread at a chosen point, and counts engines made
 * and released. Holds and gates are set before the first job that must meet them, and the test
 * waits until the thread has arrived there before it acts, which fixes the interleaving under
 * test. Completions append to a local vector or counter, and a last round of event processing
 * often follows so that a duplicate delivery would be caught.
 */
#include "OCR/RecognitionQueue.h"

#include "FakeEngine.h"
#include "support/Desktop.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Flattens an outcome to one string, so a single vector comparison covers kind, order and count.
// Errors carry the prefix "error:", which keeps a failed job distinct from a result without text,
// which reads as an empty string.
QString textOf(const OCROutcome& outcome) {
    if (const auto* error = std::get_if<OCRError>(&outcome))
        return QStringLiteral("error:") + error->description;
    return std::get<OCRResult>(outcome).text();
}

} // namespace

TEST(RecognitionQueue, JobsCompleteOnceEachInSubmissionOrderOnTheMainThread) {
    auto script = std::make_shared<FakeScript>();
    // The image width is the job's identity: 10 gives "first", 20 "second", and anything else,
    // here 30, "third".
    script->answer = [](const QImage& image) {
        return linesOf({image.width() == 10 ? u"first" : image.width() == 20 ? u"second" : u"third"});
    };
    RecognitionQueue queue(QStringLiteral("test.serial"), RecognitionQueue::Importance::userInitiated,
                           fakeFactory(script));
    QObject receiver;
    std::vector<QString> seen;
    bool offMainThread = false;
    for (int width : {10, 20, 30}) {
        queue.submit(QImage(width, 8, QImage::Format_RGB32), &receiver, [&](const OCROutcome& outcome) {
            // The flag latches: one delivery off the main thread keeps it true, whatever the later
            // ones do.
            offMainThread |= QThread::currentThread() != QCoreApplication::instance()->thread();
            seen.push_back(textOf(outcome));
        });
    }
    ASSERT_TRUE(Desktop::waitUntil([&] { return seen.size() == 3; }));
    // The wait ends at the third completion, so this pass gives a surplus one the chance to arrive
    // and lengthen the vector compared next.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(seen, (std::vector<QString>{u"first"_qs, u"second"_qs, u"third"_qs}));
    EXPECT_FALSE(offMainThread);
    // Three jobs, one engine: it is kept between jobs, and the next check shows it belongs to a
    // thread other than the test's.
    EXPECT_EQ(script->enginesMade, 1);
    EXPECT_NE(script->engineThread, std::this_thread::get_id());
}

TEST(RecognitionQueue, ResultForADeletedReceiverIsDropped) {
    auto script = std::make_shared<FakeScript>();
    // Held before the submission, so the first job cannot finish before its receiver is deleted.
    script->hold();
    RecognitionQueue queue(QStringLiteral("test.receiver"), RecognitionQueue::Importance::utility,
                           fakeFactory(script));
    int calls = 0;
    auto* receiver = new QObject;
    queue.submit(sampleImage(), receiver, [&](const OCROutcome&) { ++calls; });
    ASSERT_TRUE(script->waitBlocked(1));
    delete receiver;
    script->release();
    // The second job acts as a marker. Jobs complete in submission order, so once this one is done
    // the first has had its turn, and a zero count means dropped, not merely late.
    QObject later;
    bool laterDone = false;
    queue.submit(sampleImage(), &later, [&](const OCROutcome&) { laterDone = true; });
    ASSERT_TRUE(Desktop::waitUntil([&] { return laterDone; }));
    EXPECT_EQ(calls, 0);
}

TEST(RecognitionQueue, UndecodableDataCompletesWithAnErrorWithoutReachingTheEngine) {
    auto script = std::make_shared<FakeScript>();
    RecognitionQueue queue(QStringLiteral("test.decode"), RecognitionQueue::Importance::utility,
                           fakeFactory(script));
    QObject receiver;
    // Starts empty, so "not completed yet" can be told apart from either kind of outcome.
    std::optional<OCROutcome> outcome;
    queue.submit(QByteArray("<?xml version=\"1.0\"?><plist/>"), &receiver,
                 [&](const OCROutcome& o) { outcome = o; });
    ASSERT_TRUE(Desktop::waitUntil([&] { return outcome.has_value(); }));
    EXPECT_TRUE(std::holds_alternative<OCRError>(*outcome));
    EXPECT_EQ(script->callCount(), 0);
}

TEST(RecognitionQueue, ShutdownCancelsARunningRecognitionAndCompletesTheWaitingOnesOnce) {
    auto script = std::make_shared<FakeScript>();
    script->hold();
    // Receiver and vector are declared outside the block because completions may still be
    // delivered after the queue is destroyed.
    QObject receiver;
    std::vector<QString> seen;
    {
        RecognitionQueue queue(QStringLiteral("test.quit"), RecognitionQueue::Importance::utility,
                               fakeFactory(script));
        for (int i = 0; i < 3; ++i)
            queue.submit(sampleImage(), &receiver, [&](const OCROutcome& o) { seen.push_back(textOf(o)); });
        // From here one job is inside the engine and two are waiting, so the shutdown meets both
        // cases.
        ASSERT_TRUE(script->waitBlocked(1));
        // The held recognition is never released: the shutdown returns only by cancelling it.
        queue.shutdown();
        // Submitting after the shutdown still completes the job, as cancelled.
        queue.submit(sampleImage(), &receiver, [&](const OCROutcome& o) { seen.push_back(textOf(o)); });
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        // The return value is not needed: the exact size check below fails on too few completions
        // as well as on too many.
        Desktop::waitUntil([&] { return seen.size() >= 4; }, 1000);
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    // Three jobs from before the shutdown plus one submitted after it.
    ASSERT_EQ(seen.size(), 4u);
    for (const QString& text : seen)
        EXPECT_EQ(text, u"error:文字识别已取消"_qs);
}

TEST(RecognitionQueue, ShutdownDuringTheEnginesSetUpReturnsAfterItsGraceAndSaysTheThreadStillRuns) {
    auto script = std::make_shared<FakeScript>();
    // The engine's set-up has no cancellation check: it is held at its gate.
    script->close(script->making);
    QObject receiver;
    std::vector<QString> seen;
    RecognitionQueue queue(QStringLiteral("test.setup"), RecognitionQueue::Importance::utility,
                           fakeFactory(script));
    queue.submit(sampleImage(), &receiver, [&](const OCROutcome& o) { seen.push_back(textOf(o)); });
    // Without this wait the shutdown could come before the set-up began, and the thread might then
    // end within the 50 ms.
    ASSERT_TRUE(script->waitAt(script->making));
    EXPECT_FALSE(queue.shutdown(std::chrono::milliseconds(50)));
    // Left to itself, the thread finishes once the set-up is done; asked again, the queue says so.
    script->open(script->making);
    EXPECT_TRUE(Desktop::waitUntil([&] { return queue.shutdown(std::chrono::milliseconds(0)); }, 5000));
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    Desktop::waitUntil([&] { return !seen.empty(); }, 1000);
    // Must stop the test on a mismatch, since front() on an empty vector is undefined.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen.front(), u"error:文字识别已取消"_qs);
}

TEST(RecognitionQueue, ShutdownOfAnIdleQueueSaysItsThreadHasEnded) {
    RecognitionQueue queue(QStringLiteral("test.idle"), RecognitionQueue::Importance::utility,
                           fakeFactory(std::make_shared<FakeScript>()));
    // An idle thread notices the stop at once; asked again, the queue still says it has ended.
    EXPECT_TRUE(queue.shutdown(std::chrono::seconds(5)));
    // With no time to wait, true can only mean that the thread had already ended.
    EXPECT_TRUE(queue.shutdown(std::chrono::milliseconds(0)));
}

// Nothing holds the engine, so how many jobs run before the destructor is left open. If two do,
// the vector has two empty strings and three cancellations, still five entries.
TEST(RecognitionQueue, DestroyingTheQueueStillCompletesEveryJobExactlyOnce) {
    auto script = std::make_shared<FakeScript>();
    QObject receiver;
    std::vector<QString> seen;
    {
        RecognitionQueue queue(QStringLiteral("test.gone"), RecognitionQueue::Importance::utility,
                               fakeFactory(script));
        for (int i = 0; i < 5; ++i)
            queue.submit(sampleImage(), &receiver, [&](const OCROutcome& o) { seen.push_back(textOf(o)); });
    }
    Desktop::waitUntil([&] { return seen.size() >= 5; }, 2000);
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    ASSERT_EQ(seen.size(), 5u);
    // Those that ran before the end read as results (empty here), the rest as cancelled.
    for (const QString& text : seen)
        EXPECT_TRUE(text.isEmpty() || text == u"error:文字识别已取消"_qs) << text.toStdString();
}

TEST(RecognitionQueue, IdleEngineIsReleasedAndAJobArrivingMeanwhileCompletesOnceOnANewEngine) {
    auto script = std::make_shared<FakeScript>();
    script->answer = [](const QImage& image) {
        return linesOf({image.width() == 10 ? u"first" : u"second"});
    };
    // No idle time: the engine goes as soon as the queue is empty.
    RecognitionQueue queue(QStringLiteral("test.idle"), RecognitionQueue::Importance::utility,
                           fakeFactory(script), 0ms);
    // Closed before the first job, because with zero idle time the engine's deletion may follow
    // that job immediately.
    script->close(script->releasing);
    QObject receiver;
    std::vector<QString> seen;
    const auto record = [&](const OCROutcome& o) { seen.push_back(textOf(o)); };
    queue.submit(QImage(10, 8, QImage::Format_RGB32), &receiver, record);
    ASSERT_TRUE(script->waitAt(script->releasing));
    // The job arrives while the idle engine is being deleted.
    queue.submit(QImage(20, 8, QImage::Format_RGB32), &receiver, record);
    script->open(script->releasing);
    // Waits for the second release too: the new engine also falls idle at once, so two are made
    // and two released.
    ASSERT_TRUE(Desktop::waitUntil([&] { return seen.size() >= 2 && script->released() == 2; }));
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(seen, (std::vector<QString>{u"first"_qs, u"second"_qs}));
    EXPECT_EQ(script->made(), 2);
}

TEST(RecognitionQueue, WarmUpReleasesItsEngineUnlessMoreWorkIsWaiting) {
    auto script = std::make_shared<FakeScript>();
    RecognitionQueue queue(QStringLiteral("test.warm"), RecognitionQueue::Importance::utility,
                           fakeFactory(script), 1h);
    QObject receiver;
    int done = 0;
    const auto count = [&](const OCROutcome&) { ++done; };

    // Alone, the warm-up's engine goes at once, long before the idle time.
    queue.submit(sampleImage(), nullptr, {}, RecognitionQueue::Afterwards::releaseEngine);
    // With an idle time of one hour, a release seen here comes from releaseEngine. It also means
    // the next job needs a second engine.
    ASSERT_TRUE(Desktop::waitUntil([&] { return script->released() == 1; }));

    // With a job already waiting behind it, that job and the next one share its engine.
    script->hold();
    queue.submit(sampleImage(), &receiver, count);
    // The thread is now busy, so the warm-up and the job behind it are both queued before either
    // can start.
    ASSERT_TRUE(script->waitBlocked(1));
    queue.submit(sampleImage(), nullptr, {}, RecognitionQueue::Afterwards::releaseEngine);
    queue.submit(sampleImage(), &receiver, count);
    script->release();
    ASSERT_TRUE(Desktop::waitUntil([&] { return done == 2; }));
    // Submitted only once the queue has run dry, to show that the warm-up's request to release did
    // not linger; otherwise this job would need a third engine.
    queue.submit(sampleImage(), &receiver, count);
    ASSERT_TRUE(Desktop::waitUntil([&] { return done == 3; }));
    // One engine for the lone warm-up, and one shared by the second warm-up and the three counted
    // jobs. Only the first has been released, as the other is still within its idle hour.
    EXPECT_EQ(script->made(), 2);
    EXPECT_EQ(script->released(), 1);
}

// Quitting while the queue's thread is inside the making or the deletion of an engine.
class RecognitionQueueQuitTest : public ::testing::TestWithParam<bool> {};

// The parameter picks the gate. At the deletion gate the first job has already been read; at the
// making gate it has not, so the stop cancels it too.
TEST_P(RecognitionQueueQuitTest, QuittingCompletesEveryJobOnceAndDeletesEveryEngine) {
    const bool whileReleasing = GetParam();
    auto script = std::make_shared<FakeScript>();
    FakeScript::Gate& gate = whileReleasing ? script->releasing : script->making;
    script->close(gate);
    QObject receiver;
    std::vector<QString> seen;
    const auto record = [&](const OCROutcome& o) { seen.push_back(textOf(o)); };
    {
        RecognitionQueue queue(QStringLiteral("test.quit-engine"), RecognitionQueue::Importance::utility,
                               fakeFactory(script), 0ms);
        queue.submit(sampleImage(), &receiver, record);
        ASSERT_TRUE(script->waitAt(gate));
        queue.submit(sampleImage(), &receiver, record);
        // The stop comes before the gate opens, so the thread leaves the gate with the
        // cancellation already in place. It has to return without waiting for the thread, which is
        // still held until the next line.
        queue.stop();
        script->open(gate);
    }
    ASSERT_TRUE(Desktop::waitUntil([&] { return seen.size() >= 2; }));
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    // Made while quitting, the first job's engine reads nothing: the queue was cancelled.
    const QString first = whileReleasing ? QString() : u"error:文字识别已取消"_qs;
    EXPECT_EQ(seen, (std::vector<QString>{first, u"error:文字识别已取消"_qs}));
    // The second job completes as cancelled without an engine being made for it, in either phase.
    EXPECT_EQ(script->made(), 1);
    EXPECT_EQ(script->released(), 1);
}

// Bool() yields false and true, so the body runs once per gate; the lambda names the two runs in
// place of the default index.
INSTANTIATE_TEST_SUITE_P(Phases, RecognitionQueueQuitTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WhileReleasing" : "WhileMaking"; });
