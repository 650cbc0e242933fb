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

#include <memory>
#include <optional>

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

    // Stores a clip, or refreshes a duplicate taken in the last 5 s from the same source.
    StoreResult<ClipItem> insert(const CapturedClip& clip, const std::optional<QString>& sourceApp);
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

    Database& database() const { return *m_database; }
    const BlobStore& blobs() const { return m_blobs; }
    // The store's folder.
    const QString& root() const { return m_blobs.root(); }

private:
    ClipStore(BlobStore blobs, std::unique_ptr<Database> database);

    StoreResult<void> migrate();
    StoreResult<bool> hasColumn(const QString& name);
    StoreResult<void> rebuildSearchIndex();
    StoreResult<void> repointLegacyPaths();
    StoreResult<std::optional<ClipItem>> recentDuplicate(const QString& hash, double within);
    StoreResult<std::optional<ClipItem>> item(const QString& id) const;
    StoreResult<void> deleteRow(const QString& id, const std::optional<QString>& payload,
                                const std::optional<QString>& thumb);
    void removeUnreferenced(const std::optional<QString>& path);
    StoreResult<void> deleteRowStatements(const QString& id);
    StoreResult<void> checkSearchKeys();
    StoreResult<void> addKeyedSearchRow(const QString& id, const QString& preview);
    StoreResult<QList<ClipItem>> collect(Statement& statement) const;
    static ClipItem makeItem(const Statement& statement);

    BlobStore m_blobs;
    std::unique_ptr<Database> m_database;
    // Every search row has its item's rowid: searches may use the bare match set.
    bool m_searchKeyed = false;
};
