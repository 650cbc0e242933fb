#pragma once

#include "Storage/StoreError.h"

#include <QStringList>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

class ClipRows;
class Database;
class FileReaper;
class QObject;
class SearchIndex;

// Deletes unpinned rows by age, then count, then total size (not while the newest unpinned row
// alone exceeds that limit), choosing and deleting them by set in one commit; their files go afterwards
// through the file reaper. A long pass runs in steps, one per turn of the event loop. Runs on the store's
// thread, on the store's connection.
class Retention {
public:
    // The most rows one step of a stepped pass deletes.
    static constexpr qint64 stepRows = 200;

    // context: the store's main-thread object, which receives the later steps.
    Retention(Database& database, ClipRows& rows, SearchIndex& index, FileReaper& reaper, QObject* context)
        : m_database(database), m_rows(rows), m_index(index), m_reaper(reaper), m_context(context) {}

    // The whole pass in one commit; gives the rows deleted. filesRemoved, when given, runs on
    // this thread once their files are gone.
    StoreResult<qint64> enforce(qint64 maxItems, qint64 maxDays, qint64 maxBytes,
                                std::function<void()> filesRemoved = {});

    // deleted: the rows the whole pass deleted, or the failure that ended it; joined: this call
    // found the pass running and only gave it newer limits.
    using Done = std::function<void(const StoreResult<qint64>& deleted, bool joined)>;
    // enforce() in steps of at most stepRows rows, the first at once and each further one in a
    // later turn of the event loop. A call while a pass runs gives it the newer limits. done
    // runs once the rows and their files are gone.
    void enforceInSteps(qint64 maxItems, qint64 maxDays, qint64 maxBytes, Done done = {});

private:
    struct Limits {
        qint64 maxItems;
        qint64 maxDays;
        qint64 maxBytes;
    };
    struct Stepped {
        Limits limits;
        qint64 deleted = 0;
        std::vector<std::pair<Done, bool>> done; // with joined
        bool checkpointDeferred = false;
        int steps = 0; // before the current one
    };

    void runStep();
    // Deletes what the limits doom, at most mostRows of the oldest (more tells whether others
    // remain), in one commit; leaves the files no remaining row names in unreferenced.
    StoreResult<qint64> pass(const Limits& limits, std::optional<qint64> mostRows, bool& more,
                             QStringList& unreferenced);
    // Fills temp.retention_doomed with the rows retention deletes by age, count and total size.
    StoreResult<void> mark(double cutoff, qint64 maxItems, qint64 maxBytes);
    // Deletes the marked rows and their search rows; adds the files no remaining row names to
    // unreferenced; gives the rows deleted. Inside the caller's transaction.
    StoreResult<qint64> deleteMarked(QStringList& unreferenced);

    Database& m_database;
    ClipRows& m_rows;
    SearchIndex& m_index;
    FileReaper& m_reaper;
    QObject* m_context;
    std::optional<Stepped> m_stepped;
};
