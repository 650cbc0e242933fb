#pragma once

#include "Storage/BlobStore.h"
#include "Storage/CapturedClip.h"
#include "Storage/ClipItem.h"
#include "Storage/StartThread.h"
#include "Storage/StoreError.h"

#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>

// Stores clips one after another in the order given. A large clip's files are encoded and
// written on a worker thread of their own, so a big copy does not stall the store's thread;
// the duplicate probe and the row stay on the store's thread, in order. Called on the store's
// thread (the main thread), where every callback runs too; the worker touches nothing but the
// blobs folder.
class InsertQueue {
public:
    using Inserted = std::function<void(const StoreResult<ClipItem>&)>;

    // Payloads from this size on have their files written on the worker.
    static constexpr qint64 backgroundWriteBytes = 256 * 1024;

    // What the store does for the queue.
    struct Store {
        // The clip is stored at once without writing on the worker: it is a duplicate that is
        // only refreshed, or nothing may be written.
        std::function<bool(const CapturedClip& clip, const std::optional<QString>& sourceApp)> storesAtOnce;
        // Stores the clip: its files already written (written), or writing them itself.
        std::function<StoreResult<ClipItem>(const CapturedClip& clip, const std::optional<QString>& sourceApp,
                                            const std::optional<BlobStore::Files>& written)>
            insert;
        // The worker is about to write the files of a clip with this content hash.
        std::function<void(const QString& hash)> writing;
        // The worker's write failed after writing these files of this content hash.
        std::function<void(const QString& hash, const QStringList& written)> writeFailed;
    };

    InsertQueue(const BlobStore& blobs, Store store, StartThread startThread);
    // What the user copied is kept: the clip being written and those waiting are stored now,
    // without their callbacks; failures go to the log.
    ~InsertQueue();
    InsertQueue(const InsertQueue&) = delete;
    InsertQueue& operator=(const InsertQueue&) = delete;

    // Queues a clip; done runs on this thread, before this returns when nothing had to wait.
    // When no worker thread can be started the clip is stored here and now.
    void add(CapturedClip clip, std::optional<QString> sourceApp, Inserted done);
    // True while the worker may still create this file.
    bool isBeingWritten(const QString& path) const;

private:
    struct Pending {
        CapturedClip clip;
        std::optional<QString> sourceApp;
        Inserted done;
    };
    // The worker's part: what it writes and what came of it, read once it finished.
    struct Job {
        PasteboardEntries entries;
        std::optional<QByteArray> thumbnailPNG;
        std::optional<StoreResult<BlobStore::Files>> files;
        QStringList written; // files in place when the write failed
    };
    struct Writing {
        Pending pending; // its entries and thumbnail went to the job
        std::shared_ptr<Job> job;
        std::future<void> finished;
    };

    // The worker's part.
    static void write(const BlobStore& blobs, const QString& hash, Job& job);
    void startNext();
    void finishWriting();
    // The clip being written, stored; its entries come back from the job when it never ran.
    StoreResult<ClipItem> store(Writing& writing);

    const BlobStore& m_blobs;
    Store m_store;
    StartThread m_startThread;
    std::deque<Pending> m_pending;
    std::optional<Writing> m_writing;
    bool m_starting = false;
    // Tells the worker's completion whether the queue is still there.
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};
