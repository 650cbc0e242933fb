#include "Storage/StoreRecovery.h"

#include "Platform/Log.h"
#include "Platform/PasteboardTypes.h"
#include "Storage/BlobStore.h"
#include "Storage/ClipItem.h"
#include "Storage/ClipSchema.h"
#include "Storage/FileSize.h"
#include "Storage/ScratchFile.h"
#include "Storage/StoreHealth.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QUuid>

#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool renameFile(const QString& from, const QString& to) {
    return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

// The first column of the first row, absent on any failure.
std::optional<QString> firstText(Database& db, const QString& sql) {
    auto statement = db.prepare(sql);
    if (!statement)
        return std::nullopt;
    auto row = (*statement)->step();
    if (!row || !*row)
        return std::nullopt;
    return (*statement)->columnText(0).value_or(QString());
}

bool hasItemTable(Database& db) {
    return firstText(db,
                     QStringLiteral(
                         "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'clip_item'")) ==
           QStringLiteral("1");
}

// The item table and its indexes pass SQLite's page check, and every row is counted.
std::optional<qint64> soundItemCount(Database& db) {
    if (firstText(db, QStringLiteral("PRAGMA quick_check(clip_item);")) != QStringLiteral("ok"))
        return std::nullopt;
    const auto count = firstText(db, QStringLiteral("SELECT COUNT(*) FROM clip_item"));
    if (!count)
        return std::nullopt;
    return count->toLongLong();
}

// Collects column 0 of every row into rowids; false when a row failed to read. last is the
// last rowid read.
bool collectRowids(Statement& statement, std::set<qint64>& rowids, std::optional<qint64>& last) {
    for (;;) {
        auto row = statement.step();
        if (!row)
            return false;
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
                     int& budget) {
    if (--budget < 0) {
        whole = false;
        return;
    }
    auto up = db.prepare(
        QStringLiteral("SELECT rowid FROM clip_item WHERE rowid > ? AND rowid < ? ORDER BY rowid"));
    auto down = db.prepare(
        QStringLiteral("SELECT rowid FROM clip_item WHERE rowid > ? AND rowid < ? ORDER BY rowid DESC"));
    if (!up || !down) {
        whole = false;
        return;
    }
    std::optional<qint64> last;
    if (collectRowids((*up)->bind({lo, hi}), rowids, last))
        return;
    whole = false;
    const qint64 low = last.value_or(lo);
    std::optional<qint64> first;
    if (collectRowids((*down)->bind({low, hi}), rowids, first))
        return;
    const qint64 high = first.value_or(hi);
    // A few rowids are looked up one by one: a lookup takes a path of its own through the
    // table, where a scan stops at the first damaged page it would step into.
    if (quint64(high) - quint64(low) <= 64) {
        auto one = db.prepare(QStringLiteral("SELECT rowid FROM clip_item WHERE rowid = ?"));
        for (qint64 rowid = low + 1; one && rowid < high; ++rowid) {
            std::optional<qint64> found;
            (void)collectRowids((*one)->bind({rowid}), rowids, found);
        }
        return;
    }
    if (depth >= 64)
        return;
    const qint64 middle = low / 2 + high / 2;
    readableBetween(db, low, middle + 1, rowids, whole, depth + 1, budget);
    readableBetween(db, middle, high, rowids, whole, depth + 1, budget);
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
void rowidsFromIndexes(Database& db, std::set<qint64>& rowids) {
    for (const ItemIndex& index : kItemIndexes) {
        for (const char* order : {index.forwards, index.backwards}) {
            auto statement = db.prepare(QStringLiteral("SELECT rowid FROM clip_item INDEXED BY %1 ORDER BY %2")
                                            .arg(QLatin1String(index.name), QLatin1String(order)));
            if (!statement)
                break;
            std::optional<qint64> last;
            (void)collectRowids(**statement, rowids, last);
        }
    }
}

} // namespace

DatabaseResult<StoreRecovery::Copied> StoreRecovery::copyReadableRows(Database& source, Database& target,
                                                                      bool keepRowids) {
    Copied copied;
    if (!hasItemTable(source)) {
        copied.whole = false;
        return copied;
    }
    // Stores from before recognised text lack its column.
    bool hasOCR = false;
    if (auto info = source.prepare(QStringLiteral("PRAGMA table_info(clip_item);"))) {
        for (;;) {
            auto row = (*info)->step();
            if (!row || !*row)
                break;
            if ((*info)->columnText(1) == QStringLiteral("ocr_text"))
                hasOCR = true;
        }
    }
    QString selected = ClipSchema::itemColumns();
    if (!hasOCR)
        selected.replace(QStringLiteral(", ocr_text"), QStringLiteral(", ''"));
    auto read = source.prepare(QStringLiteral("SELECT rowid, ") + selected +
                               QStringLiteral(" FROM clip_item WHERE rowid = ?"));
    if (!read) {
        copied.whole = false;
        return copied;
    }
    auto write = target.prepare(QStringLiteral("INSERT OR IGNORE INTO clip_item (rowid, ") +
                                ClipSchema::itemColumns() +
                                QStringLiteral(") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    if (!write)
        return write.error();

    // The table read from both ends; past damage, the rowids its indexes name. Then each gap
    // between two known rowids is searched for rows the damage did not take.
    std::set<qint64> rowids;
    int budget = 1;
    readableBetween(source, std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max(), rowids,
                    copied.whole, 64, budget);
    if (!copied.whole) {
        // A table that gives no row from either end has lost its root: no range of it reads.
        const bool rootReads = !rowids.empty();
        rowidsFromIndexes(source, rowids);
        const std::vector<qint64> known(rootReads ? std::vector<qint64>(rowids.begin(), rowids.end())
                                                  : std::vector<qint64>());
        budget = 20000;
        for (size_t i = 1; i < known.size(); ++i) {
            if (known[i] - known[i - 1] > 1)
                readableBetween(source, known[i - 1], known[i], rowids, copied.whole, 0, budget);
        }
    }

    auto transaction = Transaction::begin(target, Transaction::Lock::immediate);
    if (!transaction)
        return transaction.error();
    sqlite3_stmt* in = (*read)->statement();
    sqlite3_stmt* out = (*write)->statement();
    for (const qint64 rowid : rowids) {
        auto row = (*read)->bind({rowid}).step();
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

DatabaseResult<std::unique_ptr<Database>> StoreRecovery::openDamaged(const QString& path) {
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
                  const std::function<void(Statement&)>& take) {
    for (const char* order : {forwards, backwards}) {
        auto statement = db.prepare(select + QStringLiteral(" ORDER BY ") + QLatin1String(order));
        if (!statement)
            return;
        for (;;) {
            auto row = (*statement)->step();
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

DatabaseResult<qint64> StoreRecovery::rebuildFromIndexes(Database& source, Database& target,
                                                         const QString& blobsFolder) {
    std::map<qint64, Remnant> remnants;
    const auto read = [&](int index, const char* columns, const std::function<void(Statement&)>& take) {
        const ItemIndex& chosen = kItemIndexes[index];
        readBothWays(source,
                     QStringLiteral("SELECT rowid, %1 FROM clip_item INDEXED BY %2")
                         .arg(QLatin1String(columns), QLatin1String(chosen.name)),
                     chosen.forwards, chosen.backwards, take);
    };
    read(0, "id", [&](Statement& row) { remnants[row.columnInt64(0)].id = row.columnText(1); });
    read(1, "content_hash", [&](Statement& row) { remnants[row.columnInt64(0)].hash = row.columnText(1); });
    read(2, "created_at", [&](Statement& row) { remnants[row.columnInt64(0)].createdAt = row.columnDouble(1); });
    read(3, "pinned, created_at, byte_size", [&](Statement& row) {
        Remnant& remnant = remnants[row.columnInt64(0)];
        remnant.pinned = row.columnInt64(1);
        remnant.createdAt = remnant.createdAt.value_or(row.columnDouble(2));
        remnant.byteSize = row.columnInt64(3);
    });
    // The search table's own copy of the texts, by the item's id and, when keyed, its rowid.
    QHash<QString, SearchRow> searchByID;
    std::map<qint64, SearchRow> searchByRowid;
    readBothWays(source, QStringLiteral("SELECT id, c0, c1, c2 FROM clip_fts_content"), "id", "id DESC",
                 [&](Statement& row) {
                     const SearchRow search{row.columnText(1).value_or(QString()),
                                            row.columnText(2).value_or(QString()),
                                            row.columnText(3).value_or(QString())};
                     searchByID.insert(search.itemID, search);
                     searchByRowid[row.columnInt64(0)] = search;
                 });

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
        const QString thumbnail = blobsFolder + QLatin1Char('/') + *remnant.hash + QStringLiteral(".thumb.png");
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
        const QString preview = search ? search->preview : hasThumbnail ? QStringLiteral("图片") : previewOf(entries);
        const double created =
            remnant.createdAt.value_or(double(payloadInfo.lastModified().toMSecsSinceEpoch()) / 1000.0);
        auto stored = (*write)
                          ->bind({rowid, id, qint64(rawValue(kindOf(entries, hasThumbnail))), preview, payload,
                                  hasThumbnail ? SQLValue(thumbnail) : SQLValue(), *remnant.hash,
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

QString StoreRecovery::Outcome::description() const {
    QString text;
    switch (kind) {
    case Kind::searchRebuilt:
        return QString();
    case Kind::logSetAside:
        return QStringLiteral("历史数据库的预写日志无法套用（") + reason +
               QStringLiteral("），从中读不出任何记录。历史保留在数据库文件中，日志原样保存在：\n") + keptLog +
               QStringLiteral("（SQLite 不会自动套用它）");
    case Kind::resumed:
        text = QStringLiteral("上次启动时历史数据库的恢复被中断，现已完成。");
        break;
    case Kind::salvaged:
        text = QStringLiteral("历史数据库未通过检查（") + reason + QStringLiteral("）。");
        break;
    }
    text += carried > 0 ? QStringLiteral("已把能读出的 %1 条记录转入新的历史。").arg(carried)
                        : QStringLiteral("其中没有能读出的记录，Larkspan 从空的历史开始。");
    if (fromIndexes > 0)
        text += QStringLiteral("其中 %1 条由索引、搜索表和内容文件重建，来源应用已无法得知。").arg(fromIndexes);
    if (!keptDatabase.isEmpty())
        text += QStringLiteral("损坏的文件原样保存在：\n数据库文件：") + keptDatabase;
    if (!keptLog.isEmpty())
        text += QStringLiteral("\n它的预写日志：") + keptLog + QStringLiteral("（SQLite 不会自动套用它）");
    return text;
}

namespace {

// Test hooks for the steps of putting a rebuilt file in place: LARKSPAN_RECOVERY_EXIT_AT ends
// the process right after the named step, as a kill would; LARKSPAN_RECOVERY_FAIL_AT makes
// the named step fail as on a file system that turned read-only.
void stepDone(const char* step) {
    if (qgetenv("LARKSPAN_RECOVERY_EXIT_AT") == step)
        ::_exit(86);
}

bool refused(const char* step) {
    if (qgetenv("LARKSPAN_RECOVERY_FAIL_AT") != step)
        return false;
    errno = EROFS;
    return true;
}

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    nlink_t links = 0;
};

std::optional<FileIdentity> identityOf(const QString& path) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return FileIdentity{info.st_dev, info.st_ino, info.st_nlink};
}

// A kept database that is the same file as the store's (a link made by a recovery cut short).
QString keptLinkOf(const QString& databasePath) {
    const auto live = identityOf(databasePath);
    if (!live || live->links < 2)
        return QString();
    const QDir folder = QFileInfo(databasePath).dir();
    for (const QString& name :
         folder.entryList({QStringLiteral("clip.damaged-*.db")}, QDir::Files | QDir::Hidden, QDir::Name)) {
        const auto kept = identityOf(folder.filePath(name));
        if (kept && kept->device == live->device && kept->inode == live->inode)
            return folder.filePath(name);
    }
    return QString();
}

// Where a step of putting a rebuilt file in place stopped, said so that the user knows where
// every file is.
IntegrityError stoppedAt(const QString& damage, const FileError& error, const QString& keptLog,
                         const QString& ready) {
    IntegrityError stopped;
    stopped.reason = damage + QStringLiteral("；恢复时出错：") + error.description();
    stopped.keptAs = keptLog;
    stopped.pending = ready;
    return stopped;
}

struct Placed {
    QString keptDatabase;
    QString keptLog;
};

// Puts the finished file at ready in the database's place. The old database is first kept
// under a new name (a second link to it, or a copy) when keepOld, and its log is renamed aside,
// so that SQLite never pairs it with the new file; then one rename replaces the database.
// Every step is synced before the next, and a start after any of them completes the rest.
StoreResult<Placed> putInPlace(const QString& databasePath, const QString& ready, bool keepOld,
                               const QString& damage, const QDateTime& at) {
    const QString folder = QFileInfo(databasePath).path();
    const QString wal = databasePath + QStringLiteral("-wal");
    const QString stem = StoreHealth::keptStem(databasePath, at);
    Placed placed;
    const auto failed = [&](const QString& action, const QString& path) -> StoreResult<Placed> {
        const FileError error = FileError::fromErrno(action, path, errno);
        return StoreError(stoppedAt(damage, error, placed.keptLog, ready));
    };
    if (keepOld && sizeOf(databasePath) >= 0) {
        placed.keptDatabase = keptLinkOf(databasePath);
        if (placed.keptDatabase.isEmpty()) {
            const QString kept = stem + QStringLiteral(".db");
            if (refused("link"))
                return failed(QStringLiteral("无法保留文件"), databasePath);
            if (::link(QFile::encodeName(databasePath).constData(), QFile::encodeName(kept).constData()) != 0) {
                // A file system without links gets a copy.
                if (auto copied = ScratchFile::copyFile(databasePath, kept))
                    return StoreError(stoppedAt(damage, *copied, QString(), ready));
            }
            placed.keptDatabase = kept;
            if (auto synced = ScratchFile::syncFolder(folder))
                return StoreError(stoppedAt(damage, *synced, QString(), ready));
        }
    }
    stepDone("linked");
    if (sizeOf(wal) == 0)
        ::unlink(QFile::encodeName(wal).constData());
    if (sizeOf(wal) > 0) {
        const QString kept = stem + QStringLiteral(".wal-unapplied");
        if (refused("log-aside") || !renameFile(wal, kept))
            return failed(QStringLiteral("无法移动文件"), wal);
        placed.keptLog = kept;
        if (auto synced = ScratchFile::syncFolder(folder))
            return StoreError(stoppedAt(damage, *synced, placed.keptLog, ready));
    }
    stepDone("log-aside");
    // The index of a log that is no longer there; SQLite makes it anew.
    ::unlink(QFile::encodeName(databasePath + QStringLiteral("-shm")).constData());
    if (refused("replace") || !renameFile(ready, databasePath)) {
        const int error = errno;
        // The log goes back beside the database it belongs to when it can.
        if (!placed.keptLog.isEmpty() && renameFile(placed.keptLog, wal))
            placed.keptLog.clear();
        errno = error;
        return failed(QStringLiteral("无法移动文件"), ready);
    }
    stepDone("replaced");
    if (auto synced = ScratchFile::syncFolder(folder))
        Log::line(u"[Larkspan] 恢复后的历史数据库已就位，但同步文件夹失败：%@", {synced->description()});
    return placed;
}

qint64 rowCount(const QString& path) {
    auto db = Database::openForReading(path);
    if (!db)
        return 0;
    return firstText(**db, QStringLiteral("SELECT COUNT(*) FROM clip_item")).value_or(QString()).toLongLong();
}

bool isRunning(qint64 pid) {
    return pid != QCoreApplication::applicationPid() && pid > 0 && pid <= std::numeric_limits<pid_t>::max() &&
           (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
}

} // namespace

StoreResult<std::optional<StoreRecovery::Outcome>> StoreRecovery::resume(const QString& databasePath,
                                                                         const QDateTime& at) {
    const QDir folder = QFileInfo(databasePath).dir();
    QStringList ready;
    QStringList doomed;
    QString unplaced; // a finished file of an earlier version, whose database had gone
    for (const QString& name : folder.entryList({QStringLiteral(".clip-*")}, QDir::Files | QDir::Hidden | QDir::System,
                                                QDir::Name)) {
        // Scratch files of a recovery: ".clip-<role>-<pid>.db" and its companions.
        static const QRegularExpression scratch(
            QStringLiteral("^\\.clip-(check|source|alone|rebuilt|ready)-([0-9]+)\\.db(-wal|-shm|-journal)?$"));
        const auto match = scratch.match(name);
        if (!match.hasMatch() || isRunning(match.captured(2).toLongLong()))
            continue;
        const QString path = folder.filePath(name);
        if (match.captured(1) == QLatin1String("ready") && match.captured(3).isEmpty())
            ready << path;
        else if (match.captured(1) == QLatin1String("rebuilt") && match.captured(3).isEmpty() &&
                 sizeOf(databasePath) < 0 && rowCount(path) > 0)
            unplaced = path;
        else
            doomed << path;
    }
    std::optional<Outcome> outcome;
    // An earlier version renamed the database aside before moving its rebuilt file in.
    if (!unplaced.isEmpty())
        ready << unplaced;
    for (const QString& path : std::as_const(ready)) {
        if (outcome) {
            doomed << path;
            continue;
        }
        Outcome resumed;
        resumed.kind = Outcome::Kind::resumed;
        resumed.reason = QStringLiteral("上次的恢复被中断");
        resumed.carried = rowCount(path);
        auto placed = putInPlace(databasePath, path, sizeOf(databasePath) >= 0, resumed.reason, at);
        if (!placed)
            return placed.error();
        // What counting its rows left beside the finished file, which holds one file alone.
        ::unlink(QFile::encodeName(path + QStringLiteral("-shm")).constData());
        if (sizeOf(path + QStringLiteral("-wal")) == 0)
            ::unlink(QFile::encodeName(path + QStringLiteral("-wal")).constData());
        resumed.keptDatabase = placed->keptDatabase;
        resumed.keptLog = placed->keptLog;
        Log::line(u"[Larkspan] 上次被中断的历史恢复已完成：%d 条记录已转入新的历史%@",
                  {QString::number(resumed.carried),
                   resumed.keptDatabase.isEmpty() ? QString()
                                                  : QStringLiteral("；原数据库文件保存为 ") + resumed.keptDatabase});
        outcome = resumed;
    }
    for (const QString& path : std::as_const(doomed))
        ::unlink(QFile::encodeName(path).constData());
    return outcome;
}

StoreResult<StoreRecovery::Outcome> StoreRecovery::recover(const QString& databasePath, const QString& damage,
                                                           const QDateTime& at) {
    const QString folder = QFileInfo(databasePath).path();
    const QString blobs = folder + QStringLiteral("/blobs");
    const QString wal = databasePath + QStringLiteral("-wal");
    const bool hasLog = sizeOf(wal) > 0;
    Outcome outcome;
    outcome.reason = damage;
    const auto unchanged = [&](const FileError& error) -> StoreError {
        return stoppedAt(damage, error, QString(), QString());
    };

    // SQLite reads only private copies: the file with its log, as the store was last written,
    // and the file alone, which may hold rows a damaged log hides.
    ScratchFile withLog(folder, "source");
    if (auto failed = withLog.copyOf(databasePath, true))
        return unchanged(*failed);
    ScratchFile alone(folder, "alone");
    if (hasLog) {
        if (auto failed = alone.copyOf(databasePath, false))
            return unchanged(*failed);
    }

    // Everything readable goes into a new file first.
    ScratchFile rebuilt(folder, "rebuilt");
    if (auto failed = rebuilt.create())
        return unchanged(*failed);
    std::optional<qint64> soundCount;
    Copied throughLog;
    qint64 onlyAlone = 0;
    bool aloneSound = false;
    {
        auto target = Database::open(rebuilt.path());
        if (!target)
            return target.error();
        // One file, no companions, so it can be renamed into place.
        if (auto done = (*target)->execute(QStringLiteral("PRAGMA journal_mode = DELETE;")); !done)
            return done.error();
        if (auto done = (*target)->execute(ClipSchema::createItemTable()); !done)
            return done.error();
        if (auto source = openDamaged(withLog.path())) {
            soundCount = soundItemCount(**source);
            auto read = copyReadableRows(**source, **target, true);
            if (!read)
                return read.error();
            throughLog = *read;
            if (!soundCount || !throughLog.whole) {
                auto made = rebuildFromIndexes(**source, **target, blobs);
                if (!made)
                    return made.error();
                outcome.fromIndexes = *made;
            }
        }
        // Rows only the file alone still holds are added.
        if (hasLog) {
            const auto aloneDamage = StoreHealth::damage(alone.path());
            if (auto source = openDamaged(alone.path())) {
                aloneSound = aloneDamage && !*aloneDamage && hasItemTable(**source);
                auto more = copyReadableRows(**source, **target, false);
                if (!more)
                    return more.error();
                onlyAlone = more->rows;
            }
        }
        // A time lost to the damage would make retention delete the row at once: it takes the
        // time of the recovery.
        auto dated = (*target)->prepare(
            QStringLiteral("UPDATE clip_item SET created_at = ? WHERE NOT (typeof(created_at) IN ('real', "
                           "'integer') AND created_at > 0)"));
        if (!dated)
            return dated.error();
        if (auto done = (*dated)->bind({double(at.toMSecsSinceEpoch()) / 1000.0}).step(); !done)
            return done.error();
    }
    outcome.carried = throughLog.rows + outcome.fromIndexes + onlyAlone;
    const qint64 readThroughLog = throughLog.rows + outcome.fromIndexes;

    // No row reads through the log (another database's, or no database's): the file alone is
    // the history, and only the log goes aside.
    if (hasLog && readThroughLog == 0 && aloneSound) {
        if (refused("log-aside"))
            return unchanged(FileError::fromErrno(QStringLiteral("无法移动文件"), wal, errno));
        auto moved = StoreHealth::moveLogAside(databasePath, at);
        if (!moved)
            return unchanged(std::get<FileError>(moved.error().error));
        const QString kept = *moved;
        if (auto synced = ScratchFile::syncFolder(folder))
            return StoreError(stoppedAt(damage, *synced, kept, QString()));
        outcome.kind = Outcome::Kind::logSetAside;
        outcome.keptLog = kept;
        outcome.carried = onlyAlone;
        Log::line(u"[Larkspan] 历史数据库的预写日志无法套用（%@）：保留 %@ 中的历史，日志原样移到 "
                  u"%@，不会被套用",
                  {damage, databasePath, kept});
        return outcome;
    }

    // The rows came through whole and the database file holds pages: only the search index
    // was damaged, and it holds nothing the rows lack.
    const bool searchOnly = soundCount && *soundCount == throughLog.rows && throughLog.whole && onlyAlone == 0 &&
                            sizeOf(databasePath) > 0;
    // Finished: from here on a start completes the rest.
    const QString ready = folder + QStringLiteral("/.clip-ready-%1.db").arg(QCoreApplication::applicationPid());
    ::unlink(QFile::encodeName(ready).constData());
    stepDone("rebuilt");
    if (refused("ready") || !renameFile(rebuilt.path(), ready))
        return unchanged(FileError::fromErrno(QStringLiteral("无法移动文件"), rebuilt.path(), errno));
    rebuilt.keep();
    if (auto synced = ScratchFile::syncFolder(folder))
        return StoreError(stoppedAt(damage, *synced, QString(), ready));
    stepDone("ready");
    auto placed = putInPlace(databasePath, ready, !searchOnly, damage, at);
    if (!placed)
        return placed.error();
    if (searchOnly) {
        // The log's rows are in the new file.
        if (!placed->keptLog.isEmpty())
            ::unlink(QFile::encodeName(placed->keptLog).constData());
        outcome.kind = Outcome::Kind::searchRebuilt;
        Log::line(u"[Larkspan] 搜索索引已损坏（%@），已从历史记录重建", {damage});
        return outcome;
    }
    outcome.kind = Outcome::Kind::salvaged;
    outcome.keptDatabase = placed->keptDatabase;
    outcome.keptLog = placed->keptLog;
    Log::line(u"[Larkspan] 历史数据库未通过检查（%@）：能读出的 %d "
              u"条记录已转入新的历史%@；损坏的数据库文件原样保存为 %@%@",
              {damage, QString::number(outcome.carried),
               outcome.fromIndexes > 0
                   ? QStringLiteral("（其中 %1 条由索引、搜索表和内容文件重建）").arg(outcome.fromIndexes)
                   : QString(),
               outcome.keptDatabase,
               outcome.keptLog.isEmpty() ? QString() : QStringLiteral("，它的预写日志保存为 ") + outcome.keptLog});
    return outcome;
}
