#include "Storage/StoreRecovery.h"

#include "Platform/Log.h"
#include "Storage/ClipSchema.h"
#include "Storage/StoreHealth.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <limits>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

qint64 sizeOf(const QString& path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? qint64(info.st_size) : -1;
}

void removeWithCompanions(const QString& path) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        ::unlink(QFile::encodeName(path + QLatin1String(suffix)).constData());
}

// A private file of ours beside the store (the folder is the user's own), removed with its
// SQLite companions when released unless kept.
class ScratchFile {
public:
    ScratchFile(const QString& folder, const char* role)
        : m_path(folder + QStringLiteral("/.clip-%1-%2.db")
                              .arg(QLatin1String(role))
                              .arg(QCoreApplication::applicationPid())) {
        removeWithCompanions(m_path);
    }
    ~ScratchFile() {
        if (!m_kept)
            removeWithCompanions(m_path);
    }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    const QString& path() const { return m_path; }
    void keep() { m_kept = true; }

    // Creates it empty, readable by this user only; or fills it with a copy of source.
    std::optional<FileError> create(const QString& source = {}) {
        const int fd = ::open(QFile::encodeName(m_path).constData(),
                              O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            return FileError::fromErrno(QStringLiteral("无法创建文件"), m_path, errno);
        const auto fail = [&](const QString& action, const QString& path) {
            const int error = errno;
            ::close(fd);
            return FileError::fromErrno(action, path, error);
        };
        if (!source.isEmpty()) {
            const int in = ::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC);
            if (in < 0)
                return fail(QStringLiteral("无法读取文件"), source);
            char buffer[64 * 1024];
            for (;;) {
                const ssize_t read = ::read(in, buffer, sizeof buffer);
                if (read < 0) {
                    ::close(in);
                    return fail(QStringLiteral("无法读取文件"), source);
                }
                if (read == 0)
                    break;
                if (::write(fd, buffer, size_t(read)) != read) {
                    ::close(in);
                    return fail(QStringLiteral("无法写入文件"), m_path);
                }
            }
            ::close(in);
        }
        if (::fsync(fd) != 0)
            return fail(QStringLiteral("无法写入文件"), m_path);
        ::close(fd);
        return std::nullopt;
    }

private:
    QString m_path;
    bool m_kept = false;
};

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
    if (depth >= 64 || quint64(high) - quint64(low) <= 2)
        return;
    const qint64 middle = low / 2 + high / 2;
    readableBetween(db, low, middle + 1, rowids, whole, depth + 1, budget);
    readableBetween(db, middle, high, rowids, whole, depth + 1, budget);
}

// Rowids the item table's indexes still name: they reach rows the table's own order may not.
void rowidsFromIndexes(Database& db, std::set<qint64>& rowids) {
    for (const char* index : {"idx_clip_created", "idx_clip_hash", "idx_clip_list"}) {
        for (const char* order : {"", " DESC"}) {
            const QString column = QLatin1String(index) == QLatin1String("idx_clip_hash")
                                       ? QStringLiteral("content_hash")
                                       : QStringLiteral("created_at");
            auto statement =
                db.prepare(QStringLiteral("SELECT rowid FROM clip_item INDEXED BY ") + QLatin1String(index) +
                           QStringLiteral(" ORDER BY ") + column + QLatin1String(order));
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
        rowidsFromIndexes(source, rowids);
        const std::vector<qint64> known(rowids.begin(), rowids.end());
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

QString StoreRecovery::Outcome::description() const {
    QString text = QStringLiteral("历史数据库未通过检查（") + reason + QStringLiteral("）。");
    text += carried > 0 ? QStringLiteral("已把能读出的 %1 条记录转入新的历史。").arg(carried)
                        : QStringLiteral("其中没有能读出的记录，Larkspan 从空的历史开始。");
    if (!keptDatabase.isEmpty())
        text += QStringLiteral("损坏的文件原样保存在：\n数据库文件：") + keptDatabase;
    if (!keptLog.isEmpty())
        text += QStringLiteral("\n它的预写日志：") + keptLog + QStringLiteral("（SQLite 不会自动套用它）");
    return text;
}

StoreResult<StoreRecovery::Outcome> StoreRecovery::recover(const QString& databasePath, const QString& damage,
                                                           const QDateTime& at) {
    const QString folder = QFileInfo(databasePath).path();
    const QString wal = databasePath + QStringLiteral("-wal");
    const bool hasLog = sizeOf(wal) > 0;
    Outcome outcome;
    outcome.reason = damage;

    // A foreign log, or a stale one restored beside an older file: the file alone may be sound.
    // It is judged on a copy, so that no connection to it ever sees the log.
    ScratchFile alone(folder, "alone");
    bool aloneReadable = false;
    if (hasLog) {
        if (auto failed = alone.create(databasePath))
            return *failed;
        const auto aloneDamage = StoreHealth::damage(alone.path());
        auto aloneDb = Database::openForReading(alone.path());
        aloneReadable = aloneDb && hasItemTable(**aloneDb);
        if (aloneDamage && !*aloneDamage && aloneReadable) {
            aloneDb->reset();
            auto kept = StoreHealth::moveLogAside(databasePath, at);
            if (!kept)
                return kept.error();
            outcome.kind = Outcome::Kind::logSetAside;
            outcome.keptLog = *kept;
            Log::line(u"[Larkspan] 历史数据库的预写日志无法套用（%@）：保留 %@ 中的历史，日志原样移到 "
                      u"%@，不会被套用",
                      {damage, databasePath, *kept});
            return outcome;
        }
    }

    // Everything readable goes into a new file first; the damaged ones are only read.
    ScratchFile rebuilt(folder, "rebuilt");
    if (auto failed = rebuilt.create())
        return *failed;
    std::optional<qint64> soundCount;
    Copied copied;
    {
        auto target = Database::open(rebuilt.path());
        if (!target)
            return target.error();
        // One file, no companions, so it can be renamed into place.
        if (auto done = (*target)->execute(QStringLiteral("PRAGMA journal_mode = DELETE;")); !done)
            return done.error();
        if (auto done = (*target)->execute(ClipSchema::createItemTable()); !done)
            return done.error();
        if (auto source = Database::openForReading(databasePath)) {
            soundCount = soundItemCount(**source);
            auto first = copyReadableRows(**source, **target, true);
            if (!first)
                return first.error();
            copied = *first;
        }
        // With a log: rows only the file alone still holds are added.
        if (!soundCount && hasLog && aloneReadable) {
            if (auto source = Database::openForReading(alone.path())) {
                auto more = copyReadableRows(**source, **target, false);
                if (!more)
                    return more.error();
                copied.rows += more->rows;
            }
        }
    }
    outcome.carried = copied.rows;

    if (soundCount && *soundCount == copied.rows && copied.whole) {
        // The damage lay outside the rows: the search index, which holds nothing the rows lack,
        // is made anew when the store opens the new file. The old one is replaced; its log
        // stays under a name SQLite never applies until the new file is in place.
        QString keptLog;
        if (sizeOf(wal) >= 0) {
            auto kept = StoreHealth::moveLogAside(databasePath, at);
            if (!kept)
                return kept.error();
            keptLog = *kept;
        }
        ::unlink(QFile::encodeName(databasePath + QStringLiteral("-shm")).constData());
        if (!renameFile(rebuilt.path(), databasePath))
            return FileError::fromErrno(QStringLiteral("无法移动文件"), rebuilt.path(), errno);
        rebuilt.keep();
        if (!keptLog.isEmpty())
            ::unlink(QFile::encodeName(keptLog).constData());
        outcome.kind = Outcome::Kind::searchRebuilt;
        Log::line(u"[Larkspan] 搜索索引已损坏（%@），已从历史记录重建", {damage});
        return outcome;
    }

    auto kept = StoreHealth::moveAside(databasePath, at);
    if (!kept)
        return kept.error();
    outcome.kind = Outcome::Kind::salvaged;
    outcome.keptDatabase = kept->database;
    outcome.keptLog = kept->log;
    if (!renameFile(rebuilt.path(), databasePath))
        return FileError::fromErrno(QStringLiteral("无法移动文件"), rebuilt.path(), errno);
    rebuilt.keep();
    Log::line(u"[Larkspan] 历史数据库未通过检查（%@）：能读出的 %d "
              u"条记录已转入新的历史；损坏的数据库文件原样保存为 %@%@",
              {damage, QString::number(copied.rows), kept->database,
               kept->log.isEmpty() ? QString() : QStringLiteral("，它的预写日志保存为 ") + kept->log});
    return outcome;
}
