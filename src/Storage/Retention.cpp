#include "Storage/Retention.h"

#include "Storage/ClipRows.h"
#include "Storage/Database.h"
#include "Storage/FileReaper.h"
#include "Storage/SearchIndex.h"
#include "Storage/StoreSQL.h"

#include <QCoreApplication>
#include <QMultiHash>
#include <QTimer>

#include <algorithm>

using StoreSQL::run;
using StoreSQL::scalar;
using StoreSQL::text;

StoreResult<qint64> Retention::enforce(qint64 maxItems, qint64 maxDays, qint64 maxBytes,
                                       std::function<void()> filesRemoved) {
    bool more = false;
    QStringList unreferenced;
    auto deleted = pass({maxItems, maxDays, maxBytes}, std::nullopt, more, unreferenced);
    if (!deleted)
        return deleted.error();
    m_reaper.remove(std::move(unreferenced), std::move(filesRemoved));
    return *deleted;
}

void Retention::enforceInSteps(qint64 maxItems, qint64 maxDays, qint64 maxBytes, Done done) {
    const Limits limits{maxItems, maxDays, maxBytes};
    if (m_stepped) {
        // The step already due carries on with the newest limits.
        m_stepped->limits = limits;
        if (done)
            m_stepped->done.emplace_back(std::move(done), true);
        return;
    }
    m_stepped = Stepped{limits, 0, {}};
    if (done)
        m_stepped->done.emplace_back(std::move(done), false);
    // A commit of a step would copy the log's pages back into the database, with a sync to
    // disk, when the log has grown long: the checkpoint of a long pass runs at its end, off
    // the main thread.
    m_stepped->checkpointDeferred =
        m_database.execute(QStringLiteral("PRAGMA wal_autocheckpoint = 0;")).hasValue();
    runStep();
}

void Retention::runStep() {
    if (!m_stepped)
        return;
    bool more = false;
    QStringList unreferenced;
    const auto deleted = pass(m_stepped->limits, stepRows, more, unreferenced);
    if (deleted)
        m_stepped->deleted += *deleted;
    if (deleted && more) {
        m_stepped->steps += 1;
        m_reaper.remove(std::move(unreferenced), {});
        // Input and painting come between two steps.
        if (QCoreApplication::instance())
            QTimer::singleShot(0, m_context, [this] { runStep(); });
        else
            runStep();
        return;
    }
    // A failure ends the pass; what earlier steps deleted stays deleted.
    const StoreResult<qint64> result = deleted ? StoreResult<qint64>(m_stepped->deleted) : deleted;
    auto done = std::move(m_stepped->done);
    const bool checkpoint = m_stepped->checkpointDeferred && m_stepped->steps > 0;
    if (m_stepped->checkpointDeferred)
        (void)m_database.execute(QStringLiteral("PRAGMA wal_autocheckpoint = 1000;"));
    m_stepped.reset();
    m_reaper.remove(
        std::move(unreferenced),
        [result, done = std::move(done)] {
            for (const auto& [each, joined] : done)
                each(result, joined);
        },
        checkpoint && !m_database.writesStopped());
}

StoreResult<qint64> Retention::pass(const Limits& limits, std::optional<qint64> mostRows, bool& more,
                                    QStringList& unreferenced) {
    if (m_database.writesStopped())
        return DatabaseError::step(QStringLiteral("attempt to write a readonly database"));
    // One commit: the rows are chosen and deleted by set; their files go only after it.
    auto transaction = Transaction::begin(m_database, Transaction::Lock::immediate);
    if (!transaction)
        return transaction.error();
    const double cutoff = StoreSQL::nowSeconds() + double(limits.maxDays) * -86400.0;
    if (auto marked = mark(cutoff, limits.maxItems, limits.maxBytes); !marked)
        return marked.error();
    auto marked = scalar(m_database, QStringLiteral("SELECT COUNT(*) FROM temp.retention_doomed"));
    if (!marked)
        return marked.error();
    more = mostRows && *marked && **marked > *mostRows;
    // Every rule deletes oldest first, so the oldest of the marked rows are a pass of their own.
    if (more) {
        if (auto kept = run(m_database,
                            QStringLiteral("DELETE FROM temp.retention_doomed WHERE id NOT IN ("
                                           "SELECT d.id FROM temp.retention_doomed d JOIN clip_item c ON "
                                           "c.rowid = d.id ORDER BY c.created_at, c.rowid LIMIT ?)"),
                            {*mostRows});
            !kept)
            return kept.error();
    }
    auto deleted = deleteMarked(unreferenced);
    if (!deleted)
        return deleted.error();
    if (auto committed = transaction->commit(); !committed) {
        unreferenced.clear();
        return committed.error();
    }
    return *deleted;
}

StoreResult<void> Retention::mark(double cutoff, qint64 maxItems, qint64 maxBytes) {
    Database& db = m_database;
    if (auto done =
            db.execute(QStringLiteral("CREATE TEMP TABLE IF NOT EXISTS retention_doomed "
                                      "(id INTEGER PRIMARY KEY); DELETE FROM temp.retention_doomed;"));
        !done)
        return done.error();
    // By age, then by count, then by total size; each step sees what the one before left.
    if (auto done = run(db,
                        QStringLiteral("INSERT INTO temp.retention_doomed SELECT rowid FROM clip_item "
                                       "WHERE pinned = 0 AND created_at < ?"),
                        {cutoff});
        !done)
        return done;
    if (auto done =
            run(db,
                QStringLiteral("INSERT INTO temp.retention_doomed SELECT rowid FROM clip_item "
                               "WHERE pinned = 0 AND rowid NOT IN (SELECT id FROM temp.retention_doomed) "
                               "ORDER BY created_at DESC LIMIT -1 OFFSET ?"),
                {std::max<qint64>(maxItems, 0)});
        !done)
        return done;
    auto total = scalar(db, QStringLiteral("SELECT COALESCE(SUM(byte_size), 0) FROM clip_item "
                                           "WHERE rowid NOT IN (SELECT id FROM temp.retention_doomed)"));
    if (!total)
        return total.error();
    const qint64 bytes = *total ? **total : 0;
    if (!(maxBytes < bytes))
        return {};
    // A new clip that alone exceeds the limit would have every older row deleted for nothing,
    // itself last: while the newest unpinned row does not fit by itself, size deletes nothing.
    auto newest = scalar(db, QStringLiteral("SELECT MAX(byte_size, 0) FROM clip_item WHERE pinned = 0 "
                                            "ORDER BY created_at DESC, rowid DESC LIMIT 1"));
    if (!newest)
        return newest.error();
    if (*newest && **newest > maxBytes)
        return {};
    // The oldest rows while what is left still exceeds the limit: a row goes when the rows
    // before it freed less than the excess. A damaged negative size frees nothing.
    return run(db,
               QStringLiteral("INSERT INTO temp.retention_doomed SELECT id FROM ("
                              "SELECT rowid AS id, SUM(MAX(byte_size, 0)) OVER (ORDER BY created_at, rowid "
                              "ROWS UNBOUNDED PRECEDING) - MAX(byte_size, 0) AS freed_before FROM clip_item "
                              "WHERE pinned = 0 AND rowid NOT IN (SELECT id FROM temp.retention_doomed)) "
                              "WHERE freed_before < ?"),
               {bytes - std::max<qint64>(maxBytes, 0)});
}

StoreResult<qint64> Retention::deleteMarked(QStringList& unreferenced) {
    Database& db = m_database;
    // The doomed rows' files, by the content hash their names carry.
    QMultiHash<QString, QString> filesByHash;
    const auto files =
        m_rows.filesNamed(QStringLiteral(" WHERE rowid IN (SELECT id FROM temp.retention_doomed)"));
    if (!files)
        return files.error();
    for (const QString& path : *files)
        if (const auto hash = FileReaper::hashNamed(path); hash && !filesByHash.contains(*hash, path))
            filesByHash.insert(*hash, path);
    auto count = scalar(db, QStringLiteral("SELECT COUNT(*) FROM temp.retention_doomed"));
    if (!count)
        return count.error();
    (void)m_index.removeItems(QStringLiteral("SELECT id FROM temp.retention_doomed"));
    if (auto done = run(db, QStringLiteral("DELETE FROM clip_item WHERE pinned = 0 AND "
                                           "rowid IN (SELECT id FROM temp.retention_doomed)"));
        !done)
        return done.error();
    // Rows with equal content share their files: only hashes no remaining row has lose theirs.
    auto named = db.prepare(QStringLiteral("SELECT EXISTS (SELECT 1 FROM clip_item WHERE content_hash = ?)"));
    if (!named)
        return named.error();
    for (const QString& hash : filesByHash.uniqueKeys()) {
        auto row = (*named)->bind({text(hash)}).step();
        if (!row)
            return row.error();
        if (*row && (*named)->columnInt64(0) == 0)
            unreferenced << filesByHash.values(hash);
    }
    return count && *count ? **count : 0;
}
