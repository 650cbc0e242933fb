#pragma once

#include "Storage/Database.h"
#include "Storage/StoreError.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>

// Looks at a history store before anything writes to it. Every check only reads: a store
// that fails one is never written to.
class StoreHealth {
public:
    StoreHealth() = delete;

    // Why the database cannot be trusted: it fails SQLite's quick check (a foreign or stale
    // write-ahead log shows here), it holds tables but not the history's own, or the file is
    // empty beside a log. None for a sound database and for one not made yet. An error when
    // the check could not run (the file is locked beyond the wait, unreadable, or memory or
    // disk space ran out): that is no damage. SQLite only ever looks at the store's own files
    // when unsafeForSQLite() finds nothing; else at a private copy of the file with its log.
    static StoreResult<std::optional<QString>> damage(const QString& databasePath);
    // damage() of a private copy without a log that Larkspan made itself: SQLite reads it where
    // it lies, whatever its header says, and no further copy of it is made.
    static StoreResult<std::optional<QString>> damageOfCopy(const QString& copyPath);
    // damage(), and whether the check ran on the store's own files because the disk had no
    // room for the private copy (as a store was checked before copies were made): the start
    // goes on, and the user hears that the disk is nearly full.
    struct Checked {
        std::optional<QString> damage;
        bool withoutCopy = false;
    };
    static StoreResult<Checked> check(const QString& databasePath);
    // Why SQLite may not run on the store's own files before they were checked, found without
    // SQLite: a write-ahead log or rollback journal beside the file (SQLite would apply it,
    // or delete it beside an empty file), or a file whose size disagrees with its header.
    // None for a plain database file alone.
    static std::optional<QString> unsafeForSQLite(const QString& databasePath);
    // Why the search index cannot be read back; none when every entry reads. Safe on a worker
    // thread: it uses a connection of its own.
    static std::optional<QString> searchIndexDamage(const QString& databasePath);
    // The first of the paths (the store's folders, the database and its companions, when
    // present) that this user may not write.
    static std::optional<FileError> unwritable(const QStringList& paths);
    // Where a store's files were set aside: the database, and its write-ahead log under a
    // name SQLite never pairs with a database (empty when there was none).
    struct Kept {
        QString database;
        QString log;
    };
    // Renames the database to "clip.damaged-<time>.db" beside it and its "-wal" to
    // "clip.damaged-<time>.wal-unapplied", so that opening the kept database never applies the
    // log; the "-shm" index, which only describes the log, goes. On failure every file keeps
    // its name.
    static StoreResult<Kept> moveAside(const QString& databasePath, const QDateTime& at);
    // The free name "<folder>/clip.damaged-<time>[-n]" that kept files take, with ".db" for
    // the database and ".wal-unapplied" for its log.
    static QString keptStem(const QString& databasePath, const QDateTime& at);
    // The same for the log alone: the database stays where it is.
    static StoreResult<QString> moveLogAside(const QString& databasePath, const QDateTime& at);
    // Why the history cannot be opened at all, said so that the user can act on it: a disk
    // without room, a folder where the database should be. Other failures come back unchanged.
    // freeBytes: the room left on the store's disk, when known.
    static StoreError explainOpenFailure(const QString& databasePath, const StoreError& failure,
                                         std::optional<qint64> freeBytes);
    // The room left for this user on the disk holding path; none when it cannot be told.
    static std::optional<qint64> freeBytes(const QString& path);
    // A database path that holds something other than a file (a folder, a device).
    static std::optional<FileError> notAFile(const QString& databasePath);
};
