#include "Storage/StoreRecovery.h"

#include "Platform/Log.h"
#include "Storage/ClipSchema.h"
#include "Storage/Database.h"
#include "Storage/ReadyFile.h"
#include "Storage/RecoveryHooks.h"
#include "Storage/RowSalvage.h"
#include "Storage/FileSize.h"
#include "Storage/ScratchFile.h"
#include "Storage/StoreHealth.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A source copy that cannot be opened is unreadable; one that cannot be opened for want of
// room, permission or a working disk stops the recovery.
DatabaseResult<std::unique_ptr<Database>> openSource(const QString& path) {
    auto db = RowSalvage::openDamaged(path);
    if (!db && !db.error().leavesContentsUnknown())
        return std::unique_ptr<Database>();
    return db;
}

} // namespace

StoreResult<std::optional<StoreRecovery::Outcome>> StoreRecovery::resume(const QString& databasePath,
                                                                         const QDateTime& at) {
    return ReadyFile::resume(databasePath, at);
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
        IntegrityError stopped;
        stopped.reason = damage + QStringLiteral("；恢复时出错：") + error.description();
        return stopped;
    };

    // SQLite reads only private copies: the file with its log, as the store was last written,
    // and, when that view does not read soundly, the file alone, which may hold rows a damaged
    // log hides.
    ScratchFile withLog(folder, "source");
    if (auto failed = withLog.copyOf(databasePath, true))
        return unchanged(*failed);

    // Everything readable goes into a new file first.
    ScratchFile rebuilt(folder, "rebuilt");
    if (auto failed = rebuilt.create())
        return unchanged(*failed);
    ScratchFile alone(folder, "alone");
    std::optional<qint64> soundCount;
    RowSalvage::Copied throughLog;
    throughLog.whole = false;
    qint64 onlyAlone = 0;
    bool aloneSound = false;
    bool logViewSound = false;
    {
        auto target = Database::open(rebuilt.path());
        if (!target)
            return target.error();
        // One file, no companions, so it can be renamed into place.
        if (auto done = (*target)->execute(QStringLiteral("PRAGMA journal_mode = DELETE;")); !done)
            return done.error();
        if (auto done = (*target)->execute(ClipSchema::createItemTable()); !done)
            return done.error();
        auto source = openSource(withLog.path());
        if (!source)
            return source.error();
        if (*source) {
            auto counted = RowSalvage::soundItemCount(**source);
            if (!counted)
                return counted.error();
            soundCount = *counted;
            auto read = RowSalvage::copyReadableRows(**source, **target, true);
            if (!read)
                return read.error();
            throughLog = *read;
            logViewSound = soundCount && throughLog.whole;
            if (!logViewSound) {
                auto made = RowSalvage::rebuildFromIndexes(**source, **target, blobs);
                if (!made)
                    return made.error();
                outcome.fromIndexes = *made;
            }
        }
        // When the view through the log reads soundly it is the history: rows only the file
        // holds are rows the log deleted. So it is too when the file alone is damaged as well:
        // the damage is the file's, and the log is trusted. Only a sound file beside a log that
        // does not read (another database's, a stale one) gives the rows that log hides.
        if (hasLog && !logViewSound) {
            if (auto failed = alone.copyOf(databasePath, false))
                return unchanged(*failed);
            const auto aloneDamage = StoreHealth::damageOfCopy(alone.path());
            if (!aloneDamage)
                return aloneDamage.error();
            auto aloneSource = openSource(alone.path());
            if (!aloneSource)
                return aloneSource.error();
            if (!*aloneDamage && *aloneSource) {
                auto hasTable = RowSalvage::hasItemTable(**aloneSource);
                if (!hasTable)
                    return hasTable.error();
                aloneSound = *hasTable;
            }
            if (aloneSound) {
                auto more = RowSalvage::copyReadableRows(**aloneSource, **target, false);
                if (!more)
                    return more.error();
                onlyAlone = more->rows;
            }
        }
        // A time lost to the damage must neither make retention delete the row at once nor
        // put it above the clips the user copied last.
        if (auto dated = RowSalvage::dateUndatedRows(**target, double(at.toMSecsSinceEpoch()) / 1000.0);
            !dated)
            return dated.error();
    }
    outcome.carried = throughLog.rows + outcome.fromIndexes + onlyAlone;
    const qint64 readThroughLog = throughLog.rows + outcome.fromIndexes;

    // No row reads through the log, which does not read as a history (another database's, or
    // no database's): the file alone is the history, and only the log goes aside.
    if (hasLog && !logViewSound && readThroughLog == 0 && aloneSound) {
        if (RecoveryHooks::refused("log-aside"))
            return unchanged(FileError::fromErrno(QStringLiteral("无法移动文件"), wal, errno));
        auto moved = StoreHealth::moveLogAside(databasePath, at);
        if (!moved)
            return unchanged(std::get<FileError>(moved.error().error));
        const QString kept = *moved;
        if (auto synced = ScratchFile::syncFolder(folder))
            return StoreError(IntegrityError{
                damage + QStringLiteral("；恢复时出错：") + synced->description(), kept, QString()});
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
    const bool searchOnly = logViewSound && *soundCount == throughLog.rows && sizeOf(databasePath) > 0;
    outcome.kind = searchOnly ? Outcome::Kind::searchRebuilt : Outcome::Kind::salvaged;
    // The kept file and its log take one name, chosen once and recorded with the finished file.
    const QString stem = QFileInfo(StoreHealth::keptStem(databasePath, at)).fileName();
    // Finished: from here on a start completes the rest, while clip.db is still the file it
    // was made from.
    const QString ready = ReadyFile::readyPath(folder, QCoreApplication::applicationPid());
    ScratchFile::removeWithCompanions(ready);
    RecoveryHooks::stepDone("rebuilt");
    if (auto failed = ReadyFile::finish(databasePath, rebuilt.path(), ready, stem, outcome)) {
        if (sizeOf(ready) >= 0)
            return StoreError(IntegrityError{
                damage + QStringLiteral("；恢复时出错：") + failed->description(), QString(), ready});
        return unchanged(*failed);
    }
    rebuilt.keep();
    RecoveryHooks::stepDone("ready");
    auto placed = ReadyFile::putInPlace(databasePath, ready, !searchOnly, stem, damage);
    if (!placed)
        return placed.error();
    if (searchOnly) {
        // The log's rows are in the new file.
        if (!placed->keptLog.isEmpty())
            ::unlink(QFile::encodeName(placed->keptLog).constData());
    }
    ::unlink(QFile::encodeName(ReadyFile::recordPathOf(ready)).constData());
    if (searchOnly) {
        Log::line(u"[Larkspan] 搜索索引已损坏（%@），已从历史记录重建", {damage});
        return outcome;
    }
    outcome.keptDatabase = placed->keptDatabase;
    outcome.keptLog = placed->keptLog;
    Log::line(
        u"[Larkspan] 历史数据库未通过检查（%@）：能读出的 %d "
        u"条记录已转入新的历史%@；损坏的数据库文件原样保存为 %@%@",
        {damage, QString::number(outcome.carried),
         outcome.fromIndexes > 0
             ? QStringLiteral("（其中 %1 条由索引、搜索表和内容文件重建）").arg(outcome.fromIndexes)
             : QString(),
         outcome.keptDatabase,
         outcome.keptLog.isEmpty() ? QString() : QStringLiteral("，它的预写日志保存为 ") + outcome.keptLog});
    return outcome;
}
