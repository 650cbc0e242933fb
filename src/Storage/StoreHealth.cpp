#include "Storage/StoreHealth.h"

#include "Shared/BigEndian.h"
#include "Storage/Database.h"
#include "Storage/FileSize.h"
#include "Storage/ScratchFile.h"

#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

bool exists(const QString& path) {
    return sizeOf(path) >= 0;
}

// The first column of every row.
DatabaseResult<QStringList> column(Database& db, const QString& sql) {
    auto statement = db.prepare(sql);
    if (!statement)
        return statement.error();
    QStringList values;
    for (;;) {
        auto row = (*statement)->step();
        if (!row)
            return row.error();
        if (!*row)
            return values;
        values << (*statement)->columnText(0).value_or(QString());
    }
}

} // namespace

namespace {

// SQLite's own check of the database at path, which is known to be safe to open.
DatabaseResult<std::optional<QString>> checked(const QString& databasePath) {
    using Found = std::optional<QString>;
    // A failure either shows damage or leaves the check undone.
    const auto judged = [](const DatabaseError& error) -> DatabaseResult<Found> {
        if (error.leavesContentsUnknown())
            return error;
        return Found(error.message);
    };
    auto db = Database::openForReading(databasePath);
    if (!db)
        return judged(db.error());
    const auto quick = column(**db, QStringLiteral("PRAGMA quick_check;"));
    if (!quick)
        return judged(quick.error());
    if (*quick != QStringList{QStringLiteral("ok")}) {
        if (quick->isEmpty())
            return Found(QStringLiteral("quick_check gave no answer"));
        // The first finding says what is wrong; a damaged root page brings a hundred more.
        QStringList findings = quick->first().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        findings.removeIf([](const QString& line) { return line.startsWith(QStringLiteral("*** ")); });
        const qsizetype more = findings.size() - 1 + quick->size() - 1;
        return Found(findings.value(0, quick->first()) +
                     (more > 0 ? QStringLiteral(" 等 %1 处").arg(more + 1) : QString()));
    }

    const auto tables = column(**db, QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table';"));
    if (!tables)
        return judged(tables.error());
    if (tables->isEmpty())
        return Found();
    if (!tables->contains(QStringLiteral("clip_item")))
        return Found(QStringLiteral("no clip_item table; it holds ") + tables->join(QStringLiteral(", ")));
    // The columns every version of the history has had.
    auto columns =
        (*db)->prepare(QStringLiteral("SELECT id, kind, preview, payload_path, thumb_path, content_hash, "
                                      "byte_size, source_app, created_at, pinned FROM clip_item LIMIT 0"));
    if (!columns)
        return judged(columns.error());
    // A damaged structure record of the search index passes the page check, yet no search or
    // insert can use the table; making the table object reads it. Whatever that fails with is
    // the index's damage, out of memory included: random bytes there can claim any size. The
    // index is rebuilt from the rows, which the checks above found sound.
    if (tables->contains(QStringLiteral("clip_fts"))) {
        if (auto probe = (*db)->prepare(QStringLiteral("SELECT 1 FROM clip_fts LIMIT 0")); !probe) {
            if ((probe.error().code & 0xff) != SQLITE_NOMEM)
                return judged(probe.error());
            return Found(QStringLiteral("search index: ") + probe.error().message);
        }
    }
    return Found();
}

// What SQLite may need beside a copy it opens: the log's index and a little of the log.
constexpr qint64 kRoomForSQLite = 1024 * 1024;

} // namespace

std::optional<QString> StoreHealth::unsafeForSQLite(const QString& databasePath) {
    if (sizeOf(databasePath + QStringLiteral("-wal")) > 0)
        return QStringLiteral("a write-ahead log lies beside it");
    if (sizeOf(databasePath + QStringLiteral("-journal")) > 0)
        return QStringLiteral("a rollback journal lies beside it");
    QFile file(databasePath);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("it cannot be read");
    const QByteArray header = file.read(100);
    const qint64 size = file.size();
    const auto* bytes = reinterpret_cast<const unsigned char*>(header.constData());
    if (header.size() < 100 || !header.startsWith(QByteArrayLiteral("SQLite format 3\0")))
        return QStringLiteral("no database header");
    const quint32 pageSize = bigEndian(bytes + 16, 2) == 1 ? 65536 : bigEndian(bytes + 16, 2);
    if (pageSize < 512 || (pageSize & (pageSize - 1)) != 0 || size % pageSize != 0)
        return QStringLiteral("its size is not a whole number of pages");
    // The page count in the header holds while the count of changes matches the one it was
    // written with.
    const quint32 pages = bigEndian(bytes + 28, 4);
    if (pages != 0 && bigEndian(bytes + 24, 4) == bigEndian(bytes + 92, 4) &&
        qint64(pages) * pageSize != size)
        return QStringLiteral("its size differs from the one its header gives");
    return std::nullopt;
}

StoreResult<std::optional<QString>> StoreHealth::damage(const QString& databasePath) {
    auto found = check(databasePath);
    if (!found)
        return found.error();
    return found->damage;
}

StoreResult<std::optional<QString>> StoreHealth::damageOfCopy(const QString& copyPath) {
    if (sizeOf(copyPath) <= 0)
        return std::optional<QString>();
    auto found = checked(copyPath);
    if (!found)
        return found.error();
    return *found;
}

StoreResult<StoreHealth::Checked> StoreHealth::check(const QString& databasePath) {
    const qint64 size = sizeOf(databasePath);
    const qint64 logSize = sizeOf(databasePath + QStringLiteral("-wal"));
    // Nothing stored yet: an empty file without a log is what a first start leaves.
    if (size <= 0 && logSize <= 0)
        return Checked{};
    // SQLite would delete the log, which then holds the whole store.
    if (size == 0)
        return Checked{QStringLiteral("数据库文件是空的，记录只在它的预写日志里"), false};
    const auto judged = [](const QString& path, bool withoutCopy) -> StoreResult<Checked> {
        auto found = checked(path);
        if (!found)
            return found.error();
        return Checked{*found, withoutCopy};
    };
    if (!unsafeForSQLite(databasePath))
        return judged(databasePath, false);
    // No room for the private copy, or for what SQLite makes beside it: the store is looked at
    // where it lies, read-only, as it was before copies were made; a history that opened then
    // opens now.
    {
        ScratchFile copy(QFileInfo(databasePath).path(), "check");
        if (auto failed = copy.copyOf(databasePath, true)) {
            if (failed->reason != QString::fromLocal8Bit(std::strerror(ENOSPC)) &&
                failed->reason != QString::fromLocal8Bit(std::strerror(EDQUOT)))
                return *failed;
        } else {
            auto found = checked(copy.path());
            if (found)
                return Checked{*found, false};
            const int primary = found.error().code & 0xff;
            const auto room = freeBytes(databasePath);
            const qint64 copied =
                sizeOf(copy.path()) + std::max<qint64>(0, sizeOf(copy.path() + QStringLiteral("-wal")));
            const bool noRoom =
                primary == SQLITE_FULL || ((primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN) && room &&
                                           *room < copied + kRoomForSQLite);
            if (!noRoom)
                return found.error();
        }
    }
    return judged(databasePath, true);
}

std::optional<QString> StoreHealth::searchIndexDamage(const QString& databasePath) {
    // SQLite's own check of a search table compares every entry with the text; it runs as a
    // write, so it runs on a copy of the table's pages in a scratch database, never taking
    // the history's write lock.
    auto scratch = Database::openScratch();
    if (!scratch)
        return scratch.error().message;
    Database& db = **scratch;
    auto attach = db.prepare(QStringLiteral("ATTACH ? AS store;"));
    if (!attach)
        return attach.error().message;
    const QString uri = QStringLiteral("file:") +
                        QString::fromUtf8(QUrl::toPercentEncoding(databasePath, "/")) +
                        QStringLiteral("?mode=ro");
    if (auto attached = (*attach)->bind({uri}).step(); !attached)
        return attached.error().message;
    // One read of the store's tables: a write between two of them (a retention pass at launch)
    // would pair a table with another's older state and look like damage.
    const QString copy = QStringLiteral(
        "CREATE VIRTUAL TABLE copy USING fts5(item_id UNINDEXED, preview, ocr_text, tokenize='trigram');"
        "BEGIN;"
        "DELETE FROM copy_data; INSERT INTO copy_data SELECT * FROM store.clip_fts_data;"
        "DELETE FROM copy_idx; INSERT INTO copy_idx SELECT * FROM store.clip_fts_idx;"
        "DELETE FROM copy_content; INSERT INTO copy_content SELECT * FROM store.clip_fts_content;"
        "DELETE FROM copy_docsize; INSERT INTO copy_docsize SELECT * FROM store.clip_fts_docsize;"
        "DELETE FROM copy_config; INSERT INTO copy_config SELECT * FROM store.clip_fts_config;"
        "COMMIT;");
    if (auto copied = db.execute(copy); !copied)
        return copied.error().message;
    if (auto checked = db.execute(QStringLiteral("INSERT INTO copy(copy) VALUES ('integrity-check');"));
        !checked)
        return checked.error().message;
    return std::nullopt;
}

std::optional<FileError> StoreHealth::unwritable(const QStringList& paths) {
    for (const QString& path : paths) {
        const QByteArray native = QFile::encodeName(path);
        if (::access(native.constData(), F_OK) != 0)
            continue;
        if (::access(native.constData(), W_OK) != 0) {
            const int error = errno;
            const bool folder = QFileInfo(path).isDir();
            return FileError::fromErrno(
                folder ? QStringLiteral("无法写入文件夹") : QStringLiteral("无法写入文件"), path, error);
        }
    }
    return std::nullopt;
}

QString StoreHealth::keptStem(const QString& databasePath, const QDateTime& at) {
    const QString stem = QFileInfo(databasePath).path() + QStringLiteral("/clip.damaged-") +
                         at.toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString chosen = stem;
    for (int n = 2;
         exists(chosen + QStringLiteral(".db")) || exists(chosen + QStringLiteral(".wal-unapplied")) ||
         exists(chosen + QStringLiteral(".db-wal"));
         ++n)
        chosen = stem + QStringLiteral("-%1").arg(n);
    return chosen;
}

namespace {

bool renameFile(const QString& from, const QString& to) {
    return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

} // namespace

StoreResult<StoreHealth::Kept> StoreHealth::moveAside(const QString& databasePath, const QDateTime& at) {
    const QString stem = keptStem(databasePath, at);
    const QString wal = databasePath + QStringLiteral("-wal");
    Kept kept{stem + QStringLiteral(".db"), {}};
    // The log first: were it left beside a database of the same stem, SQLite would apply it.
    // An empty one holds nothing.
    if (sizeOf(wal) == 0)
        ::unlink(QFile::encodeName(wal).constData());
    if (sizeOf(wal) > 0) {
        kept.log = stem + QStringLiteral(".wal-unapplied");
        if (!renameFile(wal, kept.log))
            return FileError::fromErrno(QStringLiteral("无法移动文件"), wal, errno);
    }
    if (exists(databasePath) && !renameFile(databasePath, kept.database)) {
        const int error = errno;
        if (!kept.log.isEmpty())
            renameFile(kept.log, wal);
        return FileError::fromErrno(QStringLiteral("无法移动文件"), databasePath, error);
    }
    // The index of a log that is no longer there; SQLite rebuilds it.
    ::unlink(QFile::encodeName(databasePath + QStringLiteral("-shm")).constData());
    return kept;
}

StoreResult<QString> StoreHealth::moveLogAside(const QString& databasePath, const QDateTime& at) {
    const QString wal = databasePath + QStringLiteral("-wal");
    const QString kept = keptStem(databasePath, at) + QStringLiteral(".wal-unapplied");
    if (!renameFile(wal, kept))
        return FileError::fromErrno(QStringLiteral("无法移动文件"), wal, errno);
    ::unlink(QFile::encodeName(databasePath + QStringLiteral("-shm")).constData());
    return kept;
}

std::optional<qint64> StoreHealth::freeBytes(const QString& path) {
    struct statvfs info {};
    if (::statvfs(QFile::encodeName(path).constData(), &info) != 0)
        return std::nullopt;
    return qint64(info.f_bavail) * qint64(info.f_frsize);
}

std::optional<FileError> StoreHealth::notAFile(const QString& databasePath) {
    struct stat info {};
    if (::stat(QFile::encodeName(databasePath).constData(), &info) != 0 || S_ISREG(info.st_mode))
        return std::nullopt;
    return FileError{QStringLiteral("历史数据库不是文件"), databasePath,
                     S_ISDIR(info.st_mode)
                         ? QStringLiteral("这里是一个文件夹。请把它移到别处后再启动 Larkspan")
                         : QStringLiteral("这里不是普通文件。请把它移到别处后再启动 Larkspan")};
}

StoreError StoreHealth::explainOpenFailure(const QString& databasePath, const StoreError& failure,
                                           std::optional<qint64> freeBytes) {
    const auto* database = std::get_if<DatabaseError>(&failure.error);
    if (!database)
        return failure;
    const int primary = database->code & 0xff;
    // SQLite says "disk I/O error" when it cannot grow the log or its index on a full disk.
    constexpr qint64 kNearlyFull = 1024 * 1024;
    const bool full =
        primary == SQLITE_FULL || (primary == SQLITE_IOERR && freeBytes && *freeBytes < kNearlyFull);
    if (full)
        return FileError{QStringLiteral("磁盘已满，无法打开历史数据库"), databasePath,
                         QStringLiteral("所在磁盘只剩 %1 字节可用（%2）。请腾出空间后再启动 Larkspan")
                             .arg(freeBytes ? *freeBytes : 0)
                             .arg(database->message)};
    if (auto odd = notAFile(databasePath))
        return *odd;
    return failure;
}
