#pragma once

#include "Storage/Database.h"

#include <QString>

#include <memory>
#include <optional>

// Reads every row of a damaged history that can still be read. Runs on the thread that opens
// the store (a worker at launch), on connections of its own to private copies.
// A failure that says nothing of the file (no room, no permission, an I/O error) ends the
// work with that error: it never counts as damage, so nothing is replaced by less.
class RowSalvage {
public:
    RowSalvage() = delete;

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

    // The item table and its indexes pass SQLite's page check: every row is counted. None when
    // they are damaged or absent; an error when the check could not run.
    static DatabaseResult<std::optional<qint64>> soundItemCount(Database& db);
    // The database holds a clip_item table; an error when that cannot be read for want of
    // room, permission or a working disk.
    static DatabaseResult<bool> hasItemTable(Database& db);

    // Gives rows that lost their time one that sorts them below every row that kept it: their
    // payload file's time when it is older, else the oldest kept time. With no time kept at
    // all, at (the recovery's). Retention never deletes them sooner than their neighbours.
    static DatabaseResult<void> dateUndatedRows(Database& target, double at);
};
