#include "Storage/ClipStore.h"

#include "Platform/Log.h"
#include "Shared/AppPaths.h"
#include "Storage/ClipRows.h"
#include "Storage/ClipSchema.h"
#include "Storage/FileReaper.h"
#include "Storage/SearchIndex.h"
#include "Storage/SearchIndexCheck.h"
#include "Storage/StoreHealth.h"
#include "Storage/StoreRecovery.h"
#include "Storage/StoreSQL.h"

#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QUuid>

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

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

} // namespace

ClipStore::ClipStore(BlobStore blobs, std::unique_ptr<Database> database, StartThread startThread)
    : m_blobs(std::move(blobs)), m_database(std::move(database)), m_mainThread(std::make_unique<QObject>()),
      m_index(std::make_unique<SearchIndex>(*m_database)),
      m_rows(std::make_unique<ClipRows>(*m_database, m_blobs, *m_index)),
      m_reaper(std::make_unique<FileReaper>(m_blobs, m_blobs.root() + QStringLiteral("/clip.db"),
                                            m_mainThread.get(), startThread,
                                            [this](const QString& path) { return isBeingWritten(path); })),
      m_retention(
          std::make_unique<Retention>(*m_database, *m_rows, *m_index, *m_reaper, m_mainThread.get())) {
    m_inserts = std::make_unique<InsertQueue>(
        m_blobs,
        InsertQueue::Store{
            [this](const CapturedClip& clip, const std::optional<QString>& sourceApp) {
                // A store that stopped writing refuses in place, before any file is written; a
                // duplicate is only refreshed and writes nothing.
                if (m_database->writesStopped())
                    return true;
                auto duplicate = m_rows->recentDuplicate(clip.contentHash, 5.0);
                return !duplicate || (*duplicate && (*duplicate)->sourceApp == sourceApp);
            },
            [this](const CapturedClip& clip, const std::optional<QString>& sourceApp,
                   const std::optional<BlobStore::Files>& written) {
                return insert(clip, sourceApp, written);
            },
            [this](const QString& hash) { m_reaper->spare(hash); },
            [this](const QString& hash, const QStringList& written) {
                m_blobs.forgetTotal();
                discardWritten(hash, written, true);
            },
        },
        std::move(startThread));
    m_database->onWritesStopped = [this](const DatabaseError& error) {
        Log::line(u"[Larkspan] 历史数据库出错，停止写入直到重启：%@", {error.description()});
        if (onTrouble)
            onTrouble(QStringLiteral("Larkspan 暂停记录剪贴板"),
                      QStringLiteral("历史数据库出错（") + error.description() +
                          QStringLiteral("）。为免损坏扩大，重新启动 Larkspan 之前新的剪贴板内容不会被记录；"
                                         "重新启动时 Larkspan 会检查历史并保留能读出的记录。"));
    };
    m_index->onOutOfService = [this](const QString& damage) {
        if (onTrouble)
            onTrouble(QStringLiteral("Larkspan 搜索索引已损坏"),
                      QStringLiteral("搜索索引已损坏（") + damage +
                          QStringLiteral("），无法立即重建。新的剪贴板内容照常保存，搜索会慢一些；"
                                         "下次启动时 Larkspan 会从历史记录重建索引。"));
    };
    // A damaged search index is rebuilt from the rows, and clips are stored meanwhile: writes
    // stop only for damage of the rows themselves.
    m_database->isMendable = [this](const DatabaseError&) { return m_index->itemsSound(); };
}

ClipStore::~ClipStore() {
    m_searchCheck.reset();
    m_reaper->wait();
    // What the user copied is kept: the clip being written and those waiting are stored now.
    m_inserts.reset();
}

StoreResult<std::unique_ptr<ClipStore>> ClipStore::open(const std::optional<QString>& root,
                                                        StartThread startThread, const Opening& opening) {
    const QString folder = root ? *root : AppPaths::applicationSupport();
    auto blobs = BlobStore::open(folder);
    if (!blobs)
        return blobs.error();
    const QString path = blobs->root() + QStringLiteral("/clip.db");
    // Before anything writes: a store this user may not write is left as it is, and the launch
    // stops here. One that fails its check is recovered: its readable rows are kept.
    if (auto refused =
            StoreHealth::unwritable({blobs->root(), blobs->blobsDirectory(), path,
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
    // The long part: a recovery cut short at the last start is completed before anything looks
    // at the store, then the store is checked, and recovered when it fails.
    std::optional<StoreError> stopped;
    std::optional<StoreRecovery::Outcome> recovered;
    QString diskNotice;
    const auto checkAndRecover = [&] {
        auto resumed = StoreRecovery::resume(path, QDateTime::currentDateTime());
        if (!resumed) {
            Log::line(u"[Larkspan] 无法完成上次中断的历史恢复：%@", {resumed.error().description()});
            stopped = resumed.error();
            return;
        }
        recovered = *resumed;
        const auto checked = StoreHealth::check(path);
        if (!checked) {
            // Unchecked is not damaged: the store stays where it is, and nothing writes to it. A
            // full disk is named as at a first start.
            const StoreError explained =
                StoreHealth::explainOpenFailure(path, checked.error(), StoreHealth::freeBytes(path));
            Log::line(u"[Larkspan] 无法检查历史数据库：%@", {explained.description()});
            stopped = explained;
            return;
        }
        if (checked->withoutCopy) {
            const auto room = StoreHealth::freeBytes(path);
            diskNotice = QStringLiteral("历史数据库所在的磁盘几乎已满（只剩 %1 字节可用），Larkspan "
                                        "无法先复制一份来检查，已直接检查并打开历史。请尽快腾出空间，"
                                        "否则新的剪贴板记录可能无法保存。")
                             .arg(room.value_or(0));
            Log::line(u"[Larkspan] 磁盘几乎已满，无法复制历史数据库来检查，已直接检查 %@", {path});
        }
        if (!checked->damage)
            return;
        const QString& damage = *checked->damage;
        if (opening.recovering)
            opening.recovering();
        auto outcome = StoreRecovery::recover(path, damage, QDateTime::currentDateTime());
        if (!outcome) {
            Log::line(u"[Larkspan] 历史数据库未通过检查（%@），恢复失败：%@",
                      {damage, outcome.error().description()});
            // A failure past the first change says where every file went.
            if (std::holds_alternative<IntegrityError>(outcome.error().error)) {
                stopped = outcome.error();
                return;
            }
            const StoreError explained =
                StoreHealth::explainOpenFailure(path, outcome.error(), StoreHealth::freeBytes(path));
            stopped = IntegrityError{damage + QStringLiteral("；恢复时出错：") + explained.description(),
                                     QString(), QString()};
            return;
        }
        // Files an earlier recovery left and that were set aside are still named.
        const QStringList setAside = recovered ? recovered->setAside : QStringList();
        recovered = *outcome;
        recovered->setAside = setAside;
    };
    if (opening.run)
        opening.run(checkAndRecover);
    else
        checkAndRecover();
    if (stopped)
        return *stopped;
    if (const int swept = blobs->sweepTemporaryFiles())
        Log::line(u"[Larkspan] 已清除 %d 个未写完的临时文件", {QString::number(swept)});
    if (auto error = makePrivateFile(path))
        return *error;
    auto database = Database::open(path);
    if (!database)
        return failed(database.error());
    if ((*database)->isReadOnly())
        return FileError::fromErrno(QStringLiteral("无法写入文件"), path, EACCES);
    std::unique_ptr<ClipStore> store(new ClipStore(
        std::move(*blobs), std::move(*database), startThread ? std::move(startThread) : newThreadEachTime()));
    store->m_recovery = std::move(recovered);
    store->m_diskNotice = diskNotice;
    if (auto migrated = ClipSchema::migrate(*store->m_database); !migrated)
        return failed(migrated.error());
    if (!root) {
        if (auto repointed = ClipSchema::repointLegacyPaths(*store->m_database, store->root()); !repointed)
            return repointed.error();
    }
    // Only decides how searches run; they stay correct either way.
    (void)store->m_index->checkKeys();
    return store;
}

void ClipStore::releaseMemory() {
    sqlite3_db_release_memory(m_database->handle());
}

void ClipStore::checkSearchIndexInBackground(std::function<void(bool rebuilt)> done) {
    if (m_searchCheck)
        return;
    m_searchCheck = std::make_unique<SearchIndexCheck>(
        m_blobs.root() + QStringLiteral("/clip.db"), m_mainThread.get(),
        [this, done = std::move(done)](const std::optional<QString>& damage) {
            const bool rebuilt = damage && m_index->repair(*damage);
            if (done)
                done(rebuilt);
        });
}

// ---- operations ----

StoreResult<ClipItem> ClipStore::insert(const CapturedClip& clip, const std::optional<QString>& sourceApp) {
    return insert(clip, sourceApp, std::nullopt);
}

void ClipStore::insertInOrder(CapturedClip clip, std::optional<QString> sourceApp, Inserted done) {
    m_inserts->add(std::move(clip), std::move(sourceApp), std::move(done));
}

bool ClipStore::isBeingWritten(const QString& path) const {
    return m_inserts && m_inserts->isBeingWritten(path);
}

StoreResult<ClipItem> ClipStore::insert(const CapturedClip& clip, const std::optional<QString>& sourceApp,
                                        const std::optional<BlobStore::Files>& written) {
    // What this insert put in the blobs folder, taken back when it fails.
    QStringList files;
    if (written) {
        m_blobs.forgetTotal();
        files << written->payload;
        if (written->thumbnail)
            files << *written->thumbnail;
    }
    const auto failed = [&](const StoreError& error) -> StoreResult<ClipItem> {
        discardWritten(clip.contentHash, files, written.has_value());
        return error;
    };
    // Not even the payload file: the history can no longer name it.
    if (m_database->writesStopped())
        return failed(DatabaseError::step(QStringLiteral("attempt to write a readonly database")));
    auto duplicate = m_rows->recentDuplicate(clip.contentHash, 5.0);
    if (!duplicate)
        return failed(duplicate.error());
    if (*duplicate && (*duplicate)->sourceApp == sourceApp) {
        const double now = StoreSQL::nowSeconds();
        if (auto done = m_rows->setCreated((*duplicate)->id, now); !done)
            return failed(done.error());
        ClipItem item = **duplicate;
        item.createdAt = StoreSQL::dateOf(now);
        return item;
    }

    if (!written)
        m_reaper->spare(clip.contentHash);
    auto payload =
        written ? StoreResult<QString>(written->payload) : m_blobs.save(clip.entries, clip.contentHash);
    if (!payload)
        return failed(payload.error());
    if (!written)
        files << *payload;
    std::optional<QString> thumb = written ? written->thumbnail : std::nullopt;
    if (clip.thumbnailPNG && !written) {
        auto saved = m_blobs.saveThumbnail(*clip.thumbnailPNG, clip.contentHash);
        if (!saved)
            return failed(saved.error());
        thumb = *saved;
        files << *saved;
    }

    ClipItem item;
    item.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    item.kind = clip.kind;
    item.preview = clip.preview;
    item.payloadPath = *payload;
    item.thumbPath = thumb;
    item.contentHash = clip.contentHash;
    item.byteSize = clip.byteSize;
    item.sourceApp = sourceApp;
    item.createdAt = StoreSQL::dateOf(StoreSQL::nowSeconds());
    item.pinned = false;
    item.ocrText = QString();
    if (auto added = m_rows->add(item); !added)
        return failed(added.error());
    return item;
}

void ClipStore::discardWritten(const QString& hash, const QStringList& paths, bool ownWrite) {
    if (paths.isEmpty())
        return;
    // Another row with this content names these very files.
    const auto named = m_rows->hasContent(hash);
    if (!named || *named)
        return;
    for (const QString& path : paths) {
        if (ownWrite || !isBeingWritten(path))
            m_blobs.remove(path);
    }
}

StoreResult<QList<ClipItem>> ClipStore::fetch(const ClipQuery& query) const {
    return m_rows->fetch(query);
}

qint64 ClipStore::unpinnedCount() const {
    return m_rows->unpinnedCount();
}

ClipStore::Usage ClipStore::usage() const {
    Usage usage;
    usage.items = m_rows->count();
    usage.bytes = std::max(m_rows->summedBytes(), m_blobs.totalBytes());
    return usage;
}

StoreResult<qint64> ClipStore::enforceRetention(qint64 maxItems, qint64 maxDays, qint64 maxBytes,
                                                std::function<void()> filesRemoved) {
    return m_retention->enforce(maxItems, maxDays, maxBytes, std::move(filesRemoved));
}

void ClipStore::enforceRetentionInSteps(qint64 maxItems, qint64 maxDays, qint64 maxBytes,
                                        RetentionDone done) {
    m_retention->enforceInSteps(maxItems, maxDays, maxBytes, std::move(done));
}

StoreResult<void> ClipStore::updateOCRText(const QString& text, const QString& itemID) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return {};
    return m_rows->setOCRText(trimmed, itemID);
}

StoreResult<void> ClipStore::setPinned(bool pinned, const QString& id) {
    return m_rows->setPinned(pinned, id);
}

StoreResult<void> ClipStore::markUsed(const QString& id, const QDateTime& at) {
    return m_rows->setCreated(id, StoreSQL::secondsOf(at));
}

StoreResult<void> ClipStore::remove(const QString& id) {
    auto found = m_rows->item(id);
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
    if (auto done = m_rows->remove(id); !done)
        return done;
    removeUnreferenced(payload);
    removeUnreferenced(thumb);
    return {};
}

// Rows with equal content share one payload file and one thumbnail, both named by the content
// hash: a file goes only when no remaining row has that hash. The probe compares hashes, not
// paths, so rows that still name a path of a store this one was copied from count as well.
// A file not named by a hash is kept.
void ClipStore::removeUnreferenced(const std::optional<QString>& path) {
    if (!path)
        return;
    const QString local = m_blobs.localPath(*path);
    const auto hash = FileReaper::hashNamed(local);
    if (!hash)
        return;
    const auto named = m_rows->hasContent(*hash);
    if (!named || *named)
        return; // still named, or unknown: keep the file
    m_reaper->remove({local}, {});
}

StoreResult<void> ClipStore::removeAll() {
    // Only the files' names: a whole history's texts are not needed here.
    const auto files = m_rows->filesNamed(QString());
    if (!files)
        return files.error();
    {
        // All or nothing.
        auto transaction = Transaction::begin(*m_database, Transaction::Lock::immediate);
        if (!transaction)
            return transaction.error();
        if (auto done = m_database->execute(QStringLiteral("DELETE FROM clip_item;")); !done)
            return done.error();
        if (auto done = m_index->recreateEmpty(); !done)
            return done.error();
        if (auto committed = transaction->commit(); !committed)
            return committed.error();
    }
    // Empty, it is keyed by rowid like a rebuilt one.
    m_index->emptied();
    // A whole history's files go on a worker, like a retention pass's; a clip being stored
    // with the same content keeps its files.
    QStringList hashed;
    for (const QString& path : *files) {
        if (FileReaper::hashNamed(path))
            hashed << path;
        else if (!isBeingWritten(path))
            m_blobs.remove(path);
    }
    m_reaper->remove(std::move(hashed), {});
    return {};
}
