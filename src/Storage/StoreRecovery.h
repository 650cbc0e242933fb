#pragma once

#include "Storage/RecoveryOutcome.h"
#include "Storage/StoreError.h"

#include <QDateTime>
#include <QString>

#include <optional>

// What opening does with a history that failed its check: it keeps every row that can still be
// read. SQLite only ever reads private copies of the damaged files; the store's own files are
// kept (linked or renamed aside) and the rebuilt file takes the database's name in one rename,
// so there is no moment without a clip.db. Runs on the thread that opens the store (a worker
// at launch); it touches no Qt object of another thread.
class StoreRecovery {
public:
    StoreRecovery() = delete;

    using Outcome = RecoveryOutcome;

    // Recovers the store at databasePath (not open anywhere), which failed its check for
    // damage. Logs one line saying what was kept and what was set aside. On failure nothing
    // the user had is lost, and the error says where every file is. A failure that is no
    // damage (no room, no permission, an I/O error) ends it before anything is replaced.
    static StoreResult<Outcome> recover(const QString& databasePath, const QString& damage,
                                        const QDateTime& at);

    // Before the check at launch: see ReadyFile::resume.
    static StoreResult<std::optional<Outcome>> resume(const QString& databasePath, const QDateTime& at);
};
