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
    // write-ahead log shows here), or it holds tables but not the history's own. None for a
    // sound database and for one not made yet. An error when the check could not run (the
    // file is locked beyond the wait, unreadable, or memory ran out): that is no damage.
    static DatabaseResult<std::optional<QString>> damage(const QString& databasePath);
    // Why the search index cannot be read back; none when every entry reads. Safe on a worker
    // thread: it uses a connection of its own.
    static std::optional<QString> searchIndexDamage(const QString& databasePath);
    // The first of the paths (the store's folders, the database and its companions, when
    // present) that this user may not write.
    static std::optional<FileError> unwritable(const QStringList& paths);
    // Renames the database and its "-wal" and "-shm" together to "clip.damaged-<time>.db…"
    // beside it, so SQLite still reads them as one; gives the new database path. On failure
    // every file keeps its name.
    static StoreResult<QString> moveAside(const QString& databasePath, const QDateTime& at);
};
