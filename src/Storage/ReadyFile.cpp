/*
 * Moves a rebuilt database to the live name in steps that a later start can finish. finish writes
 * a record of the database, its log and the rebuilt file, then gives the rebuilt file its ready
 * name. putInPlace keeps the old files and renames the ready file over the database. resume scans
 * the folder for what ended processes left and adopts, reports, sets aside or deletes it. Nothing
 * is held in memory between these calls: file names and the record's text carry the state, so the
 * record has to exist before the ready file does.
 */
#include "Storage/ReadyFile.h"

#include "Platform/Log.h"
#include "Storage/Database.h"
#include "Storage/RecoveryHooks.h"
#include "Storage/FileSize.h"
#include "Storage/ScratchFile.h"
#include "Storage/StoreHealth.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <limits>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArray native(const QString& path) {
    return QFile::encodeName(path);
}

// Replaces an existing target in one step, so the name leads to the old file or the new one.
// Callers read errno for their message, so nothing may reset it in between.
bool renameFile(const QString& from, const QString& to) {
    return std::rename(native(from).constData(), native(to).constData()) == 0;
}

// A rename that never replaces a file: a kept file is never overwritten.
bool renameToFreeName(const QString& from, const QString& to) {
    // With RENAME_NOREPLACE the kernel checks and renames as one step and fails with EEXIST on a
    // taken name. A name found free a moment earlier can therefore not be overwritten.
    return ::renameat2(AT_FDCWD, native(from).constData(), AT_FDCWD, native(to).constData(),
                       RENAME_NOREPLACE) == 0;
}

// Four numbers and a hex digest, none of which can contain a space, so parseState can split the
// text at spaces.
QString stateText(const ReadyFile::FileState& state) {
    return QStringLiteral("%1 %2 %3 %4 %5")
        .arg(state.device)
        .arg(state.inode)
        .arg(state.size)
        .arg(state.modifiedNs)
        .arg(QString::fromLatin1(state.headDigest.toHex()));
}

std::optional<ReadyFile::FileState> parseState(const QString& text) {
    const QStringList parts = text.split(QLatin1Char(' '));
    // A key missing from the record arrives here as an empty text, which splits into one part and
    // is refused.
    if (parts.size() != 5)
        return std::nullopt;
    ReadyFile::FileState state;
    bool ok[4] = {};
    state.device = parts[0].toLongLong(&ok[0]);
    state.inode = parts[1].toLongLong(&ok[1]);
    state.size = parts[2].toLongLong(&ok[2]);
    state.modifiedNs = parts[3].toLongLong(&ok[3]);
    state.headDigest = QByteArray::fromHex(parts[4].toLatin1());
    // fromHex reports no error, so the length tells a missing digest from a whole one: SHA-256
    // gives 32 bytes, written as 64 hex digits.
    if (!ok[0] || !ok[1] || !ok[2] || !ok[3] || state.headDigest.size() != 32)
        return std::nullopt;
    return state;
}

QByteArray recordText(const ReadyFile::Record& record) {
    QStringList lines;
    lines << QStringLiteral("larkspan-ready 1");
    lines << QStringLiteral("database=") + stateText(record.database);
    // The key is left out when there was no log with content; readRecord takes its absence to mean
    // just that.
    if (record.log)
        lines << QStringLiteral("log=") + stateText(*record.log);
    lines << QStringLiteral("ready=") + stateText(record.ready);
    // Percent-encoding turns line breaks and non-Latin characters into ASCII, so each value stays
    // on one line and survives the Latin-1 reading in readRecord. The reason below needs the same.
    lines << QStringLiteral("stem=") + QString::fromLatin1(QUrl::toPercentEncoding(record.keptStem));
    lines << QStringLiteral("kind=") + (record.outcome.kind == RecoveryOutcome::Kind::searchRebuilt
                                            ? QStringLiteral("search")
                                            : QStringLiteral("salvaged"));
    lines << QStringLiteral("reason=") + QString::fromLatin1(QUrl::toPercentEncoding(record.outcome.reason));
    lines << QStringLiteral("carried=%1").arg(record.outcome.carried);
    lines << QStringLiteral("fromIndexes=%1").arg(record.outcome.fromIndexes);
    return lines.join(QLatin1Char('\n')).toUtf8() + '\n';
}

std::optional<ReadyFile::Record> readRecord(const QString& path) {
    QFile file(path);
    // The size is tested before readAll, so a file above 65536 bytes counts as no record and is
    // not loaded.
    if (!file.open(QIODevice::ReadOnly) || file.size() > 64 * 1024)
        return std::nullopt;
    const QList<QByteArray> lines = file.readAll().split('\n');
    // The number is part of the match: a record with another first line is treated like a missing
    // one.
    if (lines.value(0) != "larkspan-ready 1")
        return std::nullopt;
    std::map<QString, QString> values;
    for (const QByteArray& line : lines.mid(1)) {
        const qsizetype equals = line.indexOf('=');
        // Only the first equals sign separates, so a value may contain more. Lines without a key
        // are skipped, among them the empty one after the final line break; of a repeated key the
        // last value stays.
        if (equals > 0)
            values[QString::fromLatin1(line.left(equals))] = QString::fromLatin1(line.mid(equals + 1));
    }
    ReadyFile::Record record;
    const auto database = parseState(values[QStringLiteral("database")]);
    const auto ready = parseState(values[QStringLiteral("ready")]);
    const QString stem = QUrl::fromPercentEncoding(values[QStringLiteral("stem")].toLatin1());
    const QString kind = values[QStringLiteral("kind")];
    // The stem is a name in the store's folder, never a path elsewhere.
    if (!database || !ready || stem.isEmpty() || stem.contains(QLatin1Char('/')) ||
        !stem.startsWith(QStringLiteral("clip.damaged-")) ||
        (kind != QStringLiteral("search") && kind != QStringLiteral("salvaged")))
        return std::nullopt;
    record.database = *database;
    record.ready = *ready;
    // count is used because operator[] would insert an empty "log" and make a record without a log
    // look broken. A log entry that is there but does not parse refuses the whole record, since
    // reading it as "no log" would change what fits accepts.
    if (values.count(QStringLiteral("log"))) {
        record.log = parseState(values[QStringLiteral("log")]);
        if (!record.log)
            return std::nullopt;
    }
    record.keptStem = stem;
    record.outcome.kind = kind == QStringLiteral("search") ? RecoveryOutcome::Kind::searchRebuilt
                                                           : RecoveryOutcome::Kind::salvaged;
    record.outcome.reason = QUrl::fromPercentEncoding(values[QStringLiteral("reason")].toLatin1());
    // A missing or unreadable count becomes 0 and does not refuse the record: the counts are only
    // reported, and decide nothing about which file goes in place.
    record.outcome.carried = values[QStringLiteral("carried")].toLongLong();
    record.outcome.fromIndexes = values[QStringLiteral("fromIndexes")].toLongLong();
    return record;
}

// Returns nothing on success. A record already under this name is removed first, and one that
// could not be written, synced or closed is removed again, so a failed call does not leave half a
// record behind.
std::optional<FileError> writeRecord(const QString& path, const ReadyFile::Record& record) {
    ::unlink(native(path).constData());
    // O_EXCL demands a new file, so an old record that could not be unlinked makes this fail. Mode
    // 0600 keeps the record to its owner.
    const int fd =
        ::open(native(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return FileError::fromErrno(QStringLiteral("无法创建文件"), path, errno);
    const QByteArray text = recordText(record);
    int error = 0;
    // A short write counts as a failure too. The error must not be 0 then, because 0 means success
    // below; hence EIO.
    if (::write(fd, text.constData(), size_t(text.size())) != text.size())
        error = errno == 0 ? EIO : errno;
    // The record's bytes must be on disk before finish gives the rebuilt file its ready name.
    if (error == 0 && ::fsync(fd) != 0)
        error = errno;
    // The descriptor is closed whatever happened before, but the first error is the one reported.
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0)
        return std::nullopt;
    ::unlink(native(path).constData());
    return FileError::fromErrno(QStringLiteral("无法写入文件"), path, error);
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

// Gives 0 for a file that cannot be opened or queried as well as for an empty table; resume takes
// both as nothing worth putting in place.
qint64 rowCount(const QString& path) {
    auto db = Database::openForReading(path);
    if (!db)
        return 0;
    auto statement = (*db)->prepare(QStringLiteral("SELECT COUNT(*) FROM clip_item"));
    if (!statement)
        return 0;
    auto row = (*statement)->step();
    return row && *row ? (*statement)->columnInt64(0) : 0;
}

bool isRunning(qint64 pid) {
    // Signal 0 is not delivered, it only asks whether the process exists; EPERM means it does but
    // may not be signalled. This process's own number counts as ended, since files found under it
    // come from an earlier process with the same number. The range test comes before the cast, and
    // zero or less would address process groups.
    return pid != QCoreApplication::applicationPid() && pid > 0 && pid <= std::numeric_limits<pid_t>::max() &&
           (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
}

// A free name "<folder>/<stem>[-n]<suffix>".
QString freeName(const QString& folder, const QString& stem, const QString& suffix) {
    QString chosen = folder + QLatin1Char('/') + stem;
    // With stem "a" and suffix ".db" this tries a.db, a-2.db, a-3.db and so on. The name can still
    // be taken before it is used, so the caller renames with renameToFreeName.
    for (int n = 2; sizeOf(chosen + suffix) >= 0; ++n)
        chosen = folder + QLatin1Char('/') + stem + QStringLiteral("-%1").arg(n);
    return chosen + suffix;
}

// What a start sees of a finished file: it fits the database in place, or it does not.
bool fits(const ReadyFile::Record& record, const QString& databasePath, const QString& ready) {
    // Every field must match, so a database written to since the record was made no longer fits. A
    // second link from an interrupted putInPlace does no harm: it changes neither inode, size,
    // modification time nor content.
    const auto database = ReadyFile::stateOf(databasePath);
    const auto readyNow = ReadyFile::stateOf(ready);
    if (!database || !readyNow || !(*database == record.database) || !(*readyNow == record.ready))
        return false;
    // The log it was made with, or none: putting in place may have moved it aside already.
    const auto log = ReadyFile::stateOf(databasePath + QStringLiteral("-wal"));
    if (!log || log->size == 0)
        return true;
    // A log with content must be the recorded one. If the record has none, rows may have been
    // written since, and the finished file would lack them.
    return record.log && *log == *record.log;
}

} // namespace

std::optional<ReadyFile::FileState> ReadyFile::stateOf(const QString& path) {
    // O_NOFOLLOW refuses a symbolic link as the last part of the path, and O_NONBLOCK keeps the
    // open from waiting on a pipe, which the S_ISREG test then turns away. Status and head are
    // read through one descriptor, so both belong to the same file even if the name changes hands.
    const int fd = ::open(native(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    struct stat info {};
    std::optional<FileState> state;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        QByteArray head(64 * 1024, Qt::Uninitialized);
        const ssize_t got = ::pread(fd, head.data(), size_t(head.size()), 0);
        if (got >= 0) {
            // A file shorter than 64 KiB fills only part of the buffer; the uninitialized rest
            // must not enter the digest.
            head.truncate(got);
            // Seconds and nanoseconds become one number: 5 s and 7 ns give 5000000007.
            state = FileState{qint64(info.st_dev), qint64(info.st_ino), qint64(info.st_size),
                              qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec,
                              QCryptographicHash::hash(head, QCryptographicHash::Sha256)};
        }
    }
    ::close(fd);
    return state;
}

// Process 42 gets ".clip-ready-42.db". resume recognizes leftovers by this pattern, so the two
// must change together.
QString ReadyFile::readyPath(const QString& folder, qint64 pid) {
    return folder + QStringLiteral("/.clip-ready-%1.db").arg(pid);
}

QString ReadyFile::recordPathOf(const QString& readyPath) {
    QString path = readyPath;
    // Cuts ".db", so the path must end in it: ".clip-ready-42.db" becomes ".clip-ready-42.record".
    path.chop(3);
    return path + QStringLiteral(".record");
}

std::optional<FileError> ReadyFile::finish(const QString& databasePath, const QString& rebuilt,
                                           const QString& ready, const QString& keptStem,
                                           const RecoveryOutcome& outcome) {
    const QString folder = QFileInfo(databasePath).path();
    Record record;
    const auto database = stateOf(databasePath);
    // The rebuilt file must be complete and closed by now, as a later write would change its
    // state. The rename below keeps inode, size and modification time, so this state also holds
    // under the ready name.
    const auto made = stateOf(rebuilt);
    if (!database)
        return FileError::fromErrno(QStringLiteral("无法读取文件"), databasePath, errno);
    if (!made)
        return FileError::fromErrno(QStringLiteral("无法读取文件"), rebuilt, errno);
    record.database = *database;
    record.ready = *made;
    if (const auto log = stateOf(databasePath + QStringLiteral("-wal")); log && log->size > 0)
        record.log = log;
    record.keptStem = keptStem;
    record.outcome = outcome;
    const QString recordPath = recordPathOf(ready);
    // If the process ends between this and the rename, resume finds a record without a ready file,
    // sees that the database is not the recorded finished file, and just deletes the record.
    if (auto failed = writeRecord(recordPath, record))
        return failed;
    if (RecoveryHooks::refused("ready") || !renameFile(rebuilt, ready)) {
        // The error is built before the unlink, which could overwrite errno.
        const FileError error = FileError::fromErrno(QStringLiteral("无法移动文件"), rebuilt, errno);
        ::unlink(native(recordPath).constData());
        return error;
    }
    return ScratchFile::syncFolder(folder);
}

StoreResult<ReadyFile::Placed> ReadyFile::putInPlace(const QString& databasePath, const QString& ready,
                                                     bool keepOld, const QString& keptStem,
                                                     const QString& damage) {
    const QString folder = QFileInfo(databasePath).path();
    const QString wal = databasePath + QStringLiteral("-wal");
    const QString stem = folder + QLatin1Char('/') + keptStem;
    Placed placed;
    // Reads errno, so it has to be called right after the step that failed. placed is captured by
    // reference, so the error names the log's kept path only once the log has moved.
    const auto failed = [&](const QString& action, const QString& path) -> StoreResult<Placed> {
        const FileError error = FileError::fromErrno(action, path, errno);
        return StoreError(stoppedAt(damage, error, placed.keptLog, ready));
    };
    if (keepOld && sizeOf(databasePath) >= 0) {
        const QString kept = stem + QStringLiteral(".db");
        const auto live = stateOf(databasePath);
        const auto linked = stateOf(kept);
        // A start cut short after this step left the link.
        if (!(live && linked && live->sameFile(*linked))) {
            if (RecoveryHooks::refused("link"))
                return failed(QStringLiteral("无法保留文件"), databasePath);
            // The link is a second name for the same file: the final rename takes away one name,
            // and the old content lives on under the other.
            if (::link(native(databasePath).constData(), native(kept).constData()) != 0) {
                // Another file already has the kept name. It is left alone and the work stops
                // before anything is replaced.
                if (errno == EEXIST)
                    return failed(QStringLiteral("无法保留文件"), kept);
                // A file system without links gets a copy.
                if (auto copied = ScratchFile::copyFile(databasePath, kept))
                    return StoreError(stoppedAt(damage, *copied, QString(), ready));
            }
            // The kept name must be on disk before the rename that takes the old database's own
            // name away.
            if (auto synced = ScratchFile::syncFolder(folder))
                return StoreError(stoppedAt(damage, *synced, QString(), ready));
        }
        placed.keptDatabase = kept;
    }
    RecoveryHooks::stepDone("linked");
    // An empty log holds nothing to keep, so it is deleted instead of moved aside.
    if (sizeOf(wal) == 0)
        ::unlink(native(wal).constData());
    if (sizeOf(wal) > 0) {
        const QString kept = stem + QStringLiteral(".wal-unapplied");
        if (RecoveryHooks::refused("log-aside") || !renameToFreeName(wal, kept))
            return failed(QStringLiteral("无法移动文件"), wal);
        placed.keptLog = kept;
        if (auto synced = ScratchFile::syncFolder(folder))
            return StoreError(stoppedAt(damage, *synced, placed.keptLog, ready));
    } else if (sizeOf(stem + QStringLiteral(".wal-unapplied")) >= 0) {
        // Moved aside by the start this one completes.
        placed.keptLog = stem + QStringLiteral(".wal-unapplied");
    }
    RecoveryHooks::stepDone("log-aside");
    // The index of a log that is no longer there; SQLite makes it anew.
    ::unlink(native(databasePath + QStringLiteral("-shm")).constData());
    if (RecoveryHooks::refused("replace") || !renameFile(ready, databasePath)) {
        // Putting the log back makes its own system call, so errno of the failed rename is saved
        // and restored for the message. Once the log is back, keptLog is empty and the error names
        // no kept log.
        const int error = errno;
        // The log goes back beside the database it belongs to when it can.
        if (!placed.keptLog.isEmpty() && renameToFreeName(placed.keptLog, wal))
            placed.keptLog.clear();
        errno = error;
        return failed(QStringLiteral("无法移动文件"), ready);
    }
    RecoveryHooks::stepDone("replaced");
    // The rename has already happened, so a failed sync is only logged: an error would call ready
    // pending although that name is gone.
    if (auto synced = ScratchFile::syncFolder(folder))
        Log::line(u"[Larkspan] 恢复后的历史数据库已就位，但同步文件夹失败：%@", {synced->description()});
    return placed;
}

// Sorts the leftovers first, settles the finished files next and deletes last. An error returns
// before the deletions, so the records are still there for another start.
StoreResult<std::optional<RecoveryOutcome>> ReadyFile::resume(const QString& databasePath,
                                                              const QDateTime& at) {
    const QDir folder = QFileInfo(databasePath).dir();
    struct Leftover {
        QString ready;
        QString record;
    };
    // Brings a ready file and its record together by process number. The loop below follows that
    // number, which says nothing about age.
    std::map<qint64, Leftover> byProcess;
    QStringList doomed;
    QString unplaced; // a finished file of an earlier version, whose database had gone
    for (const QString& name : folder.entryList({QStringLiteral(".clip-*")},
                                                QDir::Files | QDir::Hidden | QDir::System, QDir::Name)) {
        // Scratch files of a recovery: ".clip-<role>-<pid>.db", its companions and its record.
        static const QRegularExpression scratch(QStringLiteral(
            "^\\.clip-(check|source|alone|rebuilt|ready)-([0-9]+)(\\.db(-wal|-shm|-journal)?|\\.record)$"));
        const auto match = scratch.match(name);
        const qint64 pid = match.captured(2).toLongLong();
        // Files of a process that still runs may be in use and are left alone.
        if (!match.hasMatch() || isRunning(pid))
            continue;
        const QString path = folder.filePath(name);
        // A rebuilt file is spared only when no database is in place and it has rows. The other
        // roles and a ready file's companions go to doomed.
        const QString role = match.captured(1);
        if (role == QLatin1String("ready") && match.captured(3) == QLatin1String(".db"))
            byProcess[pid].ready = path;
        else if (role == QLatin1String("ready") && match.captured(3) == QLatin1String(".record"))
            byProcess[pid].record = path;
        else if (role == QLatin1String("rebuilt") && match.captured(3) == QLatin1String(".db") &&
                 sizeOf(databasePath) < 0 && rowCount(path) > 0)
            unplaced = path;
        else
            doomed << path;
    }

    std::optional<RecoveryOutcome> outcome;
    QStringList setAside;
    const auto setAsideFile = [&](const QString& path) -> std::optional<FileError> {
        // Files set aside in one start share the time in at, so the second gets "-2" from
        // freeName.
        const QString kept = freeName(
            folder.path(), QStringLiteral("clip.unused-") + at.toString(QStringLiteral("yyyyMMdd-HHmmss")),
            QStringLiteral(".db"));
        if (!renameToFreeName(path, kept))
            return FileError::fromErrno(QStringLiteral("无法移动文件"), path, errno);
        setAside << kept;
        Log::line(u"[Larkspan] 上次恢复留下的文件 %@ 不是由现在的历史做成的，没有使用，原样保存为 %@",
                  {path, kept});
        return std::nullopt;
    };
    const auto adopt = [&](const QString& ready, const std::optional<Record>& record) -> StoreResult<void> {
        RecoveryOutcome resumed;
        resumed.kind = RecoveryOutcome::Kind::resumed;
        resumed.reason = QStringLiteral("上次的恢复被中断");
        const bool searchOnly = record && record->outcome.kind == RecoveryOutcome::Kind::searchRebuilt;
        // A search rebuild carried every row over, so its old database is not kept.
        const bool keepOld = !searchOnly && sizeOf(databasePath) >= 0;
        const QString stem =
            record ? record->keptStem : QFileInfo(StoreHealth::keptStem(databasePath, at)).fileName();
        // Without a record the rows must be counted now, since putInPlace takes the ready name
        // away.
        resumed.carried = record ? record->outcome.carried : rowCount(ready);
        resumed.fromIndexes = record ? record->outcome.fromIndexes : 0;
        auto placed = putInPlace(databasePath, ready, keepOld, stem, resumed.reason);
        if (!placed)
            return placed.error();
        // What counting its rows left beside the finished file, which holds one file alone.
        ::unlink(native(ready + QStringLiteral("-shm")).constData());
        if (sizeOf(ready + QStringLiteral("-wal")) == 0)
            ::unlink(native(ready + QStringLiteral("-wal")).constData());
        if (searchOnly) {
            // The log's rows are in the new file.
            if (!placed->keptLog.isEmpty())
                ::unlink(native(placed->keptLog).constData());
            // The recorded outcome is passed on as searchRebuilt, not as resumed, so that its
            // description stays empty.
            RecoveryOutcome silent = record->outcome;
            outcome = silent;
            return {};
        }
        resumed.keptDatabase = placed->keptDatabase;
        resumed.keptLog = placed->keptLog;
        Log::line(u"[Larkspan] 上次被中断的历史恢复已完成：%d 条记录已转入新的历史%@",
                  {QString::number(resumed.carried),
                   resumed.keptDatabase.isEmpty()
                       ? QString()
                       : QStringLiteral("；原数据库文件保存为 ") + resumed.keptDatabase});
        outcome = resumed;
        return {};
    };

    for (const auto& [pid, leftover] : byProcess) {
        std::optional<Record> record;
        if (!leftover.record.isEmpty())
            record = readRecord(leftover.record);
        if (!leftover.ready.isEmpty()) {
            // Only one finished file can be adopted: once outcome is set, later ones are set
            // aside.
            if (!outcome && record && fits(*record, databasePath, leftover.ready)) {
                if (auto adopted = adopt(leftover.ready, record); !adopted)
                    return adopted.error();
            } else if (!outcome && !record && sizeOf(databasePath) < 0 && rowCount(leftover.ready) > 0) {
                // No database in place: nothing is replaced by less.
                if (auto adopted = adopt(leftover.ready, std::nullopt); !adopted)
                    return adopted.error();
            } else if (auto failed = setAsideFile(leftover.ready)) {
                return StoreError(*failed);
            }
        } else if (record && !outcome) {
            // Killed right after the final rename: the finished file is the database now, and
            // the user has yet to hear what happened to the old one.
            const auto database = stateOf(databasePath);
            // The rename kept the inode, so identity is enough; size and time may differ if the
            // database has been written to since.
            if (database && database->sameFile(record->ready)) {
                RecoveryOutcome done = record->outcome;
                const QString stem = folder.filePath(record->keptStem);
                if (done.kind == RecoveryOutcome::Kind::searchRebuilt) {
                    ::unlink(native(stem + QStringLiteral(".wal-unapplied")).constData());
                } else {
                    // Whether a database or log was kept depends on that earlier run, so only
                    // files found now are named.
                    if (sizeOf(stem + QStringLiteral(".db")) >= 0)
                        done.keptDatabase = stem + QStringLiteral(".db");
                    if (sizeOf(stem + QStringLiteral(".wal-unapplied")) >= 0)
                        done.keptLog = stem + QStringLiteral(".wal-unapplied");
                }
                outcome = done;
            }
        }
        if (!leftover.record.isEmpty())
            doomed << leftover.record;
    }
    // An earlier version renamed the database aside before moving its rebuilt file in.
    if (!unplaced.isEmpty()) {
        // Tested again because the loop above may have put a database in place since the scan.
        if (!outcome && sizeOf(databasePath) < 0) {
            if (auto adopted = adopt(unplaced, std::nullopt); !adopted)
                return adopted.error();
        } else if (auto failed = setAsideFile(unplaced)) {
            return StoreError(*failed);
        }
    }
    // Results are ignored: a file that stays is met again by the next start's scan.
    for (const QString& path : std::as_const(doomed))
        ::unlink(native(path).constData());
    if (!setAside.isEmpty()) {
        // If something else is already to be reported, the names join that outcome, and even a
        // silent search rebuild then gets a notice.
        if (!outcome)
            outcome = RecoveryOutcome{RecoveryOutcome::Kind::leftoverSetAside, {}, 0, 0, {}, {}, {}};
        outcome->setAside = setAside;
    }
    // Deleting scratch files alone produces no outcome.
    return outcome;
}
