/*
 * Checks that large clips, whose files are written by a worker, are stored in order whatever
 * happens to that worker. Two tests refuse every thread and expect the clips to be stored within
 * the insert call, one of them looking at the log line. The last holds the worker back with a
 * promise and closes the store while clips are still queued. Reopening the same folder then shows
 * what really reached the disk.
 */
#include "Storage/InsertQueue.h"

#include "Storage/ClipStore.h"
#include "support/Desktop.h"
#include "support/TestEnvironment.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>

#include <system_error>

#include <gtest/gtest.h>

namespace {

// Preview, hash and thumbnail all derive from the bytes, so a clip filled with 'a' gets a preview
// ending in a and a thumbnail of "thumb-" plus sixteen a's. Clips with different fills can be told
// apart after a reload.
CapturedClip imageClip(const QByteArray& png) {
    CapturedClip clip;
    clip.kind = ClipKind::image;
    clip.preview = QStringLiteral("图片 %1").arg(QString::fromLatin1(png.left(1)));
    clip.entries = {{QStringLiteral("public.png"), png}};
    clip.contentHash = QString::fromLatin1(
        QCryptographicHash::hash(QByteArray("public.png") + png, QCryptographicHash::Sha256).toHex());
    clip.byteSize = png.size();
    clip.thumbnailPNG = QByteArray("thumb-") + png.left(16);
    return clip;
}

// Large enough for the worker.
CapturedClip largeClip(char fill) {
    return imageClip(QByteArray(InsertQueue::backgroundWriteBytes, fill));
}

// A system out of threads, as std::async reports it.
struct NoThreads {
    int calls = 0;
    StartThread start() {
        // The returned function keeps a pointer to this object, so the object must outlive the
        // store that holds the function.
        return [this](std::function<void()>) -> std::future<void> {
            ++calls;
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        };
    }
};

// Gathers results in the order the callbacks run. The callbacks point back here, so this must
// still exist whenever one is called.
struct Results {
    QList<StoreResult<ClipItem>> all;
    ClipStore::Inserted collect() {
        return [this](const StoreResult<ClipItem>& result) { all.append(result); };
    }
};

// Sorted, so that comparisons do not depend on the order in which the store returns items.
QStringList storedPreviews(ClipStore& store) {
    QStringList out;
    const auto items = store.fetch({QString(), ClipFilter::all, 100});
    EXPECT_TRUE(items.hasValue());
    if (items)
        for (const ClipItem& item : *items)
            out << item.preview;
    out.sort();
    return out;
}

} // namespace

TEST(InsertQueue, WithoutAThreadLargeClipsAreStoredAtOnceAndLaterClipsFollow) {
    const QString root = TestEnvironment::makeFolder(QStringLiteral("queue-no-threads"));
    NoThreads threads;
    auto opened = ClipStore::open(root, threads.start());
    ASSERT_TRUE(opened) << opened.error().description().toStdString();
    // Moved out of the result so that the test can close the store itself with reset.
    auto store = std::move(*opened);
    Results results;
    const CapturedClip first = largeClip('a');
    const CapturedClip second = largeClip('b');
    store->insertInOrder(first, QStringLiteral("app"), results.collect());
    store->insertInOrder(second, QStringLiteral("app"), results.collect());
    // Nothing waits for a worker that never started: both are stored, in order, before return.
    ASSERT_EQ(results.all.size(), 2);
    // Each large clip asks for a thread again; one refusal does not stop later attempts.
    EXPECT_EQ(threads.calls, 2);
    ASSERT_TRUE(results.all[0].hasValue()) << results.all[0].error().description().toStdString();
    ASSERT_TRUE(results.all[1].hasValue());
    EXPECT_EQ(results.all[0]->preview, first.preview);
    // Reads the payload back from its file, which must already be complete when the callback has
    // delivered its path.
    EXPECT_EQ(BlobStore::loadPayload(results.all[0]->payloadPath), first.entries);
    EXPECT_EQ(BlobStore::loadPayload(results.all[1]->payloadPath), second.entries);
    ASSERT_TRUE(results.all[1]->thumbPath);
    QFile thumbnail(*results.all[1]->thumbPath);
    ASSERT_TRUE(thumbnail.open(QIODevice::ReadOnly));
    EXPECT_EQ(thumbnail.readAll(), *second.thumbnailPNG);
    store->insertInOrder(largeClip('c'), QStringLiteral("app"), results.collect());
    EXPECT_EQ(results.all.size(), 3);
    // Closing has nothing in flight to wait for.
    store.reset();
    auto reopened = ClipStore::open(root);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(storedPreviews(**reopened), (QStringList{"图片 a", "图片 b", "图片 c"}));
}

TEST(InsertQueue, WithoutAThreadTheFailureIsLogged) {
    const QString root = TestEnvironment::makeFolder(QStringLiteral("queue-no-threads-log"));
    NoThreads threads;
    auto opened = ClipStore::open(root, threads.start());
    ASSERT_TRUE(opened);
    // Starts after the store is open, so the single expected line comes from the insert.
    LogCapture log;
    Results results;
    (*opened)->insertInOrder(largeClip('d'), std::nullopt, results.collect());
    ASSERT_EQ(results.all.size(), 1);
    EXPECT_TRUE(results.all[0].hasValue());
    ASSERT_EQ(log.lines().size(), 1);
    // Only the start is compared, since the text after the bracket may differ between systems.
    EXPECT_TRUE(log.lines().first().startsWith(QStringLiteral("[Larkspan] 无法启动写入线程（")))
        << log.lines().first().toStdString();
}

// The worker's file writes run when the test lets them, on a thread of their own.
TEST(InsertQueue, ClipBeingWrittenWhenTheStoreGoesIsStoredAfterItsWriteEnds) {
    const QString root = TestEnvironment::makeFolder(QStringLiteral("queue-held"));
    std::promise<void> release;
    // A shared future can be copied into every piece of work, and one release wakes all of them.
    std::shared_future<void> released = release.get_future().share();
    int started = 0;
    StartThread held = [&started, released](std::function<void()> work) {
        ++started;
        // The async policy forces a real thread. With deferred work the wait would run on
        // whichever thread asks for the result.
        return std::async(std::launch::async, [released, work = std::move(work)] {
            released.wait();
            work();
        });
    };
    auto opened = ClipStore::open(root, held);
    ASSERT_TRUE(opened);
    auto store = std::move(*opened);
    // Gone before the store, so that a failed check never leaves its writes held.
    struct ReleaseAtEnd {
        std::promise<void>& release;
        // Setting a promise twice throws, so this records that the release has already happened.
        bool done = false;
        void now() {
            done = true;
            release.set_value();
        }
        // Covers an early return from a failed assertion: the worker is let go first, and the
        // store destroyed afterwards does not wait on a held write.
        ~ReleaseAtEnd() {
            if (!done)
                release.set_value();
        }
    } releaseAtEnd{release};
    Results results;
    store->insertInOrder(largeClip('e'), std::nullopt, results.collect());
    store->insertInOrder(largeClip('f'), std::nullopt, results.collect());
    // The second clip queues behind the first instead of starting another worker.
    EXPECT_EQ(started, 1);
    EXPECT_TRUE(results.all.isEmpty());
    // Must come before reset, because closing waits for the write and would otherwise never
    // return.
    releaseAtEnd.now();
    store.reset();
    // Closing stores the clips without calling back, so no result has arrived even though both are
    // on disk.
    EXPECT_TRUE(results.all.isEmpty());
    auto reopened = ClipStore::open(root);
    ASSERT_TRUE(reopened);
    // The second clip had not even been handed to a worker before the release, yet closing stored
    // it too.
    EXPECT_EQ(storedPreviews(**reopened), (QStringList{"图片 e", "图片 f"}));
}
