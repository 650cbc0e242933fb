#pragma once

#include "Storage/BlobStore.h"
#include "Storage/CapturedClip.h"
#include "Storage/ClipItem.h"
#include "Storage/ClipQuery.h"
#include "Storage/Database.h"
#include "Storage/FileReaper.h"
#include "Storage/InsertQueue.h"
#include "Storage/Retention.h"
#include "Storage/StartThread.h"
#include "Storage/StoreError.h"
#include "Storage/StoreRecovery.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class ClipRows;
class QObject;
class SearchIndex;
class SearchIndexCheck;

// The persistent clipboard history: "clip.db" (clip_item, clip_fts) and the blob folder in
// the store root. Opened once at launch and shared by reference. Every operation is called on
// the main thread; the store's own workers (the insert queue's file writes, the file reaper,
// the search index check) report back there.
// Every operation that can fail returns the database or file-system error as a value;
// StoreError::description() is the text to log or show.
class ClipStore {
public:
    struct Usage {
        qint64 items = 0;
        qint64 bytes = 0;
    };

    // How opening runs its long part: the check of the files, and the recovery of a damaged
    // history, which can take many seconds.
    struct Opening {
        // Runs work and returns once it is done; here and now when absent. The work touches no
        // Qt object and may run on any thread.
        std::function<void(const std::function<void()>& work)> run;
        // Told, on the thread running the work, that a damaged history is being recovered.
        std::function<void()> recovering;
    };
    // Opens or creates the store in root, or in AppPaths::applicationSupport() when absent
    // (then also repoints paths left in the legacy folder). startThread starts the store's
    // workers; a new thread each time unless given.
    static StoreResult<std::unique_ptr<ClipStore>> open(const std::optional<QString>& root = std::nullopt,
                                                        StartThread startThread = {},
                                                        const Opening& opening = {});
    ~ClipStore();

    using Inserted = InsertQueue::Inserted;

    // Payloads from this size on have their files written off the main thread.
    static constexpr qint64 backgroundWriteBytes = InsertQueue::backgroundWriteBytes;
    // A deletion that leaves this many files or more removes them off the main thread.
    static constexpr qsizetype backgroundRemovalFiles = FileReaper::backgroundFiles;

    // Stores a clip, or refreshes a duplicate taken in the last 5 s from the same source. A
    // failure takes back the files it wrote, unless another row has the same content.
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
    using RetentionDone = Retention::Done;
    // enforceRetention() in steps of at most retentionStepRows rows, the first at once and each
    // further one in a later turn of the event loop, so a pass that deletes thousands of rows
    // never holds the main thread long. A call while a pass runs gives it the newer limits.
    // done runs on the main thread once the rows and their files are gone.
    void enforceRetentionInSteps(qint64 maxItems, qint64 maxDays, qint64 maxBytes, RetentionDone done = {});
    static constexpr qint64 retentionStepRows = Retention::stepRows;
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
    // What the user should hear of the disk at opening: the store was checked without its
    // private copy for want of room. Empty when nothing.
    const QString& diskNotice() const { return m_diskNotice; }
    // Told on the main thread of what the user must hear while Larkspan runs, with a title and
    // the text to show: writes stopped for the rest of the run (clips copied afterwards are not
    // stored until the next launch), or a damaged search index that could not be rebuilt in
    // place (clips are stored, searches are slower until the next launch).
    std::function<void(const QString& title, const QString& text)> onTrouble;

    Database& database() const { return *m_database; }
    const BlobStore& blobs() const { return m_blobs; }
    // The store's folder.
    const QString& root() const { return m_blobs.root(); }

private:
    ClipStore(BlobStore blobs, std::unique_ptr<Database> database, StartThread startThread);

    StoreResult<ClipItem> insert(const CapturedClip& clip, const std::optional<QString>& sourceApp,
                                 const std::optional<BlobStore::Files>& written);
    // The files a failed insert wrote, removed unless a row has their content (rows with equal
    // content share them) or it cannot be told. ownWrite: the insert queue wrote them for this
    // clip; otherwise a file the queue may still be writing is kept.
    void discardWritten(const QString& hash, const QStringList& paths, bool ownWrite);
    // Deletes one row and its search row, then the files no remaining row names.
    StoreResult<void> deleteRow(const QString& id, const std::optional<QString>& payload,
                                const std::optional<QString>& thumb);
    void removeUnreferenced(const std::optional<QString>& path);
    bool isBeingWritten(const QString& path) const;

    BlobStore m_blobs;
    std::unique_ptr<Database> m_database;
    std::optional<StoreRecovery::Outcome> m_recovery;
    QString m_diskNotice;
    // Main-thread context of what the workers report back.
    std::unique_ptr<QObject> m_mainThread;
    std::unique_ptr<SearchIndex> m_index;
    std::unique_ptr<ClipRows> m_rows;
    std::unique_ptr<FileReaper> m_reaper;
    std::unique_ptr<Retention> m_retention;
    std::unique_ptr<InsertQueue> m_inserts;
    std::unique_ptr<SearchIndexCheck> m_searchCheck;
};
