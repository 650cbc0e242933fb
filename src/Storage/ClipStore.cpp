#include "Storage/ClipStore.h"

#include "Platform/Log.h"
#include "Shared/AppPaths.h"
#include "Shared/Graphemes.h"
#include "Storage/ClipSchema.h"
#include "Storage/StoreHealth.h"
#include "Storage/StoreRecovery.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>
#include <QUuid>

#include <sqlite3.h>

#include <cmath>
#include <mutex>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kColumns = ClipSchema::itemColumns();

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
    // Companions left by an earlier version keep their own mode.
    for (const char* suffix : {"-wal", "-shm"})
        ::chmod(QFile::encodeName(path + QLatin1String(suffix)).constData(), 0600);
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
    : m_blobs(std::move(blobs)), m_database(std::move(database)), m_mainThread(std::make_unique<QObject>()) {
    m_database->onWritesStopped = [](const DatabaseError& error) {
        Log::line(u"[Larkspan] 历史数据库出错，停止写入直到重启：%@", {error.description()});
    };
}

ClipStore::~ClipStore() {
    if (m_searchCheck)
        m_searchCheck->wait();
    if (m_removing.valid())
        m_removing.wait();
    // What the user copied is kept: the clip being written and those waiting are stored now.
    m_alive.reset();
    // Nobody is left to hear of a failure here but the log.
    const auto logFailure = [](const StoreResult<ClipItem>& result) {
        if (!result)
            Log::line(u"[Larkspan] 入库失败：%@", {result.error().description()});
    };
    if (m_writing) {
        Writing writing = std::move(*m_writing);
        m_writing.reset();
        const auto files = writing.files.get();
        logFailure(files ? insert(writing.pending.clip, writing.pending.sourceApp, *files)
                         : StoreResult<ClipItem>(files.error()));
    }
    for (const Pending& pending : m_pending)
        logFailure(insert(pending.clip, pending.sourceApp));
}

StoreResult<std::unique_ptr<ClipStore>> ClipStore::open(const std::optional<QString>& root) {
    const QString folder = root ? *root : AppPaths::applicationSupport();
    auto blobs = BlobStore::open(folder);
    if (!blobs)
        return blobs.error();
    const QString path = blobs->root() + QStringLiteral("/clip.db");
    // Before anything writes: a store this user may not write is left as it is, and the launch
    // stops here. One that fails its check is recovered: its readable rows are kept.
    if (auto refused = StoreHealth::unwritable({blobs->root(), blobs->blobsDirectory(), path,
                                                path + QStringLiteral("-wal"), path + QStringLiteral("-shm")}))
        return *refused;
    const auto failed = [&path](const StoreError& error) {
        const StoreError explained =
            StoreHealth::explainOpenFailure(path, error, StoreHealth::freeBytes(path));
        Log::line(u"[Larkspan] 无法打开历史数据库：%@", {explained.description()});
        return explained;
    };
    if (auto odd = StoreHealth::notAFile(path))
        return failed(*odd);
    const auto damage = StoreHealth::damage(path);
    if (!damage) {
        // Unchecked is not damaged: the store stays where it is, and nothing writes to it.
        Log::line(u"[Larkspan] 无法检查历史数据库：%@", {damage.error().description()});
        return damage.error();
    }
    std::optional<StoreRecovery::Outcome> recovered;
    if (*damage) {
        auto outcome = StoreRecovery::recover(path, **damage, QDateTime::currentDateTime());
        if (!outcome) {
            Log::line(u"[Larkspan] 历史数据库未通过检查（%@），恢复失败：%@",
                      {**damage, outcome.error().description()});
            return IntegrityError{**damage + QStringLiteral("；恢复时出错：") + outcome.error().description(),
                                  QString()};
        }
        recovered = *outcome;
    }
    if (const int swept = blobs->sweepTemporaryFiles())
        Log::line(u"[Larkspan] 已清除 %d 个未写完的临时文件", {QString::number(swept)});
    if (auto error = makePrivateFile(path))
        return *error;
    auto database = Database::open(path);
    if (!database)
        return failed(database.error());
    if ((*database)->isReadOnly())
        return FileError::fromErrno(QStringLiteral("无法写入文件"), path, EACCES);
    std::unique_ptr<ClipStore> store(new ClipStore(std::move(*blobs), std::move(*database)));
    store->m_recovery = std::move(recovered);
    if (auto migrated = store->migrate(); !migrated)
        return failed(migrated.error());
    if (!root) {
        if (auto repointed = store->repointLegacyPaths(); !repointed)
            return repointed.error();
    }
    // Only decides how searches run; they stay correct either way.
    (void)store->checkSearchKeys();
    return store;
}

// ---- schema ----

StoreResult<void> ClipStore::migrate() {
    Database& db = *m_database;
    const QString steps[] = {
        ClipSchema::createItemTable(),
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
    if (auto done = db.execute(QStringLiteral("CREATE INDEX IF NOT EXISTS idx_clip_list ON clip_item(pinned "
                                              "DESC, created_at DESC, byte_size);"));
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
    // Each search row gets its item's rowid (see checkSearchKeys).
    if (auto done = db.execute(QStringLiteral("INSERT INTO clip_fts(rowid, item_id, preview, ocr_text)\n"
                                              "SELECT rowid, id, preview, ocr_text FROM clip_item;"));
        !done)
        return done.error();
    if (auto done = db.execute(QStringLiteral("PRAGMA user_version = 3;")); !done)
        return done.error();
    return {};
}

void ClipStore::releaseMemory() {
    sqlite3_db_release_memory(m_database->handle());
}

void ClipStore::checkSearchIndexInBackground(std::function<void(bool rebuilt)> done) {
    if (m_searchCheck)
        return;
    auto damage = std::make_shared<std::optional<QString>>();
    const QString path = m_blobs.root() + QStringLiteral("/clip.db");
    m_searchCheck.reset(QThread::create([path, damage] { *damage = StoreHealth::searchIndexDamage(path); }));
    // The context object lives and dies with the store, so a late result finds nothing to call.
    QObject::connect(m_searchCheck.get(), &QThread::finished, m_mainThread.get(),
                     [this, damage, done = std::move(done)] {
                         const bool rebuilt = *damage && repairSearchIndex(**damage);
                         if (done)
                             done(rebuilt);
                     });
    m_searchCheck->start(QThread::LowPriority);
}

bool ClipStore::repairSearchIndex(const QString& damage) {
    const auto rebuilt = [this]() -> StoreResult<void> {
        auto transaction = Transaction::begin(*m_database, Transaction::Lock::immediate);
        if (!transaction)
            return transaction.error();
        if (auto done = rebuildSearchIndex(); !done)
            return done.error();
        if (auto committed = transaction->commit(); !committed)
            return committed.error();
        return {};
    }();
    if (!rebuilt) {
        Log::line(u"[Larkspan] 搜索索引重建失败：%@", {rebuilt.error().description()});
        return false;
    }
    (void)checkSearchKeys();
    Log::line(u"[Larkspan] 搜索索引已损坏（%@），已从历史记录重建", {damage});
    return true;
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

// ---- search rowids ----
//
// Each search row carries the rowid of its item's row. A search of 3 or more characters
// can then take the match set as bare rowids and walk the list order index, stopping at
// the limit, instead of reading item_id for every match of a common term. Every write
// below keeps this; opening checks it and re-keys the search table when needed. Where it
// cannot be established (one item with several search rows), searches take the plain
// item_id form. Both forms give the same rows.

StoreResult<void> ClipStore::checkSearchKeys() {
    m_searchKeyed = false;
    auto mismatched =
        scalar(*m_database, QStringLiteral("SELECT COUNT(*) FROM clip_fts f LEFT JOIN clip_item c "
                                           "ON c.rowid = f.rowid WHERE c.id IS NOT f.item_id"));
    if (!mismatched)
        return mismatched.error();
    if (*mismatched && **mismatched == 0) {
        m_searchKeyed = true;
        return {};
    }
    auto repeated =
        scalar(*m_database, QStringLiteral("SELECT COUNT(*) - COUNT(DISTINCT item_id) FROM clip_fts "
                                           "WHERE item_id IN (SELECT id FROM clip_item)"));
    if (!repeated)
        return repeated.error();
    if (!*repeated || **repeated != 0)
        return {};
    // Rows whose item is gone never match; they are dropped. The rest keep their text.
    Database& db = *m_database;
    auto transaction = Transaction::begin(db, Transaction::Lock::immediate);
    if (!transaction)
        return transaction.error();
    auto done =
        db.execute(QStringLiteral("DROP TABLE IF EXISTS temp.search_copy;"
                                  "CREATE TEMP TABLE search_copy AS "
                                  "SELECT item_id, preview, ocr_text FROM clip_fts;"
                                  "DELETE FROM clip_fts;"
                                  "INSERT INTO clip_fts(rowid, item_id, preview, ocr_text) "
                                  "SELECT c.rowid, s.item_id, s.preview, s.ocr_text FROM temp.search_copy s "
                                  "JOIN clip_item c ON c.id = s.item_id;"
                                  "DROP TABLE temp.search_copy;"));
    if (done)
        done = transaction->commit();
    if (!done)
        return done.error();
    m_searchKeyed = true;
    return {};
}

// ---- operations ----

StoreResult<ClipItem> ClipStore::insert(const CapturedClip& clip, const std::optional<QString>& sourceApp) {
    return insert(clip, sourceApp, std::nullopt);
}

void ClipStore::insertInOrder(CapturedClip clip, std::optional<QString> sourceApp, Inserted done) {
    m_pending.push_back(Pending{std::move(clip), std::move(sourceApp), std::move(done)});
    startNextInsert();
}

void ClipStore::startNextInsert() {
    // A done callback may queue the next clip: the loop below takes it.
    if (m_startingInserts)
        return;
    m_startingInserts = true;
    while (!m_writing && !m_pending.empty()) {
        Pending next = std::move(m_pending.front());
        m_pending.pop_front();
        const CapturedClip& clip = next.clip;
        const qint64 bytes = clip.byteSize + (clip.thumbnailPNG ? clip.thumbnailPNG->size() : 0);
        // A store that stopped writing refuses in place, before any file is written.
        bool inPlace = m_database->writesStopped() || bytes < backgroundWriteBytes || !QCoreApplication::instance();
        if (!inPlace) {
            // A duplicate is only refreshed and writes nothing.
            auto duplicate = recentDuplicate(clip.contentHash, 5.0);
            inPlace = !duplicate || (*duplicate && (*duplicate)->sourceApp == next.sourceApp);
        }
        if (inPlace) {
            const auto result = insert(next.clip, next.sourceApp);
            next.clip = CapturedClip();
            if (next.done)
                next.done(result);
            continue;
        }
        PasteboardEntries entries = std::move(next.clip.entries);
        std::optional<QByteArray> thumbnail = std::move(next.clip.thumbnailPNG);
        next.clip.entries.clear();
        next.clip.thumbnailPNG.reset();
        const QString hash = next.clip.contentHash;
        spareFiles(hash);
        std::weak_ptr<int> alive = m_alive;
        m_writing = Writing{std::move(next), {}};
        m_writing->files = std::async(
            std::launch::async,
            [this, alive, hash, entries = std::move(entries), thumbnail = std::move(thumbnail)]() mutable {
                auto files = m_blobs.writeFiles(std::move(entries), std::move(thumbnail), hash);
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(),
                    [this, alive] {
                        if (alive.lock())
                            finishWriting();
                    },
                    Qt::QueuedConnection);
                return files;
            });
    }
    m_startingInserts = false;
}

void ClipStore::finishWriting() {
    if (!m_writing)
        return;
    const auto files = m_writing->files.get();
    const StoreResult<ClipItem> result =
        files ? insert(m_writing->pending.clip, m_writing->pending.sourceApp, *files)
              : StoreResult<ClipItem>(files.error());
    const Inserted done = std::move(m_writing->pending.done);
    m_writing.reset();
    if (done)
        done(result);
    startNextInsert();
}

bool ClipStore::isBeingWritten(const QString& path) const {
    return m_writing && QFileInfo(path).fileName().startsWith(m_writing->pending.clip.contentHash + u'.');
}

StoreResult<ClipItem> ClipStore::insert(const CapturedClip& clip, const std::optional<QString>& sourceApp,
                                        const std::optional<BlobStore::Files>& written) {
    // Not even the payload file: the history can no longer name it.
    if (m_database->writesStopped())
        return DatabaseError::step(QStringLiteral("attempt to write a readonly database"));
    auto duplicate = recentDuplicate(clip.contentHash, 5.0);
    if (!duplicate)
        return duplicate.error();
    if (*duplicate && (*duplicate)->sourceApp == sourceApp) {
        const double now = nowSeconds();
        if (auto done = run(*m_database, QStringLiteral("UPDATE clip_item SET created_at = ? WHERE id = ?"),
                            {now, text((*duplicate)->id)});
            !done)
            return done.error();
        ClipItem item = **duplicate;
        item.createdAt = dateOf(now);
        return item;
    }

    if (written)
        m_blobs.forgetTotal();
    else
        spareFiles(clip.contentHash);
    auto payload = written ? StoreResult<QString>(written->payload) : m_blobs.save(clip.entries, clip.contentHash);
    if (!payload)
        return payload.error();
    std::optional<QString> thumb = written ? written->thumbnail : std::nullopt;
    if (clip.thumbnailPNG && !written) {
        auto written = m_blobs.saveThumbnail(*clip.thumbnailPNG, clip.contentHash);
        if (!written)
            return written.error();
        thumb = *written;
    }
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    const double now = nowSeconds();

    // The row and its search entry in one commit. A failing search insert still keeps the
    // row, as without the transaction.
    Database& db = *m_database;
    auto transaction = Transaction::begin(db);
    if (!transaction)
        return transaction.error();
    if (auto done = run(db,
                        QStringLiteral("INSERT INTO clip_item (") + kColumns +
                            QStringLiteral(") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                        {text(id), qint64(rawValue(clip.kind)), text(clip.preview), text(*payload),
                         optionalText(thumb), text(clip.contentHash), clip.byteSize, optionalText(sourceApp),
                         now, qint64(0), text(QString())});
        !done)
        return done.error();
    StoreResult<void> indexed = m_searchKeyed
                                    ? addKeyedSearchRow(id, clip.preview)
                                    : run(db,
                                          QStringLiteral("INSERT INTO clip_fts(item_id, preview, ocr_text) "
                                                         "VALUES (?, ?, '')"),
                                          {text(id), text(clip.preview)});
    if (auto committed = transaction->commit(); !committed)
        return committed.error();
    // The row is stored: only searches miss it until the index is made anew.
    if (!indexed)
        Log::line(u"[Larkspan] 搜索索引写入失败，记录已保存：%@", {indexed.error().description()});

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

StoreResult<void> ClipStore::addKeyedSearchRow(const QString& id, const QString& preview) {
    Database& db = *m_database;
    auto rowid = scalar(db, QStringLiteral("SELECT rowid FROM clip_item WHERE id = ?"), {text(id)});
    if (!rowid)
        return rowid.error();
    if (!*rowid)
        return {};
    // A search row left behind by a failed delete may hold the rowid SQLite just reused.
    if (auto done = run(db, QStringLiteral("DELETE FROM clip_fts WHERE rowid = ?"), {**rowid}); !done) {
        m_searchKeyed = false;
        return done;
    }
    return run(db,
               QStringLiteral("INSERT INTO clip_fts(rowid, item_id, preview, ocr_text) VALUES (?, ?, ?, '')"),
               {**rowid, text(id), text(preview)});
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
    QString sql = QStringLiteral("SELECT ") + kColumns + QStringLiteral(" FROM clip_item WHERE 1 = 1");
    std::vector<SQLValue> values;
    if (query.filter == ClipFilter::pinned)
        sql += QStringLiteral(" AND pinned = 1");
    if (const auto set = kinds(query.filter)) {
        QStringList marks;
        for (ClipKind kind : *set) {
            marks << QStringLiteral("?");
            values.push_back(qint64(rawValue(kind)));
        }
        sql += QStringLiteral(" AND kind IN (") + marks.join(QStringLiteral(", ")) + QLatin1Char(')');
    }
    if (!trimmed.isEmpty() && Graphemes::count(trimmed) < 3) {
        QString escaped = trimmed;
        escaped.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
        escaped.replace(QLatin1Char('%'), QStringLiteral("\\%"));
        escaped.replace(QLatin1Char('_'), QStringLiteral("\\_"));
        const QString pattern = QLatin1Char('%') + escaped + QLatin1Char('%');
        sql += QStringLiteral(" AND (preview LIKE ? ESCAPE '\\' OR ocr_text LIKE ? ESCAPE '\\')");
        values.push_back(pattern);
        values.push_back(pattern);
    } else if (!trimmed.isEmpty()) {
        // One FTS5 phrase: whatever the user typed is matched literally.
        QString phrase = trimmed;
        phrase.replace(QLatin1Char('"'), QStringLiteral("\"\""));
        values.push_back(QLatin1Char('"') + phrase + QLatin1Char('"'));
        // "+rowid" keeps the planner on the list order index: it walks newest first and
        // stops at the limit, testing each row against the match set.
        sql += m_searchKeyed
                   ? QStringLiteral(" AND +rowid IN (SELECT rowid FROM clip_fts WHERE clip_fts MATCH ?)")
                   : QStringLiteral(" AND id IN (SELECT item_id FROM clip_fts WHERE clip_fts MATCH ?)");
    }
    sql += QStringLiteral(" ORDER BY pinned DESC, created_at DESC LIMIT ?");
    values.push_back(qint64(query.limit));
    auto statement = m_database->prepare(sql);
    if (!statement)
        return statement.error();
    return collect((*statement)->bind(values));
}

qint64 ClipStore::unpinnedCount() const {
    const auto count = scalar(*m_database, QStringLiteral("SELECT COUNT(*) FROM clip_item WHERE pinned = 0"));
    return count && *count ? **count : 0;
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

StoreResult<qint64> ClipStore::enforceRetention(qint64 maxItems, qint64 maxDays, qint64 maxBytes,
                                                std::function<void()> filesRemoved) {
    bool more = false;
    QStringList unreferenced;
    auto deleted = retentionPass({maxItems, maxDays, maxBytes}, std::nullopt, more, unreferenced);
    if (!deleted)
        return deleted.error();
    removeFiles(std::move(unreferenced), std::move(filesRemoved));
    return *deleted;
}

void ClipStore::enforceRetentionInSteps(qint64 maxItems, qint64 maxDays, qint64 maxBytes,
                                        RetentionDone done) {
    const RetentionLimits limits{maxItems, maxDays, maxBytes};
    if (m_stepped) {
        // The step already due carries on with the newest limits.
        m_stepped->limits = limits;
        if (done)
            m_stepped->done.emplace_back(std::move(done), true);
        return;
    }
    m_stepped = SteppedRetention{limits, 0, {}};
    if (done)
        m_stepped->done.emplace_back(std::move(done), false);
    // A commit of a step would copy the log's pages back into the database, with a sync to
    // disk, when the log has grown long: the checkpoint of a long pass runs at its end, off
    // the main thread.
    m_stepped->checkpointDeferred =
        m_database->execute(QStringLiteral("PRAGMA wal_autocheckpoint = 0;")).hasValue();
    runRetentionStep();
}

void ClipStore::runRetentionStep() {
    if (!m_stepped)
        return;
    bool more = false;
    QStringList unreferenced;
    const auto deleted = retentionPass(m_stepped->limits, retentionStepRows, more, unreferenced);
    if (deleted)
        m_stepped->deleted += *deleted;
    if (deleted && more) {
        m_stepped->steps += 1;
        removeFiles(std::move(unreferenced), {});
        // Input and painting come between two steps.
        if (QCoreApplication::instance())
            QTimer::singleShot(0, m_mainThread.get(), [this] { runRetentionStep(); });
        else
            runRetentionStep();
        return;
    }
    // A failure ends the pass; what earlier steps deleted stays deleted.
    const StoreResult<qint64> result = deleted ? StoreResult<qint64>(m_stepped->deleted) : deleted;
    auto done = std::move(m_stepped->done);
    const bool checkpoint = m_stepped->checkpointDeferred && m_stepped->steps > 0;
    if (m_stepped->checkpointDeferred)
        (void)m_database->execute(QStringLiteral("PRAGMA wal_autocheckpoint = 1000;"));
    m_stepped.reset();
    removeFiles(
        std::move(unreferenced),
        [result, done = std::move(done)] {
            for (const auto& [each, joined] : done)
                each(result, joined);
        },
        checkpoint && !m_database->writesStopped());
}

StoreResult<qint64> ClipStore::retentionPass(const RetentionLimits& limits, std::optional<qint64> mostRows,
                                             bool& more, QStringList& unreferenced) {
    if (m_database->writesStopped())
        return DatabaseError::step(QStringLiteral("attempt to write a readonly database"));
    // One commit: the rows are chosen and deleted by set; their files go only after it.
    auto transaction = Transaction::begin(*m_database, Transaction::Lock::immediate);
    if (!transaction)
        return transaction.error();
    const double cutoff = nowSeconds() + double(limits.maxDays) * -86400.0;
    if (auto marked = markForRetention(cutoff, limits.maxItems, limits.maxBytes); !marked)
        return marked.error();
    auto marked = scalar(*m_database, QStringLiteral("SELECT COUNT(*) FROM temp.retention_doomed"));
    if (!marked)
        return marked.error();
    more = mostRows && *marked && **marked > *mostRows;
    // Every rule deletes oldest first, so the oldest of the marked rows are a pass of their own.
    if (more) {
        if (auto kept = run(*m_database,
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

StoreResult<void> ClipStore::markForRetention(double cutoff, qint64 maxItems, qint64 maxBytes) {
    Database& db = *m_database;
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

StoreResult<qint64> ClipStore::deleteMarked(QStringList& unreferenced) {
    Database& db = *m_database;
    // The doomed rows' files, by the content hash their names carry.
    QMultiHash<QString, QString> filesByHash;
    const auto files = filesNamed(QStringLiteral(" WHERE rowid IN (SELECT id FROM temp.retention_doomed)"));
    if (!files)
        return files.error();
    for (const QString& path : *files)
        if (const auto hash = hashNamed(path); hash && !filesByHash.contains(*hash, path))
            filesByHash.insert(*hash, path);
    auto count = scalar(db, QStringLiteral("SELECT COUNT(*) FROM temp.retention_doomed"));
    if (!count)
        return count.error();
    // A search row left under a rowid that gets reused would match the wrong item: a failed
    // delete here switches searches to the item ids.
    const auto searchDeleted =
        m_searchKeyed ? run(db,
                            QStringLiteral(
                                "DELETE FROM clip_fts WHERE rowid IN (SELECT id FROM temp.retention_doomed)"),
                            {})
                      : run(db,
                            QStringLiteral("DELETE FROM clip_fts WHERE item_id IN (SELECT id FROM clip_item "
                                           "WHERE rowid IN (SELECT id FROM temp.retention_doomed))"),
                            {});
    if (!searchDeleted)
        m_searchKeyed = false;
    if (auto done = run(db,
                        QStringLiteral("DELETE FROM clip_item WHERE pinned = 0 AND "
                                       "rowid IN (SELECT id FROM temp.retention_doomed)"),
                        {});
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

StoreResult<void> ClipStore::updateOCRText(const QString& textValue, const QString& itemID) {
    const QString trimmed = textValue.trimmed();
    if (trimmed.isEmpty())
        return {};
    if (auto done = run(*m_database, QStringLiteral("UPDATE clip_item SET ocr_text = ? WHERE id = ?"),
                        {text(trimmed), text(itemID)});
        !done)
        return done;
    if (m_searchKeyed)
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
    return run(*m_database, QStringLiteral("UPDATE clip_item SET created_at = ? WHERE id = ?"),
               {secondsOf(at), text(id)});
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
    if (auto done = deleteRowStatements(id); !done)
        return done;
    removeUnreferenced(payload);
    removeUnreferenced(thumb);
    return {};
}

StoreResult<void> ClipStore::deleteRowStatements(const QString& id) {
    Database& db = *m_database;
    std::optional<qint64> rowid;
    if (m_searchKeyed) {
        auto found = scalar(db, QStringLiteral("SELECT rowid FROM clip_item WHERE id = ?"), {text(id)});
        if (!found)
            return found.error();
        rowid = *found;
    }
    if (auto done = run(db, QStringLiteral("DELETE FROM clip_item WHERE id = ?"), {text(id)}); !done)
        return done;
    StoreResult<void> done =
        !m_searchKeyed ? run(db, QStringLiteral("DELETE FROM clip_fts WHERE item_id = ?"), {text(id)})
        : rowid        ? run(db, QStringLiteral("DELETE FROM clip_fts WHERE rowid = ?"), {*rowid})
                       : StoreResult<void>();
    if (!done)
        m_searchKeyed = false; // a search row may be left under a rowid that gets reused
    return done;
}

// Rows with equal content share one payload file and one thumbnail, both named by the content
// hash: a file goes only when no remaining row has that hash. The probe compares hashes, not
// paths, so rows that still name a path of a store this one was copied from count as well.
// A file not named by a hash is kept.
void ClipStore::removeUnreferenced(const std::optional<QString>& path) {
    if (!path)
        return;
    const QString local = m_blobs.localPath(*path);
    const auto hash = hashNamed(local);
    if (!hash)
        return;
    auto named =
        scalar(*m_database, QStringLiteral("SELECT EXISTS (SELECT 1 FROM clip_item WHERE content_hash = ?)"),
               {text(*hash)});
    if (!named || !*named || **named != 0)
        return; // still named, or unknown: keep the file
    removeFiles({local}, {});
}

std::optional<QString> ClipStore::hashNamed(const QString& path) {
    static const QRegularExpression hashed(QStringLiteral("^([0-9a-f]{64})\\.(clip|thumb\\.png)$"));
    const auto match = hashed.match(QFileInfo(path).fileName());
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1);
}

void ClipStore::removeFiles(QStringList paths, std::function<void()> done, bool checkpoint) {
    // The clip being written keeps its files, whatever a deleted row said.
    paths.removeIf([this](const QString& path) { return isBeingWritten(path); });
    // Behind a removal still running, even a few files wait their turn: done means all are gone.
    const bool removing =
        m_removing.valid() && m_removing.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    if ((paths.size() < backgroundRemovalFiles && !removing && !checkpoint) ||
        !QCoreApplication::instance()) {
        for (const QString& path : std::as_const(paths))
            m_blobs.remove(path);
        if (done)
            done();
        return;
    }
    // Many files (a pass after a lowered limit) go on a worker, so the caller does not wait for
    // thousands of unlinks. A clip stored meanwhile with one of these hashes spares its files.
    std::list<QSet<QString>>::iterator pass;
    {
        const std::lock_guard lock(m_doomed->mutex);
        pass = m_doomed->passes.emplace(m_doomed->passes.end());
        for (const QString& path : std::as_const(paths))
            pass->insert(*hashNamed(path));
    }
    std::weak_ptr<int> alive = m_alive;
    m_removing =
        std::async(std::launch::async, [this, blobs = m_blobs, doomed = m_doomed, pass, before = m_removing,
                                        paths = std::move(paths), context = m_mainThread.get(), alive,
                                        checkpoint, database = root() + QStringLiteral("/clip.db"),
                                        done = std::move(done)]() mutable {
            if (before.valid())
                before.wait();
            for (const QString& path : std::as_const(paths)) {
                const std::lock_guard lock(doomed->mutex);
                if (pass->contains(*hashNamed(path)))
                    blobs.removeUncounted(path);
            }
            {
                const std::lock_guard lock(doomed->mutex);
                doomed->passes.erase(pass);
            }
            // A connection of its own; a passive checkpoint waits for no reader or writer.
            if (checkpoint) {
                if (auto connection = Database::open(database))
                    (void)(*connection)->execute(QStringLiteral("PRAGMA wal_checkpoint(PASSIVE);"));
            }
            QMetaObject::invokeMethod(
                context,
                [this, alive, done = std::move(done)] {
                    if (!alive.lock())
                        return;
                    m_blobs.forgetTotal();
                    if (done)
                        done();
                },
                Qt::QueuedConnection);
        }).share();
}

void ClipStore::spareFiles(const QString& hash) {
    const std::lock_guard lock(m_doomed->mutex);
    for (QSet<QString>& pass : m_doomed->passes)
        pass.remove(hash);
}

StoreResult<void> ClipStore::removeAll() {
    // Only the files' names: a whole history's texts are not needed here.
    const auto files = filesNamed(QString());
    if (!files)
        return files.error();
    {
        // All or nothing. The search table is made anew: deleting its rows one by one costs
        // far more than the rest of the clearing.
        auto transaction = Transaction::begin(*m_database, Transaction::Lock::immediate);
        if (!transaction)
            return transaction.error();
        if (auto done = m_database->execute(QStringLiteral("DELETE FROM clip_item;")); !done)
            return done.error();
        if (auto done = m_database->execute(QStringLiteral("DROP TABLE IF EXISTS clip_fts;")); !done)
            return done.error();
        if (auto done = m_database->execute(kCreateSearchTable); !done)
            return done.error();
        if (auto committed = transaction->commit(); !committed)
            return committed.error();
    }
    // Empty, it is keyed by rowid like a rebuilt one.
    m_searchKeyed = true;
    // A whole history's files go on a worker, like a retention pass's; a clip being stored
    // with the same content keeps its files.
    QStringList hashed;
    for (const QString& path : *files) {
        if (hashNamed(path))
            hashed << path;
        else if (!isBeingWritten(path))
            m_blobs.remove(path);
    }
    removeFiles(std::move(hashed), {});
    return {};
}

StoreResult<QStringList> ClipStore::filesNamed(const QString& condition) {
    auto statement =
        m_database->prepare(QStringLiteral("SELECT payload_path, thumb_path FROM clip_item") + condition);
    if (!statement)
        return statement.error();
    QStringList paths;
    for (;;) {
        auto row = (*statement)->step();
        if (!row)
            return row.error();
        if (!*row)
            return paths;
        for (int column : {0, 1})
            if (const auto path = (*statement)->columnText(column))
                paths << m_blobs.localPath(*path);
    }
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

ClipItem ClipStore::makeItem(const Statement& s) const {
    ClipItem item;
    // Made only for a row without one: a new identifier for every row read costs more than the
    // rest of the row.
    std::optional<QString> id = s.columnText(0);
    item.id = id ? std::move(*id) : QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    item.kind = clipKindFromRaw(s.columnInt64(1));
    item.preview = s.columnText(2).value_or(QString());
    item.payloadPath = m_blobs.localPath(s.columnText(3).value_or(QString()));
    item.thumbPath = s.columnText(4);
    if (item.thumbPath)
        item.thumbPath = m_blobs.localPath(*item.thumbPath);
    item.contentHash = s.columnText(5).value_or(QString());
    item.byteSize = s.columnInt64(6);
    item.sourceApp = s.columnText(7);
    item.createdAt = dateOf(s.columnDouble(8));
    item.pinned = s.columnInt64(9) != 0;
    item.ocrText = s.columnText(10).value_or(QString());
    return item;
}
