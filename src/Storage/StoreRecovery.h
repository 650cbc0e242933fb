#pragma once

#include "Storage/Database.h"
#include "Storage/StoreError.h"

#include <QDateTime>
#include <QString>

#include <optional>

// What opening does with a history that failed its check: it keeps every row that can still be
// read. SQLite only ever reads private copies of the damaged files; the store's own files are
// kept (linked or renamed aside) and the rebuilt file takes the database's name in one rename,
// so there is no moment without a clip.db.
class StoreRecovery {
public:
    StoreRecovery() = delete;

    struct Outcome {
        enum class Kind {
            // No row could be read through the write-ahead log, and the database alone was
            // sound: only the log was set aside.
            logSetAside,
            // Only the search index was damaged: the store was made anew from every row.
            searchRebuilt,
            // The rows that could be read were carried into a new store; the damaged files
            // were kept.
            salvaged,
            // A recovery cut short at the last start was completed.
            resumed,
        };
        Kind kind = Kind::salvaged;
        QString reason;        // why the check failed
        qint64 carried = 0;    // rows in the new store
        qint64 fromIndexes = 0; // of them, rows made again from the indexes, search texts and files
        QString keptDatabase;  // the kept database, when there is one
        QString keptLog;       // the kept log, under a name SQLite never applies

        // The notice to the user; empty for a silent rebuild of the search index.
        QString description() const;
    };

    // Recovers the store at databasePath (not open anywhere), which failed its check for
    // damage. Logs one line saying what was kept and what was set aside. On failure nothing
    // the user had is lost, and the error says where every file is.
    static StoreResult<Outcome> recover(const QString& databasePath, const QString& damage,
                                        const QDateTime& at);

    // Before the check at launch: completes a recovery that was cut short (its rebuilt file
    // was finished) and removes the scratch files of one that was not. None when there was
    // nothing to complete.
    static StoreResult<std::optional<Outcome>> resume(const QString& databasePath, const QDateTime& at);

    // Copies every row of clip_item that can be read in source into target's clip_item, row by
    // row: a row that fails to read is skipped, and a damaged page only costs its own rows.
    // A row whose id target already holds is left out. keepRowids keeps each row's rowid.
    struct Copied {
        qint64 rows = 0;   // copied
        bool whole = true; // every row was read without a failure
    };
    static DatabaseResult<Copied> copyReadableRows(Database& source, Database& target, bool keepRowids);

    // Rows the item table no longer gives, made again from what else names them: its indexes
    // (id, content hash, time, pinned, size), the search table's copy of the texts, and the
    // payload and thumbnail files in blobsFolder named by the hash. A row needs its hash and
    // a readable payload file; its source application is lost. Gives the rows added.
    static DatabaseResult<qint64> rebuildFromIndexes(Database& source, Database& target,
                                                     const QString& blobsFolder);

    // Opens a copy of a store for recovery: read-only, and accepting a file shorter than its
    // header says, as an interrupted copy leaves it.
    static DatabaseResult<std::unique_ptr<Database>> openDamaged(const QString& path);
};
