#pragma once

#include "Storage/RecoveryOutcome.h"
#include "Storage/StoreError.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <optional>

// The finished file of a recovery, ".clip-ready-<pid>.db", and its record
// ".clip-ready-<pid>.record": what it was made from (the database and log it replaces, by
// identity and state) and what putting it in place does. A finished file is put in place only
// while the database it was made from is still the one there; anything else is set aside.
// Runs on the thread that opens the store (a worker at launch).
class ReadyFile {
public:
    ReadyFile() = delete;

    // A file's identity and state: a change of any of them is another file or another state.
    struct FileState {
        qint64 device = 0;
        qint64 inode = 0;
        qint64 size = 0;
        qint64 modifiedNs = 0;
        QByteArray headDigest; // SHA-256 of its first 64 KiB: the database header and first page

        bool sameFile(const FileState& other) const { return device == other.device && inode == other.inode; }
        bool operator==(const FileState&) const = default;
    };
    static std::optional<FileState> stateOf(const QString& path);

    struct Record {
        FileState database;
        std::optional<FileState> log;
        FileState ready;
        // The name the kept files take in the store's folder, without ".db" / ".wal-unapplied".
        QString keptStem;
        // kind (searchRebuilt or salvaged), reason, carried, fromIndexes.
        RecoveryOutcome outcome;
    };

    static QString readyPath(const QString& folder, qint64 pid);
    static QString recordPathOf(const QString& readyPath);

    // Makes the rebuilt file at rebuilt the ready file of this process: writes its record of
    // the database at databasePath as it is now, then renames, each synced. On failure the
    // record is gone and rebuilt keeps its name.
    static std::optional<FileError> finish(const QString& databasePath, const QString& rebuilt,
                                           const QString& ready, const QString& keptStem,
                                           const RecoveryOutcome& outcome);

    struct Placed {
        QString keptDatabase;
        QString keptLog;
    };
    // Puts the finished file at ready in the database's place. The old database is first kept
    // as keptStem + ".db" (a second link to it, or a copy) when keepOld, and its log is renamed
    // to keptStem + ".wal-unapplied", so that SQLite never pairs it with the new file; then
    // one rename replaces the database. Every step is synced before the next, and a start
    // after any of them completes the rest.
    static StoreResult<Placed> putInPlace(const QString& databasePath, const QString& ready, bool keepOld,
                                          const QString& keptStem, const QString& damage);

    // Before the check at launch: completes a recovery that was cut short while the database it
    // was made from is still in place, reports one whose last step was done but never said,
    // sets aside finished files that fit nothing, and removes the scratch files of ended
    // processes. None when there was nothing to do.
    static StoreResult<std::optional<RecoveryOutcome>> resume(const QString& databasePath,
                                                              const QDateTime& at);
};
