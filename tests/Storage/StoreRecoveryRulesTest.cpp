// The rules every start keeps with a damaged or interrupted history, tried over generated
// combinations of damage, the log's contents, leftover files, kills and free space:
//  - every row readable before the start is there afterwards, except rows the log deleted;
//  - no row the log deleted is back;
//  - the notice names each kept file truthfully (it exists and holds what it says), and a
//    failure is never reported as success.
#include "Storage/ClipStore.h"
#include "Storage/StoreRecovery.h"
#include "support/StoreFiles.h"
#include "support/TestEnvironment.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>

#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <gtest/gtest.h>

namespace {

using StoreFiles::contentOf;
using StoreFiles::textClip;

constexpr int kClips = 40;

// Runs SQL on a plain connection that never folds its log into the file; gives column 0.
QStringList run(const QString& path, const QString& sql, bool readOnly = false) {
    sqlite3* db = nullptr;
    QStringList rows;
    const int flags = readOnly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, flags, nullptr) == SQLITE_OK) {
        sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        sqlite3_exec(db, "PRAGMA writable_schema = ON;", nullptr, nullptr, nullptr);
        const QByteArray text = sql.toUtf8();
        const char* tail = text.constData();
        while (tail && *tail) {
            sqlite3_stmt* statement = nullptr;
            if (sqlite3_prepare_v2(db, tail, -1, &statement, &tail) != SQLITE_OK)
                break;
            while (statement && sqlite3_step(statement) == SQLITE_ROW)
                rows << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
            sqlite3_finalize(statement);
        }
    }
    sqlite3_close(db);
    return rows;
}

// A row as the user knows it: what it shows, what it holds, whether it is pinned.
const QString kRowKey = QStringLiteral("id || '|' || preview || '|' || content_hash || '|' || pinned");

// Every row in id order, read through a private copy of the files as they lie: reading makes
// the log's index, and SQLite drops a log beside a file without pages.
QStringList rowsOf(const QString& db) {
    const QString copy = TestEnvironment::makeFolder(QStringLiteral("rows")) + QStringLiteral("/copy.db");
    QFile::copy(db, copy);
    if (QFileInfo::exists(db + QStringLiteral("-wal")))
        QFile::copy(db + QStringLiteral("-wal"), copy + QStringLiteral("-wal"));
    const QStringList rows =
        run(copy, QStringLiteral("SELECT ") + kRowKey + QStringLiteral(" FROM clip_item ORDER BY id"), true);
    QDir(QFileInfo(copy).path()).removeRecursively();
    return rows;
}

void copyFolder(const QString& from, const QString& to) {
    QProcess cp;
    cp.start(QStringLiteral("cp"), {QStringLiteral("-a"), from + QStringLiteral("/."), to});
    ASSERT_TRUE(cp.waitForFinished(60000));
    ASSERT_EQ(cp.exitCode(), 0);
}

// What a start could read before it began, found without Larkspan: each rowid read alone
// through the log, on a copy (reading makes the log's index beside it).
QStringList readableBefore(const QString& root) {
    const QString copy = TestEnvironment::makeFolder(QStringLiteral("oracle"));
    for (const char* suffix : {"", "-wal"}) {
        const QString from = root + QStringLiteral("/clip.db") + QLatin1String(suffix);
        if (QFileInfo::exists(from))
            QFile::copy(from, copy + QStringLiteral("/clip.db") + QLatin1String(suffix));
    }
    // SQLite drops a log beside a file without pages, even read-only: a page of zeros keeps it.
    if (QFileInfo(copy + QStringLiteral("/clip.db")).size() == 0)
        QFile::resize(copy + QStringLiteral("/clip.db"), 4096);
    QStringList rows;
    for (int rowid = 1; rowid <= kClips + 10; ++rowid)
        rows << run(copy + QStringLiteral("/clip.db"),
                    QStringLiteral("SELECT ") + kRowKey +
                        QStringLiteral(" FROM clip_item WHERE rowid = %1").arg(rowid),
                    true);
    QDir(copy).removeRecursively();
    return rows;
}

void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// ---- the dimensions ----

enum class LogKind { none, inserts, deletes, cleared, insertsAndDeletes };
const std::map<LogKind, const char*> kLogNames{{LogKind::none, "no log"},
                                               {LogKind::inserts, "log of inserts"},
                                               {LogKind::deletes, "log of deletes"},
                                               {LogKind::cleared, "log that clears the history"},
                                               {LogKind::insertsAndDeletes, "log of inserts and deletes"}};

enum class Damage { none, itemLeaf, itemRoot, indexPage, searchPage, truncated, emptyFile };
const std::map<Damage, const char*> kDamageNames{{Damage::none, "no damage"},
                                                 {Damage::itemLeaf, "a row page"},
                                                 {Damage::itemRoot, "the row table's root"},
                                                 {Damage::indexPage, "a time index page"},
                                                 {Damage::searchPage, "a search page"},
                                                 {Damage::truncated, "file cut to half"},
                                                 {Damage::emptyFile, "empty file"}};

enum class Leftover { none, junkReady, emptierReady, staleReady, liveReady, scratch };
const std::map<Leftover, const char*> kLeftoverNames{
    {Leftover::none, "nothing left"},
    {Leftover::junkReady, "junk ready file of an ended process"},
    {Leftover::emptierReady, "an emptier store as ready file"},
    {Leftover::staleReady, "a ready file and record made from another clip.db"},
    {Leftover::liveReady, "a ready file of a running process"},
    {Leftover::scratch, "scratch files of an ended process"}};

// The pages a damage kind overwrites, found on the closed store before its log is written.
struct Pages {
    int itemLeaf = 0;
    int itemRoot = 0;
    int indexLeaf = 0;
    int searchLeaf = 0;
};

Pages pagesOf(const QString& db) {
    const auto first = [&](const QString& sql) { return run(db, sql, true).value(0).toInt(); };
    Pages pages;
    pages.itemLeaf = first(QStringLiteral(
        "SELECT pageno FROM dbstat WHERE name = 'clip_item' AND pagetype = 'leaf' ORDER BY pageno LIMIT 1"));
    pages.itemRoot = first(QStringLiteral("SELECT rootpage FROM sqlite_master WHERE name = 'clip_item'"));
    pages.indexLeaf = first(QStringLiteral(
        "SELECT pageno FROM dbstat WHERE name = 'idx_clip_created' ORDER BY pageno DESC LIMIT 1"));
    pages.searchLeaf = first(QStringLiteral("SELECT pageno FROM dbstat WHERE name = 'clip_fts_data' AND "
                                            "pagetype = 'leaf' ORDER BY pageno LIMIT 1"));
    return pages;
}

// A closed history of 40 clips (three pinned), then what a kill left in its log. ids are
// given back so that deletions can be told.
struct Base {
    QString root;
    Pages pages;
    QStringList deleted; // ids the log deletes
};

Base makeBase(LogKind log) {
    Base base;
    base.root = TestEnvironment::makeFolder(QStringLiteral("base"));
    QStringList ids;
    {
        auto store = ClipStore::open(base.root);
        EXPECT_TRUE(store);
        for (int i = 0; store && i < kClips; ++i) {
            auto item = (*store)->insert(
                textClip(QStringLiteral("history clip %1 of the store ").arg(i) + QString(i * 3, u'x')),
                std::nullopt);
            EXPECT_TRUE(item);
            if (!item)
                continue;
            ids << item->id;
            if (i % 13 == 0) {
                EXPECT_TRUE((*store)->setPinned(true, item->id));
            }
        }
    }
    const QString db = base.root + QStringLiteral("/clip.db");
    base.pages = pagesOf(db);
    QString sql = QStringLiteral("PRAGMA journal_mode = WAL;");
    if (log == LogKind::inserts || log == LogKind::insertsAndDeletes) {
        for (int i = 0; i < 5; ++i) {
            const CapturedClip clip = textClip(QStringLiteral("copied after the checkpoint %1").arg(i));
            const QString payload =
                base.root + QStringLiteral("/blobs/") + clip.contentHash + QStringLiteral(".clip");
            writeFile(payload, "not read");
            sql += QStringLiteral("INSERT INTO clip_item (id, kind, preview, payload_path, content_hash, "
                                  "byte_size, created_at) "
                                  "VALUES ('LOG-%1', 0, '%2', '%3', '%4', %5, 1.9e9 + %1);"
                                  "INSERT INTO clip_fts(rowid, item_id, preview, ocr_text) "
                                  "VALUES (last_insert_rowid(), 'LOG-%1', '%2', '');")
                       .arg(i)
                       .arg(clip.preview, payload, clip.contentHash)
                       .arg(clip.byteSize);
        }
    }
    if (log == LogKind::deletes || log == LogKind::insertsAndDeletes) {
        // A password deleted, and a few others.
        for (int i : {2, 3, 21, 39})
            base.deleted << ids.value(i);
        for (const QString& id : std::as_const(base.deleted))
            sql += QStringLiteral(
                       "DELETE FROM clip_fts WHERE item_id = '%1'; DELETE FROM clip_item WHERE id = '%1';")
                       .arg(id);
    }
    if (log == LogKind::cleared) {
        base.deleted = ids;
        sql += QStringLiteral("DELETE FROM clip_item; DELETE FROM clip_fts;");
    }
    if (log != LogKind::none) {
        run(db, sql);
        EXPECT_GT(QFileInfo(db + QStringLiteral("-wal")).size(), 0);
        QFile::remove(db + QStringLiteral("-shm"));
    }
    return base;
}

void damage(const QString& db, Damage kind, const Pages& pages) {
    switch (kind) {
    case Damage::none:
        return;
    case Damage::itemLeaf:
        return StoreFiles::scramblePage(db, pages.itemLeaf);
    case Damage::itemRoot:
        return StoreFiles::scramblePage(db, pages.itemRoot);
    case Damage::indexPage:
        return StoreFiles::scramblePage(db, pages.indexLeaf);
    case Damage::searchPage:
        return StoreFiles::scramblePage(db, pages.searchLeaf);
    case Damage::truncated:
        ASSERT_TRUE(QFile::resize(db, QFileInfo(db).size() / 2));
        return;
    case Damage::emptyFile:
        ASSERT_TRUE(QFile::resize(db, 0));
        return;
    }
}

qint64 endedPid() {
    QProcess ended;
    ended.start(QStringLiteral("true"), {});
    ended.waitForFinished();
    return ended.processId() > 0 ? ended.processId() : 4194300;
}

// A finished recovery of another store, cut short before it was put in place: its ready file
// and record, as a process whose pid is later taken leaves them.
struct Stale {
    QByteArray ready;
    QByteArray record;
};

// Runs this program again to open the store at root, ending it at the named step.
int openInAnotherProcess(const QString& root, const char* step) {
    return StoreFiles::openInAnotherProcess(root, step, "StoreRecoveryRulesChild.DISABLED_OpensTheStore");
}

std::optional<Stale> staleRecovery() {
#ifdef LARKSPAN_TEST_HOOKS
    const Base base = makeBase(LogKind::inserts);
    StoreFiles::scramblePage(base.root + QStringLiteral("/clip.db"), base.pages.itemLeaf);
    if (openInAnotherProcess(base.root, "ready") != 86)
        return std::nullopt;
    const QStringList ready =
        QDir(base.root).entryList({QStringLiteral(".clip-ready-*.db")}, QDir::Files | QDir::Hidden);
    const QStringList record =
        QDir(base.root).entryList({QStringLiteral(".clip-ready-*.record")}, QDir::Files | QDir::Hidden);
    if (ready.size() != 1 || record.size() != 1)
        return std::nullopt;
    return Stale{contentOf(base.root + QLatin1Char('/') + ready[0]),
                 contentOf(base.root + QLatin1Char('/') + record[0])};
#else
    return std::nullopt;
#endif
}

// Files a case leaves before the start, with what each must hold afterwards.
struct Placed {
    QList<QByteArray> setAsideBytes; // contents that must come back set aside and named
    QString untouched;               // a file no start may touch
    QByteArray untouchedBytes;
    QStringList removed; // scratch files of an ended process
};

Placed placeLeftover(const QString& root, Leftover kind, const std::optional<Stale>& stale) {
    Placed placed;
    const qint64 pid = endedPid();
    const QString ready = root + QStringLiteral("/.clip-ready-%1.db").arg(pid);
    switch (kind) {
    case Leftover::none:
        break;
    case Leftover::junkReady: {
        QByteArray junk(16 * 1024, Qt::Uninitialized);
        for (char& byte : junk)
            byte = char(QRandomGenerator::global()->bounded(256));
        writeFile(ready, junk);
        placed.setAsideBytes << junk;
        break;
    }
    case Leftover::emptierReady: {
        run(ready,
            QStringLiteral("CREATE TABLE clip_item(id TEXT UNIQUE, kind, preview, payload_path, thumb_path, "
                           "content_hash, byte_size, source_app, created_at, pinned, ocr_text);"
                           "INSERT INTO clip_item(id, preview) VALUES ('E1', 'emptier');"));
        placed.setAsideBytes << contentOf(ready);
        break;
    }
    case Leftover::staleReady:
        if (stale) {
            writeFile(ready, stale->ready);
            writeFile(root + QStringLiteral("/.clip-ready-%1.record").arg(pid), stale->record);
            placed.setAsideBytes << stale->ready;
            placed.removed << root + QStringLiteral("/.clip-ready-%1.record").arg(pid);
        }
        break;
    case Leftover::liveReady:
        // pid 1 always runs.
        placed.untouched = root + QStringLiteral("/.clip-ready-1.db");
        placed.untouchedBytes = QByteArray(8192, 'j');
        writeFile(placed.untouched, placed.untouchedBytes);
        break;
    case Leftover::scratch:
        for (const char* name : {".clip-check-%1.db", ".clip-source-%1.db-wal", ".clip-alone-%1.db",
                                 ".clip-rebuilt-%1.db-journal", ".clip-ready-%1.db-shm"}) {
            const QString path = root + QLatin1Char('/') + QString::fromLatin1(name).arg(pid);
            writeFile(path, "scratch");
            placed.removed << path;
        }
        break;
    }
    return placed;
}

// One start's before and after.
struct Before {
    QStringList readable;
    QStringList deleted;
    QByteArray database;
    QByteArray log;
};

Before before(const QString& root, const Base& base) {
    const QString db = root + QStringLiteral("/clip.db");
    return {readableBefore(root), base.deleted, contentOf(db),
            QFileInfo::exists(db + QStringLiteral("-wal")) ? contentOf(db + QStringLiteral("-wal"))
                                                           : QByteArray()};
}

// The three rules, after a start whose result is opened; context says which case it was.
void expectTheRules(const QString& root, const Before& was,
                    const StoreResult<std::unique_ptr<ClipStore>>& opened, const Placed& placed,
                    const std::string& context, bool killed) {
    const QString db = root + QStringLiteral("/clip.db");
    if (!opened) {
        // A failure: what it says is no success, and it says where every file is.
        const QString said = opened.error().description();
        EXPECT_FALSE(said.contains(QStringLiteral("已恢复")) || said.contains(QStringLiteral("已转入")))
            << context << ": " << said.toStdString();
        const qsizetype quote = said.indexOf(QStringLiteral("恢复出的记录已保存在“"));
        // Stopped before any change: everything is where it was.
        if (said.contains(QStringLiteral("文件保持原样")) || said.startsWith(QStringLiteral("磁盘已满"))) {
            EXPECT_EQ(contentOf(db), was.database) << context;
            EXPECT_EQ(QFileInfo::exists(db + QStringLiteral("-wal")) ? contentOf(db + QStringLiteral("-wal"))
                                                                     : QByteArray(),
                      was.log)
                << context;
        } else if (quote >= 0) {
            const qsizetype start = quote + QStringLiteral("恢复出的记录已保存在“").size();
            const QString pending = said.mid(start, said.indexOf(QStringLiteral("”"), start) - start);
            const QStringList held = rowsOf(pending);
            for (const QString& row : was.readable)
                EXPECT_TRUE(held.contains(row))
                    << context << ": the pending file lacks " << row.toStdString();
        } else {
            ADD_FAILURE() << context
                          << ": a failure that does not say where the files are: " << said.toStdString();
        }
        return;
    }
    const QStringList now = rowsOf(db);
    for (const QString& row : was.readable)
        EXPECT_TRUE(now.contains(row)) << context << ": lost " << row.toStdString();
    for (const QString& row : now)
        EXPECT_FALSE(was.deleted.contains(row.section(u'|', 0, 0)))
            << context << ": deleted row back " << row.toStdString();

    const auto& recovery = (*opened)->recovery();
    if (recovery) {
        const QString said = recovery->description();
        if (!recovery->keptDatabase.isEmpty()) {
            EXPECT_TRUE(said.contains(recovery->keptDatabase)) << context;
            if (!killed) {
                EXPECT_EQ(contentOf(recovery->keptDatabase), was.database) << context;
            }
            EXPECT_TRUE(QFileInfo(recovery->keptDatabase).isFile()) << context;
        }
        if (!recovery->keptLog.isEmpty()) {
            EXPECT_TRUE(said.contains(recovery->keptLog)) << context;
            EXPECT_EQ(contentOf(recovery->keptLog), was.log) << context;
            // Both kept files carry one time.
            if (!recovery->keptDatabase.isEmpty()) {
                EXPECT_EQ(recovery->keptLog.section(u'.', 0, -2), recovery->keptDatabase.section(u'.', 0, -2))
                    << context;
            }
        }
        if (recovery->kind != StoreRecovery::Outcome::Kind::searchRebuilt) {
            EXPECT_FALSE(said.isEmpty()) << context;
        }
        // "nothing could be read" only when nothing was.
        if (said.contains(QStringLiteral("其中没有能读出的记录"))) {
            EXPECT_EQ(now.size(), 0) << context;
        }
        QList<QByteArray> setAsideBytes;
        for (const QString& path : recovery->setAside) {
            EXPECT_TRUE(said.contains(path)) << context;
            setAsideBytes << contentOf(path);
        }
        for (const QByteArray& bytes : placed.setAsideBytes)
            EXPECT_TRUE(setAsideBytes.contains(bytes))
                << context << ": a leftover was not named as set aside";
    } else {
        EXPECT_TRUE(placed.setAsideBytes.isEmpty()) << context << ": a leftover was set aside without a word";
    }
    if (!placed.untouched.isEmpty()) {
        EXPECT_EQ(contentOf(placed.untouched), placed.untouchedBytes) << context;
    }
    for (const QString& path : placed.removed)
        EXPECT_FALSE(QFileInfo::exists(path)) << context << ": " << path.toStdString();
    // Nothing of ours is left where a later start would take it for a finished recovery.
    for (const QString& name :
         QDir(root).entryList({QStringLiteral(".clip-ready-*")}, QDir::Files | QDir::Hidden)) {
        EXPECT_TRUE(root + QLatin1Char('/') + name == placed.untouched)
            << context << ": " << name.toStdString();
    }
}

std::string describe(std::initializer_list<const char*> parts) {
    std::string text;
    for (const char* part : parts)
        text += (text.empty() ? "" : ", ") + std::string(part);
    return text;
}

} // namespace

TEST(StoreRecoveryRulesChild, DISABLED_OpensTheStore) {
    auto store = ClipStore::open(qEnvironmentVariable("LARKSPAN_TEST_STORE"));
    ASSERT_TRUE(store) << store.error().description().toStdString();
}

// Damage × the log's contents × leftover files, each start checked against the rules.
TEST(StoreRecoveryRules, EveryStartKeepsEveryReadableRowBringsNoDeletedRowBackAndNamesWhatItKept) {
    const std::optional<Stale> stale = staleRecovery();
    int tried = 0;
    for (const auto& [log, logName] : kLogNames) {
        const Base base = makeBase(log);
        for (const auto& [kind, damageName] : kDamageNames) {
            if (log == LogKind::none && kind == Damage::emptyFile)
                continue; // an empty file alone is a first start
            for (const auto& [leftover, leftoverName] : kLeftoverNames) {
                if (leftover == Leftover::staleReady && !stale)
                    continue;
                const std::string context = describe({damageName, logName, leftoverName});
                const QString root = TestEnvironment::makeFolder(QStringLiteral("case"));
                copyFolder(base.root, root);
                damage(root + QStringLiteral("/clip.db"), kind, base.pages);
                const Placed placed = placeLeftover(root, leftover, stale);
                const Before was = before(root, base);
                auto store = ClipStore::open(root);
                ++tried;
                expectTheRules(root, was, store, placed, context, false);
                if (store)
                    store->reset();
                // And the next start finds a sound history with every row.
                auto again = ClipStore::open(root);
                EXPECT_TRUE(again) << context;
                if (again) {
                    EXPECT_FALSE((*again)->recovery()) << context;
                    again->reset();
                    const QStringList now = rowsOf(root + QStringLiteral("/clip.db"));
                    for (const QString& row : was.readable)
                        EXPECT_TRUE(now.contains(row))
                            << context << ", next start: lost " << row.toStdString();
                }
                QDir(root).removeRecursively();
            }
        }
        QDir(base.root).removeRecursively();
    }
    std::printf("damage, log and leftover combinations tried: %d\n", tried);
}

// A start killed after each step of putting a recovery in place, then started again.
TEST(StoreRecoveryRules, KilledAtAnyStepTheNextStartKeepsTheRulesAndSaysWhatItKept) {
#ifndef LARKSPAN_TEST_HOOKS
    GTEST_SKIP() << "built without the test hooks";
#else
    int tried = 0;
    for (const LogKind log : {LogKind::deletes, LogKind::insertsAndDeletes, LogKind::cleared}) {
        const Base base = makeBase(log);
        for (const Damage kind : {Damage::itemLeaf, Damage::itemRoot, Damage::indexPage, Damage::searchPage,
                                  Damage::truncated, Damage::emptyFile}) {
            for (const char* step : {"rebuilt", "ready", "linked", "log-aside", "replaced"}) {
                const std::string context = describe({kDamageNames.at(kind), kLogNames.at(log), step});
                const QString root = TestEnvironment::makeFolder(QStringLiteral("killed"));
                copyFolder(base.root, root);
                damage(root + QStringLiteral("/clip.db"), kind, base.pages);
                const Before was = before(root, base);
                const int exit = openInAnotherProcess(root, step);
                // A start with nothing to recover (damage the log's pages cover) is not killed.
                if (exit != 86) {
                    EXPECT_EQ(exit, 0) << context;
                    QDir(root).removeRecursively();
                    continue;
                }
                auto store = ClipStore::open(root);
                ++tried;
                ASSERT_TRUE(store) << context << ": " << store.error().description().toStdString();
                expectTheRules(root, was, store, Placed{}, context, true);
                const auto& recovery = (*store)->recovery();
                EXPECT_TRUE(recovery) << context << ": the start after the kill said nothing";
                if (recovery && recovery->kind != StoreRecovery::Outcome::Kind::searchRebuilt) {
                    EXPECT_FALSE(recovery->keptDatabase.isEmpty()) << context;
                    EXPECT_EQ(contentOf(recovery->keptDatabase), was.database) << context;
                }
                store->reset();
                for (const QString& name :
                     QDir(root).entryList({QStringLiteral(".clip-*")}, QDir::Files | QDir::Hidden))
                    ADD_FAILURE() << context << ": left " << name.toStdString();
                QDir(root).removeRecursively();
            }
        }
        QDir(base.root).removeRecursively();
    }
    std::printf("damage, log and kill-point combinations tried: %d\n", tried);
#endif
}

namespace {

// A small file system of its own, unmounted when done.
class SmallDisk {
public:
    SmallDisk(const QString& path, qint64 bytes) : m_path(QFile::encodeName(path)) {
        const QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0700";
        m_mounted = ::mount("tmpfs", m_path.constData(), "tmpfs", 0, options.constData()) == 0;
        m_error = errno;
    }
    ~SmallDisk() {
        if (m_mounted)
            ::umount2(m_path.constData(), MNT_DETACH);
    }
    bool mounted() const { return m_mounted; }
    int error() const { return m_error; }

private:
    QByteArray m_path;
    bool m_mounted = false;
    int m_error = 0;
};

qint64 freeBytes(const QString& path) {
    struct statvfs info {};
    return ::statvfs(QFile::encodeName(path).constData(), &info) == 0
               ? qint64(info.f_bavail) * qint64(info.f_frsize)
               : -1;
}

qint64 usedBytes(const QString& root) {
    qint64 total = 0;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        total += (it.fileInfo().size() + 4095) / 4096 * 4096 + 4096;
    }
    return total;
}

} // namespace

// A disk with little room: free space swept in 4 KB steps, finer than the store's size,
// from none to more than the private copies need. No room is never taken for damage, nothing is
// replaced by less, and once room is made the next start has every row.
TEST(StoreRecoveryRules, LittleRoomOnTheDiskNeverEmptiesTheHistory) {
    const QString probe = TestEnvironment::makeFolder(QStringLiteral("disk-probe"));
    {
        SmallDisk disk(probe, 1 << 20);
        if (!disk.mounted())
            GTEST_SKIP() << "a small file system cannot be mounted here: " << std::strerror(disk.error());
    }
    int tried = 0;
    int recovered = 0;
    for (const LogKind log : {LogKind::insertsAndDeletes}) {
        const Base base = makeBase(log);
        for (const Damage kind : {Damage::none, Damage::itemLeaf, Damage::searchPage, Damage::emptyFile}) {
            const QString shaped = TestEnvironment::makeFolder(QStringLiteral("shaped"));
            copyFolder(base.root, shaped);
            damage(shaped + QStringLiteral("/clip.db"), kind, base.pages);
            const Before was = before(shaped, base);
            const qint64 storeBytes = QFileInfo(shaped + QStringLiteral("/clip.db")).size() +
                                      QFileInfo(shaped + QStringLiteral("/clip.db-wal")).size();
            const qint64 needed = usedBytes(shaped) + 64 * 1024;
            // 4 KB steps through the room of one copy of the store and SQLite's files beside it,
            // then 16 KB steps up to the room every step of a recovery needs.
            for (qint64 room = 0; room <= 4 * storeBytes + 128 * 1024;
                 room += room < 3 * storeBytes / 2 + 64 * 1024 ? 4096 : 16384) {
                const std::string context = describe({kDamageNames.at(kind), kLogNames.at(log)}) + ", " +
                                            std::to_string(room / 1024) + " KB free";
                const QString mountPoint = TestEnvironment::makeFolder(QStringLiteral("disk"));
                QStringList afterRows;
                {
                    SmallDisk disk(mountPoint, needed + room);
                    ASSERT_TRUE(disk.mounted()) << std::strerror(disk.error());
                    copyFolder(shaped, mountPoint);
                    auto store = ClipStore::open(mountPoint);
                    ++tried;
                    expectTheRules(
                        mountPoint, was, store, Placed{},
                        context + " (" + std::to_string(freeBytes(mountPoint) / 1024) + " KB left)", false);
                    if (store && kind == Damage::none) {
                        EXPECT_FALSE((*store)->recovery()) << context;
                    }
                    if (store && (*store)->recovery())
                        ++recovered;
                    if (store)
                        store->reset();
                    // Room is made: the files move to a disk with space, and the next start has
                    // every row.
                    const QString roomy = TestEnvironment::makeFolder(QStringLiteral("roomy"));
                    copyFolder(mountPoint, roomy);
                    QFile::remove(roomy + QStringLiteral("/clip.db-shm"));
                    auto later = ClipStore::open(roomy);
                    ASSERT_TRUE(later) << context << ": " << later.error().description().toStdString();
                    later->reset();
                    afterRows = rowsOf(roomy + QStringLiteral("/clip.db"));
                    QDir(roomy).removeRecursively();
                }
                for (const QString& row : was.readable)
                    EXPECT_TRUE(afterRows.contains(row))
                        << context << ", once room is made: lost " << row.toStdString();
                for (const QString& row : afterRows)
                    EXPECT_FALSE(was.deleted.contains(row.section(u'|', 0, 0)))
                        << context << ": deleted row back";
                QDir(mountPoint).removeRecursively();
            }
            QDir(shaped).removeRecursively();
        }
        QDir(base.root).removeRecursively();
    }
    std::printf("damage, log and free-space combinations tried: %d (%d recovered on the small disk)\n", tried,
                recovered);
    EXPECT_GT(recovered, 0);
}
