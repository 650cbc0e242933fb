#pragma once

#include <QString>
#include <QStringList>

// What opening did with a history that failed its check, or with what an earlier recovery left.
struct RecoveryOutcome {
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
        // Only files an earlier recovery left were set aside: they were not made from the
        // history in place, which stays as it is.
        leftoverSetAside,
    };
    Kind kind = Kind::salvaged;
    QString reason;         // why the check failed
    qint64 carried = 0;     // rows in the new store
    qint64 fromIndexes = 0; // of them, rows made again from the indexes, search texts and files
    QString keptDatabase;   // the kept database, when there is one
    QString keptLog;        // the kept log, under a name SQLite never applies
    // Finished files of earlier recoveries that were not made from the history in place: kept
    // under these names, never put in place.
    QStringList setAside;

    // The notice to the user; empty for a silent rebuild of the search index.
    QString description() const;
};
