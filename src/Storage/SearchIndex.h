#pragma once

#include "Storage/StoreError.h"

#include <QString>

#include <functional>
#include <optional>

class Database;

// The search table clip_fts beside clip_item, and the one place that knows how its rows are
// found. Each search row normally carries the rowid of its item's row ("keyed"): a search of
// 3 or more characters then takes the match set as bare rowids and walks the list order index,
// stopping at the limit, instead of reading item_id for every match of a common term. Where
// that cannot be established (one item with several search rows), every statement takes the
// item_id form; both give the same rows. Runs on the store's thread, on the store's connection.
class SearchIndex {
public:
    explicit SearchIndex(Database& database) : m_database(database) {}

    // Drops the table and makes it anew from clip_item, keyed, then sets user_version 3. A
    // failing step leaves the version below 3, so the next opening tries again.
    static StoreResult<void> rebuild(Database& database);

    // The failure is the search table's damage, which repair() mends without touching
    // clip_item: SQLite's "malformed" of a virtual table, or a damaged page while the item
    // table and its indexes still pass their page check.
    bool isDamage(const StoreError& error) const;
    // The item table, its indexes and the schema pass SQLite's page check: damage found on
    // this connection lies elsewhere. Reads through the handle alone, so it can be asked
    // while a failure is being noted.
    bool itemsSound() const;

    // Finds out whether the table is keyed, re-keying it when every item has at most one row.
    StoreResult<void> checkKeys();
    // rebuild() in a commit of its own after the table was found damaged; logs the outcome.
    // True when rebuilt. After a failed one, or once writes stopped, it tries no more: the
    // index is then left alone (out of service) until the next launch's check rebuilds it,
    // rows are stored without it and searches compare each row's text instead.
    bool repair(const QString& damage);
    bool outOfService() const { return m_repairFailed; }
    // Told once when the index goes out of service: why.
    std::function<void(const QString& damage)> onOutOfService;

    // The new item's search row; inside the caller's transaction, after the item's row.
    StoreResult<void> add(const QString& id, const QString& preview);
    // Stores recognised text in the item's search row.
    StoreResult<void> setOCRText(const QString& text, const QString& id);

    // Where an item's search row lies: read before the item's row goes.
    struct Entry {
        QString itemID;
        std::optional<qint64> rowid;
    };
    StoreResult<Entry> entryOf(const QString& id) const;
    // Deletes the search row once the item's row went.
    StoreResult<void> remove(const Entry& entry);
    // Deletes the search rows of the items whose rowids itemRowids (a SELECT) gives, before
    // those items go.
    StoreResult<void> removeItems(const QString& itemRowids);
    // Makes the table anew and empty inside the caller's transaction; emptied() once it commits.
    StoreResult<void> recreateEmpty();
    void emptied() { m_keyed = true; }

    // The condition (" AND …") that keeps the clip_item rows matching the FTS5 query bound to
    // its one placeholder.
    QString matchCondition() const;
    bool keyed() const { return m_keyed; }

private:
    Database& m_database;
    bool m_keyed = false;
    bool m_repairFailed = false;
};
