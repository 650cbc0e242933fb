#pragma once

#include "Storage/Database.h"
#include "Storage/StoreError.h"

#include <QDateTime>
#include <QString>

#include <optional>

// What opening does with a history that failed its check: it keeps every row that can still be
// read. Nothing here writes to the damaged files; they are read, then set aside or replaced.
class StoreRecovery {
public:
    StoreRecovery() = delete;

    struct Outcome {
        enum class Kind {
            // The database alone was sound: only its write-ahead log was set aside.
            logSetAside,
            // Only the search index was damaged: the store was made anew from every row.
            searchRebuilt,
            // The rows that could be read were carried into a new store; the damaged files
            // were set aside.
            salvaged,
        };
        Kind kind = Kind::salvaged;
        QString reason;       // why the check failed
        qint64 carried = 0;   // rows in the new store
        QString keptDatabase; // the set-aside database, when there is one
        QString keptLog;      // the set-aside log, under a name SQLite never applies

        // The alert text of a salvage: how many entries were carried over and which kept file
        // is the database.
        QString description() const;
    };

    // Recovers the store at databasePath (not open anywhere), which failed its check for
    // damage. Logs one line saying what was kept and what was set aside. On failure nothing
    // the user had is lost: the files stay, or stay set aside.
    static StoreResult<Outcome> recover(const QString& databasePath, const QString& damage,
                                        const QDateTime& at);

    // Copies every row of clip_item that can be read in source into target's clip_item, row by
    // row: a row that fails to read is skipped, and a damaged page only costs its own rows.
    // A row whose id target already holds is left out. keepRowids keeps each row's rowid.
    struct Copied {
        qint64 rows = 0;   // copied
        bool whole = true; // every row was read without a failure
    };
    static DatabaseResult<Copied> copyReadableRows(Database& source, Database& target, bool keepRowids);
};
