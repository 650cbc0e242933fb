#pragma once

#include "Storage/BlobStore.h"
#include "Storage/CapturedClip.h"
#include "Storage/ClipItem.h"
#include "Storage/ClipQuery.h"
#include "Storage/Database.h"
#include "Storage/StoreError.h"
#include "Storage/StoreRecovery.h"

#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <future>
#include <memory>
#include <optional>
#include <vector>

class QObject;
class QThread;

// The persistent clipboard history: "clip.db" (clip_item, clip_fts) and the blob folder in
// the store root. Opened once at launch and shared by reference; main thread only.
// Every operation that can fail returns the database or file-system error as a value;
// StoreError::description() is the text to log or show.
class ClipStore {
public:
    struct Usage {
        qint64 items = 0;
        qint64 bytes = 0;
    };

    // Opens or creates the store in root, or in AppPaths::applicationSupport() when absent
    // (then also repoints paths left in the legacy folder).
    static StoreResult<std::unique_ptr<ClipStore>> open(const std::optional<QString>& root = std::nullopt);
    ~ClipStore();

    using Inserted = std::function<void(const StoreResult<ClipItem>&)>;

    // Payloads from this size on have their files written off the main thread.
    static constexpr qint64 backgroundWriteBytes = 256 * 1024;
    // A deletion that leaves this many files or more removes them off the main thread.
    static constexpr qsizetype backgroundRemovalFiles = 32;

    // Stores a clip, or refreshes a duplicate taken in the last 5 s from the same source.
    StoreResult<ClipItem> insert(const CapturedClip& clip, const std::optional<QString>& sourceApp);
    // insert() for a stream of clips, stored one after another in the order given. A large
    // clip's files are encoded and written on a worker thread, so a big copy does not stall the
    // main thread; the duplicate probe and the row stay here, in insert()'s order. done runs on
    // the main thread, before this returns when nothing had to wait. Clips still pending when
    // the store goes are stored then, without done.
    void insertInOrder(CapturedClip clip, std::optional<QString> sourceApp, Inserted done);
    // Filtered, searched, ordered (pinned first, newest first) and limited rows.
    StoreResult<QList<ClipItem>> fetch(const ClipQuery& query) const;
    // Row count and bytes in use; never fails.
    Usage usage() const;
    // Unpinned rows; 0 when it cannot be read.
    qint64 unpinnedCount() const;
    // Deletes unpinned rows by age, then count, then total size, in one commit; gives the rows
    // deleted. Their files go afterwards: at once when they are few, else on a worker thread.
    // filesRemoved, when given, runs on the main thread once they are gone.
    StoreResult<qint64> enforceRetention(qint64 maxItems, qint64 maxDays, qint64 maxBytes,
                                         std::function<void()> filesRemoved = {});
    // deleted: the rows the whole pass deleted, or the failure that ended it; joined: this call
    // found the pass running and only gave it newer limits.
    using RetentionDone = std::function<void(const StoreResult<qint64>& deleted, bool joined)>;
    // enforceRetention() in steps of at most retentionStepRows rows, the first at once and each
    // further one in a later turn of the event loop, so a pass that deletes thousands of rows
    // never holds the main thread long. A call while a pass runs gives it the newer limits.
    // done runs on the main thread once the rows and their files are gone.
    void enforceRetentionInSteps(qint64 maxItems, qint64 maxDays, qint64 maxBytes, RetentionDone done = {});
    static constexpr qint64 retentionStepRows = 200;
    // Stores recognised text (trimmed; empty changes nothing) in the row and the search table.
    StoreResult<void> updateOCRText(const QString& text, const QString& itemID);
    StoreResult<void> setPinned(bool pinned, const QString& id);
    // Sets created_at, so the row sorts to the top.
    StoreResult<void> markUsed(const QString& id, const QDateTime& at);
    // Deletes one row, its search entry and the files no other row names.
    StoreResult<void> remove(const QString& id);
    // Deletes every row (pinned ones too), every search entry and the rows' files.
    StoreResult<void> removeAll();

    // Reads the search index on a worker thread, with a connection of its own, and rebuilds
    // it from clip_item on the main thread when it is damaged (nothing is lost). done, when
    // given, runs on the main thread afterwards. Once per store.
    void checkSearchIndexInBackground(std::function<void(bool rebuilt)> done = {});
    // Lets go of the connection's page cache (up to 2 MB), for when the store falls idle; the
    // pages are read again from the file when needed.
    void releaseMemory();
    // An object that goes with the store: the receiver of work that reaches back into it.
    QObject* lifetime() const { return m_mainThread.get(); }
    // A write failed because the database is damaged or the disk failed: nothing more is
    // written until the next launch.
    bool writesStopped() const { return m_database->writesStopped(); }

    // What opening did to a store that failed its check; none for a sound one.
    const std::optional<StoreRecovery::Outcome>& recovery() const { return m_recovery; }

    Database& database() const { return *m_database; }
    const BlobStore& blobs() const { return m_blobs; }
    // The store's folder.
    const QString& root() const { return m_blobs.root(); }

private:
    struct Pending {
        CapturedClip clip;
        std::optional<QString> sourceApp;
        Inserted done;
    };
    struct Writing {
        Pending pending; // its entries and thumbnail went to the writer
        std::future<StoreResult<BlobStore::Files>> files;
    };

    ClipStore(BlobStore blobs, std::unique_ptr<Database> database);

    StoreResult<ClipItem> insert(const CapturedClip& clip, const std::optional<QString>& sourceApp,
                                 const std::optional<BlobStore::Files>& written);
    void startNextInsert();
    void finishWriting();
    // True while the writer may still create this file.
    bool isBeingWritten(const QString& path) const;

    StoreResult<void> migrate();
    StoreResult<bool> hasColumn(const QString& name);
    StoreResult<void> rebuildSearchIndex();
    bool repairSearchIndex(const QString& damage);
    StoreResult<void> repointLegacyPaths();
    StoreResult<std::optional<ClipItem>> recentDuplicate(const QString& hash, double within);
    StoreResult<std::optional<ClipItem>> item(const QString& id) const;
    StoreResult<void> deleteRow(const QString& id, const std::optional<QString>& payload,
                                const std::optional<QString>& thumb);
    void removeUnreferenced(const std::optional<QString>& path);
    StoreResult<void> deleteRowStatements(const QString& id);
    // The content hash a payload or thumbnail file name carries.
    static std::optional<QString> hashNamed(const QString& path);
    // Removes files of deleted rows inside the blobs folder (see enforceRetention); then, when
    // asked, checkpoints the write-ahead log on the same worker.
    void removeFiles(QStringList paths, std::function<void()> done, bool checkpoint = false);
    // A clip with this hash is being stored: pending removals leave its files alone.
    void spareFiles(const QString& hash);
    struct RetentionLimits {
        qint64 maxItems;
        qint64 maxDays;
        qint64 maxBytes;
    };
    struct SteppedRetention {
        RetentionLimits limits;
        qint64 deleted = 0;
        std::vector<std::pair<RetentionDone, bool>> done; // with joined
        bool checkpointDeferred = false;
        int steps = 0; // before the current one
    };
    void runRetentionStep();
    // Deletes what the limits doom, at most mostRows of the oldest (more tells whether others
    // remain), in one commit; leaves the files no remaining row names in unreferenced.
    StoreResult<qint64> retentionPass(const RetentionLimits& limits, std::optional<qint64> mostRows,
                                      bool& more, QStringList& unreferenced);
    // Fills temp.retention_doomed with the rows retention deletes by age, count and total size.
    StoreResult<void> markForRetention(double cutoff, qint64 maxItems, qint64 maxBytes);
    // Deletes the marked rows and their search entries; adds the files no remaining row names
    // to unreferenced; gives the rows deleted. Inside the caller's transaction.
    StoreResult<qint64> deleteMarked(QStringList& unreferenced);
    // The local paths of the payload files and thumbnails that the rows the condition selects
    // name ("" for every row).
    StoreResult<QStringList> filesNamed(const QString& condition);
    StoreResult<void> checkSearchKeys();
    StoreResult<void> addKeyedSearchRow(const QString& id, const QString& preview);
    StoreResult<QList<ClipItem>> collect(Statement& statement) const;
    // The row's files as they lie in this store (BlobStore::localPath).
    ClipItem makeItem(const Statement& statement) const;

    BlobStore m_blobs;
    std::unique_ptr<Database> m_database;
    std::optional<StoreRecovery::Outcome> m_recovery;
    // Every search row has its item's rowid: searches may use the bare match set.
    bool m_searchKeyed = false;
    std::deque<Pending> m_pending;
    std::optional<Writing> m_writing;
    bool m_startingInserts = false;
    // Tells the writer's completion whether the store is still there.
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
    // Main-thread context of the search index check's result.
    std::unique_ptr<QObject> m_mainThread;
    std::unique_ptr<QThread> m_searchCheck;
    // Hashes whose files a removal on the worker is still to delete, one set per pass.
    struct DoomedFiles {
        std::mutex mutex;
        std::list<QSet<QString>> passes;
    };
    std::shared_ptr<DoomedFiles> m_doomed = std::make_shared<DoomedFiles>();
    std::optional<SteppedRetention> m_stepped;
    // The latest removal on the worker; each waits for the one before.
    std::shared_future<void> m_removing;
};
