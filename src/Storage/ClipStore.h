#pragma once

#include "Storage/BlobStore.h"
#include "Storage/CapturedClip.h"
#include "Storage/ClipItem.h"
#include "Storage/ClipQuery.h"
#include "Storage/Database.h"
#include "Storage/StoreError.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>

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
    // Deletes unpinned rows by age, then count, then total size; gives the rows deleted.
    StoreResult<qint64> enforceRetention(qint64 maxItems, qint64 maxDays, qint64 maxBytes);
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
    // A write failed because the database is damaged or the disk failed: nothing more is
    // written until the next launch.
    bool writesStopped() const { return m_database->writesStopped(); }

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
    // The unpinned rows that retention deletes by age, by count and by total size.
    StoreResult<QList<ClipItem>> rowsOlderThan(double cutoff) const;
    StoreResult<QList<ClipItem>> rowsBeyondCount(qint64 maxItems) const;
    StoreResult<QList<ClipItem>> oldestRowsOver(qint64 maxBytes) const;
    // Deletes the rows in one commit, then their files; adds the rows gone to deletedRows.
    StoreResult<void> deleteRows(const QList<ClipItem>& rows, qint64& deletedRows);
    StoreResult<void> checkSearchKeys();
    StoreResult<void> addKeyedSearchRow(const QString& id, const QString& preview);
    StoreResult<QList<ClipItem>> collect(Statement& statement) const;
    // The row's files as they lie in this store (BlobStore::localPath).
    ClipItem makeItem(const Statement& statement) const;

    BlobStore m_blobs;
    std::unique_ptr<Database> m_database;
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
};
