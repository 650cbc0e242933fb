#pragma once

#include "Storage/ClipItem.h"
#include "Storage/ClipQuery.h"
#include "Storage/StoreError.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

class BlobStore;
class Database;
class SearchIndex;
class Statement;

// The rows of clip_item read as ClipItems, and the statements on single rows; each row goes
// with its search row. Runs on the store's thread, on the store's connection.
class ClipRows {
public:
    ClipRows(Database& database, const BlobStore& blobs, SearchIndex& index)
        : m_database(database), m_blobs(blobs), m_index(index) {}

    // Filtered, searched, ordered (pinned first, newest first) and limited rows. A search index
    // found damaged is rebuilt first.
    StoreResult<QList<ClipItem>> fetch(const ClipQuery& query) const;
    StoreResult<std::optional<ClipItem>> item(const QString& id) const;
    // The newest row with this content hash taken in the last within seconds.
    StoreResult<std::optional<ClipItem>> recentDuplicate(const QString& hash, double within) const;
    // Whether a row has this content hash; absent when it cannot be told.
    std::optional<bool> hasContent(const QString& hash) const;
    // The local paths of the payload files and thumbnails that the rows the condition (" WHERE
    // …", or "" for every row) selects name.
    StoreResult<QStringList> filesNamed(const QString& condition) const;
    // 0 when they cannot be read.
    qint64 count() const;
    qint64 unpinnedCount() const;
    qint64 summedBytes() const;

    // The new item's row and its search row in one commit. A failing search insert still keeps
    // the row: only searches miss it until the index is made anew, at once when it is damaged.
    StoreResult<void> add(const ClipItem& item);
    StoreResult<void> setCreated(const QString& id, double seconds);
    StoreResult<void> setPinned(bool pinned, const QString& id);
    // Recognised text in the row and its search row.
    StoreResult<void> setOCRText(const QString& text, const QString& id);
    // The row and then its search row; a failing row delete leaves both.
    StoreResult<void> remove(const QString& id);

    StoreResult<QList<ClipItem>> collect(Statement& statement) const;
    // The row's files as they lie in this store (BlobStore::localPath).
    ClipItem makeItem(const Statement& statement) const;

private:
    StoreResult<QList<ClipItem>> fetchOnce(const ClipQuery& query) const;
    StoreResult<void> addOnce(const ClipItem& item);

    Database& m_database;
    const BlobStore& m_blobs;
    SearchIndex& m_index;
};
