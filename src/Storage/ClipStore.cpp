#include "Storage/ClipStore.h"

#include "Platform/Log.h"
#include "Shared/AppPaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextBoundaryFinder>
#include <QTimeZone>
#include <QUuid>

#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kColumns = QStringLiteral("id, kind, preview, payload_path, thumb_path, content_hash, "
                                        "byte_size, source_app, created_at, pinned, ocr_text");

const QString kCreateSearchTable = QStringLiteral(
    "CREATE VIRTUAL TABLE clip_fts\nUSING fts5(item_id UNINDEXED, preview, ocr_text, tokenize='trigram');");

double nowSeconds() {
    return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

double secondsOf(const QDateTime& date) {
    return double(date.toMSecsSinceEpoch()) / 1000.0;
}

QDateTime dateOf(double seconds) {
    return QDateTime::fromMSecsSinceEpoch(qint64(std::llround(seconds * 1000.0)), Qt::UTC);
}

SQLValue text(const QString& value) {
    return value;
}
SQLValue optionalText(const std::optional<QString>& value) {
    return value ? SQLValue(*value) : SQLValue(std::monostate{});
}

// User-perceived characters: "😀😀" is two.
int graphemeCount(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}

// The database holds everything the user copied: only its owner may read it. SQLite gives
// the -wal and -shm companions the database file's mode.
std::optional<FileError> makePrivateFile(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::nullopt; // let the database open report it
    struct stat info {};
    const bool ok = ::fstat(fd, &info) == 0 && ((info.st_mode & 07777) == 0600 || ::fchmod(fd, 0600) == 0);
    const int error = errno;
    ::close(fd);
    if (!ok)
        return FileError::fromErrno(QStringLiteral("无法设置文件权限"), path, error);
    return std::nullopt;
}

// Runs a prepared statement to the end.
StoreResult<void> run(Database& db, const QString& sql, const std::vector<SQLValue>& values) {
    auto statement = db.prepare(sql);
    if (!statement)
        return statement.error();
    auto done = (*statement)->bind(values).step();
    while (done && *done)
        done = (*statement)->step();
    if (!done)
        return done.error();
    return {};
}

// The first column of the first row as an integer, absent when there is no row.
StoreResult<std::optional<qint64>> scalar(Database& db, const QString& sql,
                                          const std::vector<SQLValue>& values = {}) {
    auto statement = db.prepare(sql);
    if (!statement)
        return statement.error();
    auto row = (*statement)->bind(values).step();
    if (!row)
        return row.error();
    if (!*row || (*statement)->columnIsNull(0))
        return std::optional<qint64>{};
    return std::optional<qint64>((*statement)->columnInt64(0));
}

} // namespace

ClipStore::ClipStore(BlobStore blobs, std::unique_ptr<Database> database)
    : m_blobs(std::move(blobs)), m_database(std::move(database)) {}

ClipStore::~ClipStore() = default;

StoreResult<std::unique_ptr<ClipStore>> ClipStore::open(const std::optional<QString>& root) {
    const QString folder = root ? *root : AppPaths::applicationSupport();
    auto blobs = BlobStore::open(folder);
    if (!blobs)
        return blobs.error();
    const QString path = blobs->root() + QStringLiteral("/clip.db");
    if (auto error = makePrivateFile(path))
        return *error;
    auto database = Database::open(path);
    if (!database)
        return database.error();
    std::unique_ptr<ClipStore> store(new ClipStore(std::move(*blobs), std::move(*database)));
    if (auto migrated = store->migrate(); !migrated)
        return migrated.error();
    if (!root) {
        if (auto repointed = store->repointLegacyPaths(); !repointed)
            return repointed.error();
    }
    store->checkRecencyOrder();
    return store;
}

// ---- schema ----

StoreResult<void> ClipStore::migrate() {
    Database& db = *m_database;
    const QString steps[] = {
        QStringLiteral("CREATE TABLE IF NOT EXISTS clip_item (\n"
                       "    id TEXT PRIMARY KEY NOT NULL,\n"
                       "    kind INTEGER NOT NULL,\n"
                       "    preview TEXT NOT NULL DEFAULT '',\n"
                       "    payload_path TEXT NOT NULL,\n"
                       "    thumb_path TEXT,\n"
                       "    content_hash TEXT NOT NULL,\n"
                       "    byte_size INTEGER NOT NULL DEFAULT 0,\n"
                       "    source_app TEXT,\n"
                       "    created_at REAL NOT NULL,\n"
                       "    pinned INTEGER NOT NULL DEFAULT 0,\n"
                       "    ocr_text TEXT NOT NULL DEFAULT ''\n"
                       ");"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_clip_created ON clip_item(created_at DESC);"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_clip_hash ON clip_item(content_hash);"),
        QStringLiteral("CREATE VIRTUAL TABLE IF NOT EXISTS clip_fts\n"
                       "USING fts5(item_id UNINDEXED, preview, ocr_text, tokenize='trigram');"),
    };
    for (const QString& sql : steps) {
        if (auto done = db.execute(sql); !done)
            return done.error();
    }
    auto hasOCR = hasColumn(QStringLiteral("ocr_text"));
    if (!hasOCR)
        return hasOCR.error();
    if (!*hasOCR) {
        if (auto done = db.execute(
                QStringLiteral("ALTER TABLE clip_item ADD COLUMN ocr_text TEXT NOT NULL DEFAULT '';"));
            !done)
            return done.error();
    }
    // Serves the list order (pinned first, newest first) and the retention passes. Created
    // after ocr_text exists so that a legacy table gets it too.
    if (auto done = db.execute(QStringLiteral(
            "CREATE INDEX IF NOT EXISTS idx_clip_order ON clip_item(pinned DESC, created_at DESC);"));
        !done)
        return done.error();
    auto version = scalar(db, QStringLiteral("PRAGMA user_version;"));
    if (!version)
        return version.error();
    if (*version && **version > 2)
        return {};
    return rebuildSearchIndex();
}

StoreResult<bool> ClipStore::hasColumn(const QString& name) {
    auto statement = m_database->prepare(QStringLiteral("PRAGMA table_info(clip_item);"));
    if (!statement)
        return statement.error();
    for (;;) {
        auto row = (*statement)->step();
        if (!row)
            return row.error();
        if (!*row)
            return false;
        const auto column = (*statement)->columnText(1);
        if (column && *column == name)
            return true;
    }
}

StoreResult<void> ClipStore::rebuildSearchIndex() {
    Database& db = *m_database;
    if (auto done = db.execute(QStringLiteral("DROP TABLE IF EXISTS clip_fts;")); !done)
        return done.error();
    if (auto done = db.execute(kCreateSearchTable); !done)
        return done.error();
    // Rows first in time order, so that the search table's rowids follow recency.
    if (auto ordered = renumberByRecency(); !ordered)
        return ordered.error();
    if (auto done = db.execute(QStringLiteral("INSERT INTO clip_fts(rowid, item_id, preview, ocr_text)\n"
                                              "SELECT rowid, id, preview, ocr_text FROM clip_item;"));
        !done)
        return done.error();
    if (auto done = db.execute(QStringLiteral("PRAGMA user_version = 3;")); !done)
        return done.error();
    return {};
}

StoreResult<void> ClipStore::repointLegacyPaths() {
    const QString legacy =
        QDir(AppPaths::applicationSupportParent()).filePath(AppPaths::legacyFolderName()) + QLatin1Char('/');
    const QString current = m_blobs.root() + QLatin1Char('/');
    if (legacy == current)
        return {};
    auto count = scalar(*m_database,
                        QStringLiteral("SELECT COUNT(*) FROM clip_item WHERE instr(payload_path, ?) = 1 "
                                       "OR instr(COALESCE(thumb_path, ''), ?) = 1"),
                        {text(legacy), text(legacy)});
    if (!count)
        return count.error();
    if (!*count || **count <= 0)
        return {};
    if (auto done =
            run(*m_database,
                QStringLiteral("UPDATE clip_item SET payload_path = replace(payload_path, ?, ?), "
                               "thumb_path = replace(thumb_path, ?, ?) "
                               "WHERE instr(payload_path, ?) = 1 OR instr(COALESCE(thumb_path, ''), ?) = 1"),
                {text(legacy), text(current), text(legacy), text(current), text(legacy), text(legacy)});
        !done)
        return done.error();
    Log::line(u"[Larkspan] 库内路径已对齐到 %@", {current});
    return {};
}

// ---- recency order of rowids ----
//
// A search of 3 or more characters walks the search table newest first and stops at the
// limit, instead of building the whole match set of a common term. That needs two things,
// which every write below keeps and which opening checks: each search row has the rowid
// of its item's row, and rowids grow with created_at. A write that cannot keep the order
// (a date earlier than the newest) turns the walk off until the next opening restores it;
// searches then take the plain IN form, with the same results.

void ClipStore::checkRecencyOrder() {
    m_recencyOrdered = false;
    auto mismatched =
        scalar(*m_database, QStringLiteral("SELECT COUNT(*) FROM clip_fts f LEFT JOIN clip_item c "
                                           "ON c.rowid = f.rowid WHERE c.id IS NOT f.item_id"));
    auto disordered =
        scalar(*m_database, QStringLiteral("SELECT COUNT(*) FROM (SELECT created_at - "
                                           "LAG(created_at) OVER (ORDER BY rowid) AS d FROM clip_item) "
                                           "WHERE d < 0"));
    if (!mismatched || !disordered || !*mismatched || !*disordered)
        return;
    if (**mismatched == 0 && **disordered == 0) {
        m_recencyOrdered = true;
        return;
    }
    // Restore the order once, in one transaction; on failure searches keep the plain form.
    Database& db = *m_database;
    if (!db.execute(QStringLiteral("BEGIN IMMEDIATE;")))
        return;
    const bool ok =
        db.execute(QStringLiteral("DROP TABLE IF EXISTS temp.search_copy;"
                                  "CREATE TEMP TABLE search_copy AS "
                                  "SELECT rowid AS old, item_id, preview, ocr_text FROM clip_fts;"
                                  "DELETE FROM clip_fts;")) &&
        renumberByRecency() &&
        db.execute(QStringLiteral("INSERT INTO clip_fts(rowid, item_id, preview, ocr_text) "
                                  "SELECT c.rowid, s.item_id, s.preview, s.ocr_text FROM temp.search_copy s "
                                  "JOIN clip_item c ON c.id = s.item_id "
                                  "WHERE s.old IN (SELECT MIN(old) FROM temp.search_copy GROUP BY item_id);"
                                  "DROP TABLE temp.search_copy;"));
    if (!ok || !db.execute(QStringLiteral("COMMIT;"))) {
        db.execute(QStringLiteral("ROLLBACK;"));
        return;
    }
    m_recencyOrdered = true;
}

StoreResult<void> ClipStore::renumberByRecency() {
    auto disordered =
        scalar(*m_database, QStringLiteral("SELECT COUNT(*) FROM (SELECT created_at - "
                                           "LAG(created_at) OVER (ORDER BY rowid) AS d FROM clip_item) "
                                           "WHERE d < 0"));
    if (!disordered)
        return disordered.error();
    if (*disordered && **disordered == 0)
        return {};
    // New rowids above every current one, so no update collides with a row not yet moved.
    auto done = m_database->execute(
        QStringLiteral("DROP TABLE IF EXISTS temp.recency;"
                       "CREATE TEMP TABLE recency (old INTEGER PRIMARY KEY, rank INTEGER NOT NULL);"
                       "INSERT INTO temp.recency SELECT rowid, ROW_NUMBER() OVER (ORDER BY created_at, "
                       "rowid) FROM clip_item;"
                       "UPDATE clip_item SET rowid = (SELECT MAX(old) FROM temp.recency) + "
                       "(SELECT rank FROM temp.recency WHERE old = clip_item.rowid);"
                       "DROP TABLE temp.recency;"));
    if (!done)
        return done.error();
    return {};
}

StoreResult<void> ClipStore::setCreatedAt(const QString& id, double seconds) {
    Database& db = *m_database;
    auto newest = scalar(db, QStringLiteral("SELECT MAX(rowid) FROM clip_item"));
    if (!newest)
        return newest.error();
    auto latest = m_database->prepare(QStringLiteral("SELECT MAX(created_at) FROM clip_item WHERE id <> ?"));
    if (!latest)
        return latest.error();
    auto row = (*latest)->bind({text(id)}).step();
    if (!row)
        return row.error();
    const bool keepsOrder = !*row || (*latest)->columnIsNull(0) || (*latest)->columnDouble(0) <= seconds;
    if (!m_recencyOrdered || !keepsOrder) {
        m_recencyOrdered = m_recencyOrdered && keepsOrder;
        return run(db, QStringLiteral("UPDATE clip_item SET created_at = ? WHERE id = ?"),
                   {seconds, text(id)});
    }
    // Move the row and its search entry to the newest rowid.
    auto old = scalar(db, QStringLiteral("SELECT rowid FROM clip_item WHERE id = ?"), {text(id)});
    if (!old)
        return old.error();
    if (!*old)
        return {};
    const qint64 from = **old;
    const qint64 to = (*newest ? **newest : 0) + 1;
    if (from == to - 1)
        return run(db, QStringLiteral("UPDATE clip_item SET created_at = ? WHERE id = ?"),
                   {seconds, text(id)});
    if (auto done = run(db, QStringLiteral("UPDATE clip_item SET created_at = ?, rowid = ? WHERE id = ?"),
                        {seconds, to, text(id)});
        !done)
        return done;
    if (auto done = run(db,
                        QStringLiteral("INSERT INTO clip_fts(rowid, item_id, preview, ocr_text) "
                                       "SELECT ?, item_id, preview, ocr_text FROM clip_fts WHERE rowid = ?"),
                        {to, from});
        !done) {
        m_recencyOrdered = false;
        return done;
    }
    if (auto done = run(db, QStringLiteral("DELETE FROM clip_fts WHERE rowid = ?"), {from}); !done) {
        m_recencyOrdered = false;
        return done;
    }
    return {};
}

// ---- operations ----

StoreResult<ClipItem> ClipStore::insert(const CapturedClip& clip, const std::optional<QString>& sourceApp) {
    auto duplicate = recentDuplicate(clip.contentHash, 5.0);
    if (!duplicate)
        return duplicate.error();
    if (*duplicate && (*duplicate)->sourceApp == sourceApp) {
        const double now = nowSeconds();
        if (auto done = setCreatedAt((*duplicate)->id, now); !done)
            return done.error();
        ClipItem item = **duplicate;
        item.createdAt = dateOf(now);
        return item;
    }

    auto payload = m_blobs.save(clip.entries, clip.contentHash);
    if (!payload)
        return payload.error();
    std::optional<QString> thumb;
    if (clip.thumbnailPNG) {
        thumb = m_blobs.thumbnailPath(clip.contentHash);
        if (auto written = BlobStore::writeAtomically(*thumb, *clip.thumbnailPNG); !written)
            return written.error();
    }
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    const double now = nowSeconds();

    Database& db = *m_database;
    // Keeping rowids in time order: a clock that went back leaves the order to the next opening.
    if (m_recencyOrdered) {
        auto latest = m_database->prepare(QStringLiteral("SELECT MAX(created_at) FROM clip_item"));
        if (!latest)
            return latest.error();
        auto row = (*latest)->step();
        if (!row)
            return row.error();
        if (*row && !(*latest)->columnIsNull(0) && (*latest)->columnDouble(0) > now)
            m_recencyOrdered = false;
    }
    if (auto done = run(db,
                        QStringLiteral("INSERT INTO clip_item (") + kColumns +
                            QStringLiteral(") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                        {text(id), qint64(rawValue(clip.kind)), text(clip.preview), text(*payload),
                         optionalText(thumb), text(clip.contentHash), clip.byteSize, optionalText(sourceApp),
                         now, qint64(0), text(QString())});
        !done)
        return done.error();
    if (auto done = run(db,
                        QStringLiteral("INSERT INTO clip_fts(rowid, item_id, preview, ocr_text) "
                                       "SELECT rowid, ?, ?, '' FROM clip_item WHERE id = ?"),
                        {text(id), text(clip.preview), text(id)});
        !done)
        return done.error();

    ClipItem item;
    item.id = id;
    item.kind = clip.kind;
    item.preview = clip.preview;
    item.payloadPath = *payload;
    item.thumbPath = thumb;
    item.contentHash = clip.contentHash;
    item.byteSize = clip.byteSize;
    item.sourceApp = sourceApp;
    item.createdAt = dateOf(now);
    item.pinned = false;
    item.ocrText = QString();
    return item;
}

StoreResult<std::optional<ClipItem>> ClipStore::recentDuplicate(const QString& hash, double within) {
    auto statement =
        m_database->prepare(QStringLiteral("SELECT ") + kColumns +
                            QStringLiteral(" FROM clip_item WHERE content_hash = ? AND created_at > ? "
                                           "ORDER BY created_at DESC LIMIT 1"));
    if (!statement)
        return statement.error();
    auto rows = collect((*statement)->bind({text(hash), nowSeconds() - within}));
    if (!rows)
        return rows.error();
    if (rows->isEmpty())
        return std::optional<ClipItem>{};
    return std::optional<ClipItem>(rows->first());
}

StoreResult<QList<ClipItem>> ClipStore::fetch(const ClipQuery& query) const {
    const QString trimmed = query.text.trimmed();
    QString where;
    std::vector<SQLValue> values;
    if (query.filter == ClipFilter::pinned)
        where += QStringLiteral(" AND pinned = 1");
    std::vector<SQLValue> kindValues;
    QString kindCondition;
    if (const auto set = kinds(query.filter)) {
        QStringList marks;
        for (ClipKind kind : *set) {
            marks << QStringLiteral("?");
            kindValues.push_back(qint64(rawValue(kind)));
        }
        kindCondition =
            QStringLiteral(" AND kind IN (") + marks.join(QStringLiteral(", ")) + QLatin1Char(')');
        where += kindCondition;
        values.insert(values.end(), kindValues.begin(), kindValues.end());
    }

    if (!trimmed.isEmpty() && graphemeCount(trimmed) >= 3) {
        QString phrase = trimmed;
        phrase.replace(QLatin1Char('"'), QStringLiteral("\"\""));
        phrase = QLatin1Char('"') + phrase + QLatin1Char('"');
        if (m_recencyOrdered)
            return searchNewestFirst(phrase, query, kindCondition, kindValues);
        where += QStringLiteral(" AND id IN (SELECT item_id FROM clip_fts WHERE clip_fts MATCH ?)");
        values.push_back(phrase);
    } else if (!trimmed.isEmpty()) {
        QString escaped = trimmed;
        escaped.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
        escaped.replace(QLatin1Char('%'), QStringLiteral("\\%"));
        escaped.replace(QLatin1Char('_'), QStringLiteral("\\_"));
        const QString pattern = QLatin1Char('%') + escaped + QLatin1Char('%');
        where += QStringLiteral(" AND (preview LIKE ? ESCAPE '\\' OR ocr_text LIKE ? ESCAPE '\\')");
        values.push_back(pattern);
        values.push_back(pattern);
    }
    values.push_back(qint64(query.limit));
    auto statement = m_database->prepare(QStringLiteral("SELECT ") + kColumns +
                                         QStringLiteral(" FROM clip_item WHERE 1 = 1") + where +
                                         QStringLiteral(" ORDER BY pinned DESC, created_at DESC LIMIT ?"));
    if (!statement)
        return statement.error();
    return collect((*statement)->bind(values));
}

// Pinned matches first (few rows, each probed in the search table), then the unpinned
// ones walking the search table newest first up to the limit.
StoreResult<QList<ClipItem>> ClipStore::searchNewestFirst(const QString& phrase, const ClipQuery& query,
                                                          const QString& kindCondition,
                                                          const std::vector<SQLValue>& kindValues) const {
    std::vector<SQLValue> values = kindValues;
    values.push_back(phrase);
    values.push_back(qint64(query.limit));
    auto pinned = m_database->prepare(
        QStringLiteral("SELECT ") + kColumns + QStringLiteral(" FROM clip_item WHERE pinned = 1") +
        kindCondition +
        QStringLiteral(
            " AND EXISTS (SELECT 1 FROM clip_fts WHERE clip_fts MATCH ? AND clip_fts.rowid = clip_item.rowid)"
            " ORDER BY created_at DESC LIMIT ?"));
    if (!pinned)
        return pinned.error();
    auto items = collect((*pinned)->bind(values));
    if (!items)
        return items;
    // A negative limit means no limit, as in SQL.
    if (query.filter == ClipFilter::pinned || (query.limit >= 0 && items->size() >= query.limit))
        return items;

    QString itemColumns;
    for (const QString& column : kColumns.split(QStringLiteral(", ")))
        itemColumns += (itemColumns.isEmpty() ? QStringLiteral("c.") : QStringLiteral(", c.")) + column;
    QString condition = kindCondition;
    condition.replace(QStringLiteral(" kind"), QStringLiteral(" c.kind"));
    values.clear();
    values.push_back(phrase);
    values.insert(values.end(), kindValues.begin(), kindValues.end());
    values.push_back(qint64(query.limit < 0 ? -1 : query.limit - items->size()));
    auto rest =
        m_database->prepare(QStringLiteral("SELECT ") + itemColumns +
                            QStringLiteral(" FROM clip_fts f CROSS JOIN clip_item c ON c.rowid = f.rowid "
                                           "WHERE clip_fts MATCH ? AND c.pinned = 0") +
                            condition + QStringLiteral(" ORDER BY f.rowid DESC LIMIT ?"));
    if (!rest)
        return rest.error();
    auto more = collect((*rest)->bind(values));
    if (!more)
        return more;
    items->append(*more);
    return items;
}

ClipStore::Usage ClipStore::usage() const {
    Usage usage;
    if (auto count = scalar(*m_database, QStringLiteral("SELECT COUNT(*) FROM clip_item")); count && *count)
        usage.items = **count;
    qint64 summed = 0;
    if (auto sum = scalar(*m_database, QStringLiteral("SELECT COALESCE(SUM(byte_size), 0) FROM clip_item"));
        sum && *sum)
        summed = **sum;
    usage.bytes = std::max(summed, m_blobs.totalBytes());
    return usage;
}

StoreResult<void> ClipStore::enforceRetention(qint64 maxItems, qint64 maxDays, qint64 maxBytes) {
    const auto deleteAll = [this](const QList<ClipItem>& rows) -> StoreResult<void> {
        for (const ClipItem& row : rows) {
            if (auto done = deleteRow(row.id, row.payloadPath, row.thumbPath); !done)
                return done;
        }
        return {};
    };

    const double cutoff = nowSeconds() + double(maxDays) * -86400.0;
    auto aged = m_database->prepare(QStringLiteral("SELECT ") + kColumns +
                                    QStringLiteral(" FROM clip_item WHERE pinned = 0 AND created_at < ?"));
    if (!aged)
        return aged.error();
    auto agedRows = collect((*aged)->bind({cutoff}));
    if (!agedRows)
        return agedRows.error();
    if (auto done = deleteAll(*agedRows); !done)
        return done;

    auto counted =
        m_database->prepare(QStringLiteral("SELECT ") + kColumns +
                            QStringLiteral(" FROM clip_item WHERE pinned = 0 ORDER BY created_at DESC "
                                           "LIMIT -1 OFFSET ?"));
    if (!counted)
        return counted.error();
    auto countedRows = collect((*counted)->bind({maxItems}));
    if (!countedRows)
        return countedRows.error();
    if (auto done = deleteAll(*countedRows); !done)
        return done;

    auto total = scalar(*m_database, QStringLiteral("SELECT COALESCE(SUM(byte_size), 0) FROM clip_item"));
    if (!total)
        return total.error();
    qint64 bytes = *total ? **total : 0;
    if (!(maxBytes < bytes))
        return {};
    auto oldest =
        m_database->prepare(QStringLiteral("SELECT ") + kColumns +
                            QStringLiteral(" FROM clip_item WHERE pinned = 0 ORDER BY created_at ASC"));
    if (!oldest)
        return oldest.error();
    // Walk the rows one at a time: typically only a few of the oldest go.
    Statement& statement = **oldest;
    statement.bind({});
    QList<ClipItem> doomed;
    for (;;) {
        auto row = statement.step();
        if (!row)
            return row.error();
        if (!*row || bytes <= maxBytes)
            break;
        ClipItem item = makeItem(statement);
        bytes -= item.byteSize;
        doomed.append(std::move(item));
    }
    oldest->reset(); // finished with the walk before deleting
    return deleteAll(doomed);
}

StoreResult<void> ClipStore::updateOCRText(const QString& textValue, const QString& itemID) {
    const QString trimmed = textValue.trimmed();
    if (trimmed.isEmpty())
        return {};
    if (auto done = run(*m_database, QStringLiteral("UPDATE clip_item SET ocr_text = ? WHERE id = ?"),
                        {text(trimmed), text(itemID)});
        !done)
        return done;
    if (m_recencyOrdered)
        return run(*m_database,
                   QStringLiteral("UPDATE clip_fts SET ocr_text = ? WHERE rowid = "
                                  "(SELECT rowid FROM clip_item WHERE id = ?) AND item_id = ?"),
                   {text(trimmed), text(itemID), text(itemID)});
    return run(*m_database, QStringLiteral("UPDATE clip_fts SET ocr_text = ? WHERE item_id = ?"),
               {text(trimmed), text(itemID)});
}

StoreResult<void> ClipStore::setPinned(bool pinned, const QString& id) {
    return run(*m_database, QStringLiteral("UPDATE clip_item SET pinned = ? WHERE id = ?"),
               {qint64(pinned ? 1 : 0), text(id)});
}

StoreResult<void> ClipStore::markUsed(const QString& id, const QDateTime& at) {
    return setCreatedAt(id, secondsOf(at));
}

StoreResult<std::optional<ClipItem>> ClipStore::item(const QString& id) const {
    auto statement = m_database->prepare(QStringLiteral("SELECT ") + kColumns +
                                         QStringLiteral(" FROM clip_item WHERE id = ? LIMIT 1"));
    if (!statement)
        return statement.error();
    auto rows = collect((*statement)->bind({text(id)}));
    if (!rows)
        return rows.error();
    if (rows->isEmpty())
        return std::optional<ClipItem>{};
    return std::optional<ClipItem>(rows->first());
}

StoreResult<void> ClipStore::remove(const QString& id) {
    auto found = item(id);
    if (!found)
        return found.error();
    if (!*found)
        return {};
    if (auto done = deleteRow(id, std::nullopt, std::nullopt); !done)
        return done;
    removeUnreferenced((*found)->payloadPath);
    removeUnreferenced((*found)->thumbPath);
    return {};
}

StoreResult<void> ClipStore::deleteRow(const QString& id, const std::optional<QString>& payload,
                                       const std::optional<QString>& thumb) {
    Database& db = *m_database;
    std::optional<qint64> rowid;
    if (m_recencyOrdered) {
        auto found = scalar(db, QStringLiteral("SELECT rowid FROM clip_item WHERE id = ?"), {text(id)});
        if (!found)
            return found.error();
        rowid = *found;
    }
    if (auto done = run(db, QStringLiteral("DELETE FROM clip_item WHERE id = ?"), {text(id)}); !done)
        return done;
    if (m_recencyOrdered) {
        if (rowid) {
            if (auto done = run(db, QStringLiteral("DELETE FROM clip_fts WHERE rowid = ?"), {*rowid}); !done)
                return done;
        }
    } else if (auto done = run(db, QStringLiteral("DELETE FROM clip_fts WHERE item_id = ?"), {text(id)});
               !done) {
        return done;
    }
    removeUnreferenced(payload);
    removeUnreferenced(thumb);
    return {};
}

// Rows with equal content share one payload file and one thumbnail: a file goes only
// when no remaining row names it. Files are named by the content hash, so the probe
// goes through the hash index.
void ClipStore::removeUnreferenced(const std::optional<QString>& path) {
    if (!path || path->isEmpty())
        return;
    QString hash = QFileInfo(*path).fileName();
    hash = hash.left(hash.indexOf(QLatin1Char('.')));
    auto named = scalar(*m_database,
                        QStringLiteral("SELECT EXISTS (SELECT 1 FROM clip_item WHERE content_hash = ? "
                                       "AND (payload_path = ? OR thumb_path = ?))"),
                        {text(hash), text(*path), text(*path)});
    if (!named || !*named || **named != 0)
        return; // still named, or unknown: keep the file
    BlobStore::remove(path);
}

StoreResult<void> ClipStore::removeAll() {
    auto statement =
        m_database->prepare(QStringLiteral("SELECT ") + kColumns + QStringLiteral(" FROM clip_item"));
    if (!statement)
        return statement.error();
    auto rows = collect((*statement)->bind({}));
    if (!rows)
        return rows.error();
    if (auto done = m_database->execute(QStringLiteral("DELETE FROM clip_item;")); !done)
        return done.error();
    if (auto done = m_database->execute(QStringLiteral("DELETE FROM clip_fts;")); !done)
        return done.error();
    for (const ClipItem& row : *rows) {
        BlobStore::remove(row.payloadPath);
        BlobStore::remove(row.thumbPath);
    }
    return {};
}

StoreResult<QList<ClipItem>> ClipStore::collect(Statement& statement) const {
    QList<ClipItem> items;
    for (;;) {
        auto row = statement.step();
        if (!row)
            return row.error();
        if (!*row)
            return items;
        items.append(makeItem(statement));
    }
}

ClipItem ClipStore::makeItem(const Statement& s) {
    ClipItem item;
    item.id = s.columnText(0).value_or(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
    item.kind = clipKindFromRaw(s.columnInt64(1));
    item.preview = s.columnText(2).value_or(QString());
    item.payloadPath = s.columnText(3).value_or(QString());
    item.thumbPath = s.columnText(4);
    item.contentHash = s.columnText(5).value_or(QString());
    item.byteSize = s.columnInt64(6);
    item.sourceApp = s.columnText(7);
    item.createdAt = dateOf(s.columnDouble(8));
    item.pinned = s.columnInt64(9) != 0;
    item.ocrText = s.columnText(10).value_or(QString());
    return item;
}
