#include "Storage/RowSalvage.h"

#include "Platform/PasteboardTypes.h"
#include "Storage/BlobStore.h"
#include "Storage/ClipItem.h"
#include "Storage/ClipSchema.h"

#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QUuid>

#include <sqlite3.h>

#include <functional>
#include <limits>
#include <map>
#include <set>

namespace {

// A failure that ends the salvage: it says nothing of the file, so skipping past it would
// count rows as lost that are not. Running out of memory on one row is that row's damage (its
// record can claim any size).
bool halts(const DatabaseError& error) {
    return error.leavesContentsUnknown() && (error.code & 0xff) != SQLITE_NOMEM;
}

// The first failure of a salvage that halts it; every read stops once it is set.
using Halt = std::optional<DatabaseError>;

// Notes a failure: true when it halts the work.
bool noted(const DatabaseError& error, Halt& halt) {
    if (halts(error) && !halt)
        halt = error;
    return halt.has_value();
}

// The first column of the first row: absent for damage, an error when the read halts.
DatabaseResult<std::optional<QString>> firstText(Database& db, const QString& sql) {
    using Found = std::optional<QString>;
    auto statement = db.prepare(sql);
    if (!statement)
        return halts(statement.error()) ? DatabaseResult<Found>(statement.error()) : Found();
    auto row = (*statement)->step();
    if (!row)
        return halts(row.error()) ? DatabaseResult<Found>(row.error()) : Found();
    if (!*row)
        return Found();
    return Found((*statement)->columnText(0).value_or(QString()));
}

// Collects column 0 of every row into rowids; false when a row failed to read. last is the
// last rowid read.
bool collectRowids(Statement& statement, std::set<qint64>& rowids, std::optional<qint64>& last, Halt& halt) {
    for (;;) {
        auto row = statement.step();
        if (!row) {
            noted(row.error(), halt);
            return false;
        }
        if (!*row)
            return true;
        last = statement.columnInt64(0);
        rowids.insert(*last);
    }
}

// The rowids strictly between lo and hi that can be read. A damaged page fails every cursor
// that enters it: the range is read upwards and downwards to the damage, and what lies between
// is halved until only unreadable rows remain.
void readableBetween(Database& db, qint64 lo, qint64 hi, std::set<qint64>& rowids, bool& whole, int depth,
                     int& budget, Halt& halt) {
    if (halt)
        return;
    if (--budget < 0) {
        whole = false;
        return;
    }
    auto up = db.prepare(
        QStringLiteral("SELECT rowid FROM clip_item WHERE rowid > ? AND rowid < ? ORDER BY rowid"));
    auto down = db.prepare(
        QStringLiteral("SELECT rowid FROM clip_item WHERE rowid > ? AND rowid < ? ORDER BY rowid DESC"));
    if (!up || !down) {
        noted(!up ? up.error() : down.error(), halt);
        whole = false;
        return;
    }
    std::optional<qint64> last;
    if (collectRowids((*up)->bind({lo, hi}), rowids, last, halt) || halt)
        return;
    whole = false;
    const qint64 low = last.value_or(lo);
    std::optional<qint64> first;
    if (collectRowids((*down)->bind({low, hi}), rowids, first, halt) || halt)
        return;
    const qint64 high = first.value_or(hi);
    // A few rowids are looked up one by one: a lookup takes a path of its own through the
    // table, where a scan stops at the first damaged page it would step into.
    if (quint64(high) - quint64(low) <= 64) {
        auto one = db.prepare(QStringLiteral("SELECT rowid FROM clip_item WHERE rowid = ?"));
        for (qint64 rowid = low + 1; one && !halt && rowid < high; ++rowid) {
            std::optional<qint64> found;
            (void)collectRowids((*one)->bind({rowid}), rowids, found, halt);
        }
        return;
    }
    if (depth >= 64)
        return;
    const qint64 middle = low / 2 + high / 2;
    readableBetween(db, low, middle + 1, rowids, whole, depth + 1, budget, halt);
    readableBetween(db, middle, high, rowids, whole, depth + 1, budget, halt);
}

// The item table's indexes with the orders that walk each forwards and backwards. They name
// rowids the table's own order may no longer reach, and they hold copies of their columns.
struct ItemIndex {
    const char* name;
    const char* forwards;
    const char* backwards;
};
constexpr ItemIndex kItemIndexes[] = {
    {"sqlite_autoindex_clip_item_1", "id", "id DESC"},
    {"idx_clip_hash", "content_hash", "content_hash DESC"},
    {"idx_clip_created", "created_at DESC", "created_at"},
    {"idx_clip_list", "pinned DESC, created_at DESC, byte_size", "pinned, created_at, byte_size DESC"},
};

// Rowids the item table's indexes still name, read from both ends of each.
void rowidsFromIndexes(Database& db, std::set<qint64>& rowids, Halt& halt) {
    for (const ItemIndex& index : kItemIndexes) {
        for (const char* order : {index.forwards, index.backwards}) {
            auto statement =
                db.prepare(QStringLiteral("SELECT rowid FROM clip_item INDEXED BY %1 ORDER BY %2")
                               .arg(QLatin1String(index.name), QLatin1String(order)));
            if (!statement) {
                noted(statement.error(), halt);
                break;
            }
            std::optional<qint64> last;
            (void)collectRowids(**statement, rowids, last, halt);
        }
    }
}

} // namespace

DatabaseResult<bool> RowSalvage::hasItemTable(Database& db) {
    auto count = firstText(
        db, QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'clip_item'"));
    if (!count)
        return count.error();
    return *count == QStringLiteral("1");
}

DatabaseResult<std::optional<qint64>> RowSalvage::soundItemCount(Database& db) {
    using Found = std::optional<qint64>;
    auto checked = firstText(db, QStringLiteral("PRAGMA quick_check(clip_item);"));
    if (!checked)
        return checked.error();
    if (*checked != QStringLiteral("ok"))
        return Found();
    auto count = firstText(db, QStringLiteral("SELECT COUNT(*) FROM clip_item"));
    if (!count)
        return count.error();
    if (!*count)
        return Found();
    return Found((*count)->toLongLong());
}

DatabaseResult<RowSalvage::Copied> RowSalvage::copyReadableRows(Database& source, Database& target,
                                                                bool keepRowids) {
    Copied copied;
    auto hasTable = hasItemTable(source);
    if (!hasTable)
        return hasTable.error();
    if (!*hasTable) {
        copied.whole = false;
        return copied;
    }
    Halt halt;
    // Stores from before recognised text lack its column.
    bool hasOCR = false;
    if (auto info = source.prepare(QStringLiteral("PRAGMA table_info(clip_item);"))) {
        for (;;) {
            auto row = (*info)->step();
            if (!row && noted(row.error(), halt))
                return *halt;
            if (!row || !*row)
                break;
            if ((*info)->columnText(1) == QStringLiteral("ocr_text"))
                hasOCR = true;
        }
    } else if (noted(info.error(), halt)) {
        return *halt;
    }
    QString selected = ClipSchema::itemColumns();
    if (!hasOCR)
        selected.replace(QStringLiteral(", ocr_text"), QStringLiteral(", ''"));
    auto read = source.prepare(QStringLiteral("SELECT rowid, ") + selected +
                               QStringLiteral(" FROM clip_item WHERE rowid = ?"));
    if (!read) {
        if (noted(read.error(), halt))
            return *halt;
        copied.whole = false;
        return copied;
    }
    // A time lost to the damage is given afterwards (dateUndatedRows); the row is kept.
    auto write = target.prepare(QStringLiteral("INSERT OR IGNORE INTO clip_item (rowid, ") +
                                ClipSchema::itemColumns() +
                                QStringLiteral(") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, COALESCE(?, 0), ?, ?)"));
    if (!write)
        return write.error();

    // The table read from both ends; past damage, the rowids its indexes name. Then each gap
    // between two known rowids is searched for rows the damage did not take.
    std::set<qint64> rowids;
    int budget = 1;
    readableBetween(source, std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max(), rowids,
                    copied.whole, 64, budget, halt);
    if (!copied.whole && !halt) {
        // A table that gives no row from either end has lost its root: no range of it reads.
        const bool rootReads = !rowids.empty();
        rowidsFromIndexes(source, rowids, halt);
        const std::vector<qint64> known(rootReads ? std::vector<qint64>(rowids.begin(), rowids.end())
                                                  : std::vector<qint64>());
        budget = 20000;
        for (size_t i = 1; i < known.size() && !halt; ++i) {
            if (known[i] - known[i - 1] > 1)
                readableBetween(source, known[i - 1], known[i], rowids, copied.whole, 0, budget, halt);
        }
    }
    if (halt)
        return *halt;

    auto transaction = Transaction::begin(target, Transaction::Lock::immediate);
    if (!transaction)
        return transaction.error();
    sqlite3_stmt* in = (*read)->statement();
    sqlite3_stmt* out = (*write)->statement();
    for (const qint64 rowid : rowids) {
        auto row = (*read)->bind({rowid}).step();
        if (!row && noted(row.error(), halt))
            return *halt;
        if (!row || !*row) {
            copied.whole = copied.whole && row.hasValue();
            continue;
        }
        sqlite3_reset(out);
        sqlite3_clear_bindings(out);
        if (keepRowids)
            sqlite3_bind_value(out, 1, sqlite3_column_value(in, 0));
        for (int column = 1; column <= 11; ++column)
            sqlite3_bind_value(out, column + 1, sqlite3_column_value(in, column));
        auto stored = (*write)->step();
        if (!stored) {
            // A row the item table refuses (a damaged value where one is required) is skipped;
            // a write that fails for the target itself ends the copy.
            if ((stored.error().code & 0xff) != SQLITE_CONSTRAINT &&
                (stored.error().code & 0xff) != SQLITE_MISMATCH)
                return stored.error();
            copied.whole = false;
            continue;
        }
        if (sqlite3_changes(target.handle()) == 1)
            ++copied.rows;
    }
    if (auto committed = transaction->commit(); !committed)
        return committed.error();
    return copied;
}

DatabaseResult<std::unique_ptr<Database>> RowSalvage::openDamaged(const QString& path) {
    auto db = Database::openForReading(path);
    if (!db)
        return db.error();
    // SQLite refuses a file shorter than its header says unless told otherwise; the pages it
    // still holds read as usual.
    if (auto done = (*db)->execute(QStringLiteral("PRAGMA writable_schema = ON;")); !done)
        return done.error();
    return db;
}

namespace {

// What the indexes and the search table still say of one row.
struct Remnant {
    std::optional<QString> id;
    std::optional<QString> hash;
    std::optional<double> createdAt;
    std::optional<qint64> pinned;
    std::optional<qint64> byteSize;
};

struct SearchRow {
    QString itemID;
    QString preview;
    QString ocrText;
};

// Steps a statement over the rows it can read, in one order and then, past a failure, in the
// reverse one; each row goes to take.
void readBothWays(Database& db, const QString& select, const char* forwards, const char* backwards,
                  const std::function<void(Statement&)>& take, Halt& halt) {
    for (const char* order : {forwards, backwards}) {
        if (halt)
            return;
        auto statement = db.prepare(select + QStringLiteral(" ORDER BY ") + QLatin1String(order));
        if (!statement) {
            noted(statement.error(), halt);
            return;
        }
        for (;;) {
            auto row = (*statement)->step();
            if (!row && noted(row.error(), halt))
                return;
            if (!row)
                break; // damage: the rest is read from the other end
            if (!*row)
                return;
            take(**statement);
        }
    }
}

// The kind a payload's types show; a thumbnail beside it marks a picture.
ClipKind kindOf(const PasteboardEntries& entries, bool hasThumbnail) {
    if (hasThumbnail)
        return ClipKind::image;
    QStringList types;
    for (const PasteboardEntry& entry : entries)
        types << entry.type;
    if (types.contains(QString::fromUtf16(PasteboardTypes::fileURL)))
        return ClipKind::file;
    const bool text = types.contains(QString::fromUtf16(PasteboardTypes::plainText));
    if (text && (types.contains(QString::fromUtf16(PasteboardTypes::rtf)) ||
                 types.contains(QString::fromUtf16(PasteboardTypes::html))))
        return ClipKind::richText;
    return text ? ClipKind::text : ClipKind::other;
}

// A preview for a row whose text the search table no longer holds: the start of its text.
QString previewOf(const PasteboardEntries& entries) {
    for (const PasteboardEntry& entry : entries) {
        if (entry.type == QString::fromUtf16(PasteboardTypes::plainText))
            return QString::fromUtf8(entry.data.left(800)).simplified().left(200);
    }
    return QString();
}

} // namespace

DatabaseResult<qint64> RowSalvage::rebuildFromIndexes(Database& source, Database& target,
                                                      const QString& blobsFolder) {
    std::map<qint64, Remnant> remnants;
    Halt halt;
    const auto read = [&](int index, const char* columns, const std::function<void(Statement&)>& take) {
        const ItemIndex& chosen = kItemIndexes[index];
        readBothWays(source,
                     QStringLiteral("SELECT rowid, %1 FROM clip_item INDEXED BY %2")
                         .arg(QLatin1String(columns), QLatin1String(chosen.name)),
                     chosen.forwards, chosen.backwards, take, halt);
    };
    read(0, "id", [&](Statement& row) { remnants[row.columnInt64(0)].id = row.columnText(1); });
    read(1, "content_hash", [&](Statement& row) { remnants[row.columnInt64(0)].hash = row.columnText(1); });
    read(2, "created_at",
         [&](Statement& row) { remnants[row.columnInt64(0)].createdAt = row.columnDouble(1); });
    read(3, "pinned, created_at, byte_size", [&](Statement& row) {
        Remnant& remnant = remnants[row.columnInt64(0)];
        remnant.pinned = row.columnInt64(1);
        remnant.createdAt = remnant.createdAt.value_or(row.columnDouble(2));
        remnant.byteSize = row.columnInt64(3);
    });
    // The search table's own copy of the texts, by the item's id and, when keyed, its rowid.
    QHash<QString, SearchRow> searchByID;
    std::map<qint64, SearchRow> searchByRowid;
    readBothWays(
        source, QStringLiteral("SELECT id, c0, c1, c2 FROM clip_fts_content"), "id", "id DESC",
        [&](Statement& row) {
            const SearchRow search{row.columnText(1).value_or(QString()),
                                   row.columnText(2).value_or(QString()),
                                   row.columnText(3).value_or(QString())};
            searchByID.insert(search.itemID, search);
            searchByRowid[row.columnInt64(0)] = search;
        },
        halt);
    if (halt)
        return *halt;

    auto present = target.prepare(QStringLiteral("SELECT 1 FROM clip_item WHERE rowid = ? OR id = ?"));
    if (!present)
        return present.error();
    auto write = target.prepare(QStringLiteral("INSERT OR IGNORE INTO clip_item (rowid, ") +
                                ClipSchema::itemColumns() +
                                QStringLiteral(") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    if (!write)
        return write.error();
    auto transaction = Transaction::begin(target, Transaction::Lock::immediate);
    if (!transaction)
        return transaction.error();
    qint64 added = 0;
    for (const auto& [rowid, remnant] : remnants) {
        static const QRegularExpression hashShape(QStringLiteral("^[0-9a-f]{64}$"));
        if (!remnant.hash || !hashShape.match(*remnant.hash).hasMatch())
            continue;
        std::optional<SearchRow> search;
        if (remnant.id && searchByID.contains(*remnant.id))
            search = searchByID.value(*remnant.id);
        else if (auto keyed = searchByRowid.find(rowid);
                 !remnant.id && keyed != searchByRowid.end() && !keyed->second.itemID.isEmpty())
            search = keyed->second;
        const QString id = remnant.id ? *remnant.id
                           : search   ? search->itemID
                                      : QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        auto found = (*present)->bind({rowid, id}).step();
        if (!found)
            return found.error();
        if (*found)
            continue;
        const QString payload = blobsFolder + QLatin1Char('/') + *remnant.hash + QStringLiteral(".clip");
        const QFileInfo payloadInfo(payload);
        if (!payloadInfo.isFile())
            continue;
        const QString thumbnail =
            blobsFolder + QLatin1Char('/') + *remnant.hash + QStringLiteral(".thumb.png");
        const bool hasThumbnail = QFileInfo(thumbnail).isFile();
        // Only what the indexes and the search table lack is read from the payload.
        PasteboardEntries entries;
        if (!hasThumbnail || !remnant.byteSize || !search) {
            entries = BlobStore::loadPayload(payload);
            if (entries.isEmpty())
                continue;
        }
        qint64 bytes = 0;
        for (const PasteboardEntry& entry : entries)
            bytes += entry.data.size();
        const QString preview = search         ? search->preview
                                : hasThumbnail ? QStringLiteral("图片")
                                               : previewOf(entries);
        // A time the indexes lost is given afterwards (dateUndatedRows), below the rows that kept theirs.
        const double created = remnant.createdAt.value_or(0.0);
        auto stored = (*write)
                          ->bind({rowid, id, qint64(rawValue(kindOf(entries, hasThumbnail))), preview,
                                  payload, hasThumbnail ? SQLValue(thumbnail) : SQLValue(), *remnant.hash,
                                  remnant.byteSize.value_or(bytes), SQLValue(), created,
                                  qint64(remnant.pinned.value_or(0) != 0 ? 1 : 0),
                                  search ? search->ocrText : QString()})
                          .step();
        if (!stored)
            return stored.error();
        if (sqlite3_changes(target.handle()) == 1)
            ++added;
    }
    if (auto committed = transaction->commit(); !committed)
        return committed.error();
    return added;
}

DatabaseResult<void> RowSalvage::dateUndatedRows(Database& target, double at) {
    const QString undated =
        QStringLiteral("NOT (typeof(created_at) IN ('real', 'integer') AND created_at > 0)");
    auto oldest = target.prepare(QStringLiteral("SELECT MIN(created_at) FROM clip_item WHERE NOT (") +
                                 undated + QLatin1Char(')'));
    if (!oldest)
        return oldest.error();
    auto found = (*oldest)->step();
    if (!found)
        return found.error();
    const std::optional<double> kept = *found && !(*oldest)->columnIsNull(0)
                                           ? std::optional<double>((*oldest)->columnDouble(0))
                                           : std::nullopt;
    // Rowid order, oldest first. A payload file older than every kept time tells the row's age
    // best; otherwise the row goes just below the oldest kept one, a millisecond apart.
    std::vector<std::pair<qint64, std::optional<double>>> undatedRows;
    {
        auto rows = target.prepare(QStringLiteral("SELECT rowid, payload_path FROM clip_item WHERE ") +
                                   undated + QStringLiteral(" ORDER BY rowid"));
        if (!rows)
            return rows.error();
        for (;;) {
            auto row = (*rows)->step();
            if (!row)
                return row.error();
            if (!*row)
                break;
            const QFileInfo payload((*rows)->columnText(1).value_or(QString()));
            undatedRows.emplace_back(
                (*rows)->columnInt64(0),
                payload.isFile()
                    ? std::optional<double>(double(payload.lastModified().toMSecsSinceEpoch()) / 1000.0)
                    : std::nullopt);
        }
    }
    std::vector<std::pair<qint64, double>> dated;
    for (size_t i = 0; i < undatedRows.size(); ++i) {
        const auto& [rowid, written] = undatedRows[i];
        double time = kept ? *kept - 0.001 * double(undatedRows.size() - i) : written.value_or(at);
        if (written && kept && *written < time)
            time = *written;
        dated.emplace_back(rowid, time);
    }
    auto update = target.prepare(QStringLiteral("UPDATE clip_item SET created_at = ? WHERE rowid = ?"));
    if (!update)
        return update.error();
    for (const auto& [rowid, time] : dated) {
        if (auto done = (*update)->bind({time, rowid}).step(); !done)
            return done.error();
    }
    return {};
}
