/*
 * Keeps the full-text table clip_fts in step with clip_item and mends it when SQLite reports it
 * damaged. checkKeys() finds out whether search rows share their items' rowids and records that in
 * m_keyed, by which the later inserts, updates, deletes and the search condition choose their SQL.
 * A failed delete clears the flag, and rows are then found by item_id. Once repair() has failed,
 * the methods that follow item changes report success without touching the table, so that items
 * can still be stored. entryOf() has to run before the item's row is deleted, because remove()
 * needs the old rowid.
 */
#include "Storage/SearchIndex.h"

#include "Platform/Log.h"
#include "Storage/Database.h"
#include "Storage/StoreSQL.h"

#include <sqlite3.h>

using StoreSQL::run;
using StoreSQL::scalar;
using StoreSQL::text;

namespace {

// UNINDEXED stores item_id without making it searchable, so a lookup by item_id scans the table
// while one by rowid does not. StoreHealth::searchIndexDamage copies this table's internal tables
// into one declared with the same columns and tokenizer: a change here must be made there too.
const QString kCreateSearchTable = QStringLiteral(
    "CREATE VIRTUAL TABLE clip_fts\nUSING fts5(item_id UNINDEXED, preview, ocr_text, tokenize='trigram');");

} // namespace

StoreResult<void> SearchIndex::rebuild(Database& db) {
    if (auto done = db.execute(QStringLiteral("DROP TABLE IF EXISTS clip_fts;")); !done)
        return done.error();
    if (auto done = db.execute(kCreateSearchTable); !done)
        return done.error();
    // Each search row gets its item's rowid (see checkKeys).
    if (auto done = db.execute(QStringLiteral("INSERT INTO clip_fts(rowid, item_id, preview, ocr_text)\n"
                                              "SELECT rowid, id, preview, ocr_text FROM clip_item;"));
        !done)
        return done.error();
    // Comes last, as the mark that the steps above succeeded. The version is part of the database
    // file, so within repair()'s transaction it commits together with the new table.
    if (auto done = db.execute(QStringLiteral("PRAGMA user_version = 3;")); !done)
        return done.error();
    return {};
}

bool SearchIndex::isDamage(const StoreError& error) const {
    const auto* database = std::get_if<DatabaseError>(&error.error);
    if (!database)
        return false;
    // Tested before the masking below: the extended code 267 also gives 11 (SQLITE_CORRUPT) under
    // 0xff, but it already names a virtual table and needs no check of the items.
    if (database->code == SQLITE_CORRUPT_VTAB)
        return true;
    return (database->code & 0xff) == SQLITE_CORRUPT && itemsSound();
}

bool SearchIndex::itemsSound() const {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(m_database.handle(), "PRAGMA quick_check(clip_item)", -1, &statement, nullptr) !=
        SQLITE_OK) {
        sqlite3_finalize(statement);
        return false;
    }
    // A sound table gives exactly one row, "ok", and then the end. A finding in the first row, a
    // further row or a failing step all count as not sound, so isDamage() does not blame the index
    // when in doubt.
    const bool sound = sqlite3_step(statement) == SQLITE_ROW &&
                       QByteArray(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))) == "ok" &&
                       sqlite3_step(statement) == SQLITE_DONE;
    sqlite3_finalize(statement);
    return sound;
}

bool SearchIndex::repair(const QString& damage) {
    // Once is enough: every search would try again, and say so again.
    if (m_repairFailed || m_database.writesStopped())
        return false;
    // Drop, create, fill and version go into one commit, so other connections never see a missing
    // or half-filled table.
    const auto rebuilt = [this]() -> StoreResult<void> {
        auto transaction = Transaction::begin(m_database, Transaction::Lock::immediate);
        if (!transaction)
            return transaction.error();
        if (auto done = rebuild(m_database); !done)
            return done.error();
        if (auto committed = transaction->commit(); !committed)
            return committed.error();
        return {};
    }();
    if (!rebuilt) {
        // From here on add(), remove() and the others return early with success; otherwise each of
        // them would fail on the damaged table and take the caller's item change with it.
        m_repairFailed = true;
        Log::line(u"[Larkspan] 搜索索引已损坏（%@），无法就地重建（%@）：新的记录照常保存，搜索逐条比对文字，"
                  u"下次启动时从历史记录重建",
                  {damage, rebuilt.error().description()});
        if (onOutOfService)
            onOutOfService(damage);
        return false;
    }
    (void)checkKeys();
    Log::line(u"[Larkspan] 搜索索引已损坏（%@），已从历史记录重建", {damage});
    return true;
}

StoreResult<void> SearchIndex::checkKeys() {
    // Starts from false so that every early return below leaves the item_id form, which needs no
    // matching rowids. That is why repair() can ignore this method's result.
    m_keyed = false;
    // IS NOT treats NULL as a value: a search row whose rowid has no item gives a NULL c.id and is
    // counted as a mismatch, where <> would pass over it. Items without a search row are not
    // counted.
    auto mismatched =
        scalar(m_database, QStringLiteral("SELECT COUNT(*) FROM clip_fts f LEFT JOIN clip_item c "
                                          "ON c.rowid = f.rowid WHERE c.id IS NOT f.item_id"));
    if (!mismatched)
        return mismatched.error();
    if (*mismatched && **mismatched == 0) {
        m_keyed = true;
        return {};
    }
    // Rows beyond one per living item: search rows for A, A and B give 3 - 2 = 1, and the table
    // stays unkeyed, since two rows cannot share A's rowid.
    auto repeated =
        scalar(m_database, QStringLiteral("SELECT COUNT(*) - COUNT(DISTINCT item_id) FROM clip_fts "
                                          "WHERE item_id IN (SELECT id FROM clip_item)"));
    if (!repeated)
        return repeated.error();
    if (!*repeated || **repeated != 0)
        return {};
    // Rows whose item is gone never match; they are dropped. The rest keep their text.
    auto transaction = Transaction::begin(m_database, Transaction::Lock::immediate);
    if (!transaction)
        return transaction.error();
    // The texts go through a temporary table because a new rowid may still be held by another
    // search row: with rows 1 and 2 belonging to items 2 and 1, moving either in place would
    // collide.
    auto done = m_database.execute(
        QStringLiteral("DROP TABLE IF EXISTS temp.search_copy;"
                       "CREATE TEMP TABLE search_copy AS "
                       "SELECT item_id, preview, ocr_text FROM clip_fts;"
                       "DELETE FROM clip_fts;"
                       "INSERT INTO clip_fts(rowid, item_id, preview, ocr_text) "
                       "SELECT c.rowid, s.item_id, s.preview, s.ocr_text FROM temp.search_copy s "
                       "JOIN clip_item c ON c.id = s.item_id;"
                       "DROP TABLE temp.search_copy;"));
    if (done)
        done = transaction->commit();
    if (!done)
        return done.error();
    // Set only after the commit, as the old rowids stand until then.
    m_keyed = true;
    return {};
}

StoreResult<void> SearchIndex::add(const QString& id, const QString& preview) {
    // Out of service: the next launch makes it anew from the rows.
    if (m_repairFailed)
        return {};
    if (!m_keyed)
        return run(m_database,
                   QStringLiteral("INSERT INTO clip_fts(item_id, preview, ocr_text) VALUES (?, ?, '')"),
                   {text(id), text(preview)});
    auto rowid = scalar(m_database, QStringLiteral("SELECT rowid FROM clip_item WHERE id = ?"), {text(id)});
    if (!rowid)
        return rowid.error();
    // Without an item row there is no rowid to key by, so nothing is added and the call still
    // succeeds.
    if (!*rowid)
        return {};
    // A search row left behind by a failed delete may hold the rowid SQLite just reused.
    if (auto done = run(m_database, QStringLiteral("DELETE FROM clip_fts WHERE rowid = ?"), {**rowid});
        !done) {
        m_keyed = false;
        return done;
    }
    return run(m_database,
               QStringLiteral("INSERT INTO clip_fts(rowid, item_id, preview, ocr_text) VALUES (?, ?, ?, '')"),
               {**rowid, text(id), text(preview)});
}

StoreResult<void> SearchIndex::setOCRText(const QString& textValue, const QString& id) {
    if (m_repairFailed)
        return {};
    // The item_id test keeps the text out of a stale search row that sits under this item's rowid.
    // When no row matches, nothing is changed and no error is given.
    if (m_keyed)
        return run(m_database,
                   QStringLiteral("UPDATE clip_fts SET ocr_text = ? WHERE rowid = "
                                  "(SELECT rowid FROM clip_item WHERE id = ?) AND item_id = ?"),
                   {text(textValue), text(id), text(id)});
    return run(m_database, QStringLiteral("UPDATE clip_fts SET ocr_text = ? WHERE item_id = ?"),
               {text(textValue), text(id)});
}

StoreResult<SearchIndex::Entry> SearchIndex::entryOf(const QString& id) const {
    Entry entry{id, std::nullopt};
    if (m_keyed) {
        auto found =
            scalar(m_database, QStringLiteral("SELECT rowid FROM clip_item WHERE id = ?"), {text(id)});
        if (!found)
            return found.error();
        entry.rowid = *found;
    }
    return entry;
}

StoreResult<void> SearchIndex::remove(const Entry& entry) {
    if (m_repairFailed)
        return {};
    // Keyed but without a rowid means that entryOf() found no item row, so there is nothing to
    // delete.
    StoreResult<void> done =
        !m_keyed
            ? run(m_database, QStringLiteral("DELETE FROM clip_fts WHERE item_id = ?"), {text(entry.itemID)})
        : entry.rowid
            ? run(m_database, QStringLiteral("DELETE FROM clip_fts WHERE rowid = ?"), {*entry.rowid})
            : StoreResult<void>();
    if (!done)
        m_keyed = false; // a search row may be left under a rowid that gets reused
    return done;
}

// itemRowids is pasted into the statement as SQL, not bound as a value. The unkeyed form reads the
// ids from clip_item, so it finds nothing once the items are gone.
StoreResult<void> SearchIndex::removeItems(const QString& itemRowids) {
    if (m_repairFailed)
        return {};
    // A search row left under a rowid that gets reused would match the wrong item: a failed
    // delete switches searches to the item ids.
    auto done = m_keyed
                    ? run(m_database, QStringLiteral("DELETE FROM clip_fts WHERE rowid IN (") + itemRowids +
                                          QLatin1Char(')'))
                    : run(m_database, QStringLiteral("DELETE FROM clip_fts WHERE item_id IN (SELECT id FROM "
                                                     "clip_item WHERE rowid IN (") +
                                          itemRowids + QStringLiteral("))"));
    if (!done)
        m_keyed = false;
    return done;
}

StoreResult<void> SearchIndex::recreateEmpty() {
    if (m_repairFailed)
        return {};
    // Deleting a whole history's search rows one by one costs far more than making the table anew.
    if (auto done = m_database.execute(QStringLiteral("DROP TABLE IF EXISTS clip_fts;")); !done)
        return done.error();
    if (auto done = m_database.execute(kCreateSearchTable); !done)
        return done.error();
    // m_keyed is left alone here: the caller's transaction may still roll back and bring the old
    // rows back.
    return {};
}

QString SearchIndex::matchCondition() const {
    // "+rowid" keeps the planner on the list order index: it walks newest first and stops at
    // the limit, testing each row against the match set.
    return m_keyed ? QStringLiteral(" AND +rowid IN (SELECT rowid FROM clip_fts WHERE clip_fts MATCH ?)")
                   : QStringLiteral(" AND id IN (SELECT item_id FROM clip_fts WHERE clip_fts MATCH ?)");
}
