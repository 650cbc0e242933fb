#include "Storage/StoreHealth.h"

#include "Storage/Database.h"

#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const kCompanions[] = {"-wal", "-shm"};

qint64 sizeOf(const QString& path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? qint64(info.st_size) : -1;
}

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

// A failure that says nothing of the file's contents: another connection holds it, it cannot
// be read, or memory ran out. Such a store is left where it is.
bool leavesContentsUnknown(const DatabaseError& error) {
    switch (error.code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_AUTH:
    case SQLITE_INTERRUPT:
    case SQLITE_PROTOCOL:
        return true;
    default:
        return false;
    }
}

} // namespace

DatabaseResult<std::optional<QString>> StoreHealth::damage(const QString& databasePath) {
    using Found = std::optional<QString>;
    // A failure either shows damage or leaves the check undone.
    const auto judged = [](const DatabaseError& error) -> DatabaseResult<Found> {
        if (leavesContentsUnknown(error))
            return error;
        return Found(error.message);
    };
    // Nothing stored yet: an empty file without a log is what a first start leaves.
    if (sizeOf(databasePath) <= 0 && sizeOf(databasePath + QStringLiteral("-wal")) <= 0)
        return Found();
    auto db = Database::openForReading(databasePath);
    if (!db)
        return judged(db.error());
    const auto checked = column(**db, QStringLiteral("PRAGMA quick_check;"));
    if (!checked)
        return judged(checked.error());
    if (*checked != QStringList{QStringLiteral("ok")})
        return Found(checked->isEmpty() ? QStringLiteral("quick_check gave no answer") : checked->first());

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
    return Found();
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
    const QString copy = QStringLiteral(
        "CREATE VIRTUAL TABLE copy USING fts5(item_id UNINDEXED, preview, ocr_text, tokenize='trigram');"
        "DELETE FROM copy_data; INSERT INTO copy_data SELECT * FROM store.clip_fts_data;"
        "DELETE FROM copy_idx; INSERT INTO copy_idx SELECT * FROM store.clip_fts_idx;"
        "DELETE FROM copy_content; INSERT INTO copy_content SELECT * FROM store.clip_fts_content;"
        "DELETE FROM copy_docsize; INSERT INTO copy_docsize SELECT * FROM store.clip_fts_docsize;"
        "DELETE FROM copy_config; INSERT INTO copy_config SELECT * FROM store.clip_fts_config;");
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

StoreResult<QString> StoreHealth::moveAside(const QString& databasePath, const QDateTime& at) {
    const QFileInfo info(databasePath);
    const QString stem =
        info.path() + QStringLiteral("/clip.damaged-") + at.toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString target = stem + QStringLiteral(".db");
    for (int n = 2; exists(target) || exists(target + QStringLiteral("-wal")); ++n)
        target = stem + QStringLiteral("-%1.db").arg(n);

    QStringList moved;
    const auto undo = [&] {
        for (const QString& suffix : std::as_const(moved))
            std::rename(QFile::encodeName(target + suffix).constData(),
                        QFile::encodeName(databasePath + suffix).constData());
    };
    QStringList suffixes{QString()};
    for (const char* companion : kCompanions)
        suffixes << QString::fromLatin1(companion);
    for (const QString& suffix : suffixes) {
        const QString from = databasePath + suffix;
        if (!exists(from))
            continue;
        if (std::rename(QFile::encodeName(from).constData(),
                        QFile::encodeName(target + suffix).constData()) != 0) {
            const int error = errno;
            undo();
            return FileError::fromErrno(QStringLiteral("无法移动文件"), from, error);
        }
        moved << suffix;
    }
    return target;
}
