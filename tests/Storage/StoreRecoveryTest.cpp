#include "Storage/StoreRecovery.h"

#include "Storage/ClipQuery.h"
#include "Storage/ClipStore.h"
#include "Storage/StoreHealth.h"
#include "Storage/ClipSchema.h"
#include "Storage/RowSalvage.h"
#include "support/StoreFiles.h"
#include "support/TestEnvironment.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>

#include <sqlite3.h>

#include <cstdio>
#include <functional>
#include <string_view>
#include <tuple>

#include <gtest/gtest.h>

namespace {

using StoreFiles::contentOf;
using StoreFiles::textClip;

// Runs SQL with a plain connection of its own; gives the first column of every row.
QStringList query(const QString& path, const QString& sql) {
    sqlite3* db = nullptr;
    QStringList rows;
    if (sqlite3_open(QFile::encodeName(path).constData(), &db) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &statement, nullptr) == SQLITE_OK) {
            while (sqlite3_step(statement) == SQLITE_ROW)
                rows << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return rows;
}

// Every row as one line, in id order: what a recovery must bring back unchanged.
QStringList rowsOf(const QString& path) {
    return query(path,
                 QStringLiteral("SELECT id || '|' || kind || '|' || preview || '|' || payload_path || '|' || "
                                "content_hash || '|' || byte_size || '|' || created_at || '|' || pinned || "
                                "'|' || ocr_text FROM clip_item ORDER BY id"));
}

// A leaf page of a table, and how many rows it holds.
std::pair<int, int> leafOf(const QString& path, const QString& table) {
    const QStringList leaves =
        query(path, QStringLiteral(
                        "SELECT pageno || ' ' || ncell FROM dbstat WHERE name = '%1' AND pagetype = 'leaf' "
                        "ORDER BY pageno")
                        .arg(table));
    if (leaves.isEmpty())
        return {0, 0};
    const QStringList chosen = leaves.at(leaves.size() > 1 ? 1 : 0).split(u' ');
    return {chosen.at(0).toInt(), chosen.at(1).toInt()};
}

constexpr int kClips = 40;

// A closed store of 40 clips, three of them pinned and two with recognised text.
QString history(const QString& name) {
    const QString root = TestEnvironment::makeFolder(name);
    auto store = ClipStore::open(root);
    EXPECT_TRUE(store) << store.error().description().toStdString();
    for (int i = 0; store && i < kClips; ++i) {
        auto item =
            (*store)->insert(textClip(QStringLiteral("history clip %1 of the store").arg(i)), std::nullopt);
        EXPECT_TRUE(item);
        if (item && i % 13 == 0) {
            EXPECT_TRUE((*store)->setPinned(true, item->id));
        }
        if (item && i % 17 == 0) {
            EXPECT_TRUE((*store)->updateOCRText(QStringLiteral("scanned words %1").arg(i), item->id));
        }
    }
    return root;
}

void foreignLog(const QString& db) {
    const QString other = TestEnvironment::makeFolder(QStringLiteral("other")) + QStringLiteral("/other.db");
    auto open = Database::open(other);
    ASSERT_TRUE(open);
    ASSERT_TRUE(
        (*open)->execute(QStringLiteral("CREATE TABLE notes(x); INSERT INTO notes VALUES ('foreign');")));
    QFile::remove(db + QStringLiteral("-wal"));
    ASSERT_TRUE(QFile::copy(other + QStringLiteral("-wal"), db + QStringLiteral("-wal")));
}

// An older copy of the file restored beside the log of a later generation.
void staleLog(const QString& db) {
    const QByteArray older = contentOf(db);
    {
        sqlite3* later = nullptr;
        ASSERT_EQ(sqlite3_open(QFile::encodeName(db).constData(), &later), SQLITE_OK);
        sqlite3_db_config(later, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        const char* sql =
            "PRAGMA journal_mode = WAL;"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
            "INSERT INTO clip_item (id, kind, preview, payload_path, content_hash, created_at) "
            "SELECT 'later' || i, 0, 'later ' || hex(randomblob(200)), '/gone', 'h' || i, 1 FROM n;"
            "PRAGMA wal_checkpoint(TRUNCATE);"
            "DELETE FROM clip_item WHERE id LIKE 'later%' AND rowid % 2 = 0;"
            "PRAGMA wal_checkpoint(TRUNCATE);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60) "
            "INSERT INTO clip_item (id, kind, preview, payload_path, content_hash, created_at) "
            "SELECT 'crash' || i, 0, 'crash ' || hex(randomblob(300)), '/gone', 'c' || i, 1 FROM n;";
        ASSERT_EQ(sqlite3_exec(later, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(later);
        sqlite3_close(later);
    }
    ASSERT_GT(QFileInfo(db + QStringLiteral("-wal")).size(), 0);
    QFile::remove(db + QStringLiteral("-shm"));
    QFile file(db);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(older);
}

struct RecoveryCase {
    const char* name;
    std::function<void(const QString& db)> damage;
    StoreRecovery::Outcome::Kind kind;
    bool logKept;         // the log is kept under a name SQLite never applies
    bool allRows;         // every row comes back; else every row off the damaged page
    bool logRows = false; // rows read through a stale log come back beside the history's own
};

class StoreRecoveryCases : public ::testing::TestWithParam<RecoveryCase> {};

} // namespace

// Each of these once set the whole store aside and started an empty history.
TEST_P(StoreRecoveryCases, StartsWithEveryReadableRowAndLeavesTheKeptFilesAsTheyWere) {
    const QString root = history(QStringLiteral("recovery-") + QLatin1String(GetParam().name));
    const QString db = root + QStringLiteral("/clip.db");
    const QStringList before = rowsOf(db);
    ASSERT_EQ(before.size(), kClips);
    const auto [page, cells] = leafOf(db, QStringLiteral("clip_item"));
    ASSERT_GT(cells, 0);
    GetParam().damage(db);
    const QByteArray damagedFile = contentOf(db);
    const QByteArray damagedLog = contentOf(db + QStringLiteral("-wal"));

    LogCapture log;
    auto store = ClipStore::open(root);
    ASSERT_TRUE(store) << store.error().description().toStdString();
    const auto recovery = (*store)->recovery();
    ASSERT_TRUE(recovery);
    EXPECT_EQ(recovery->kind, GetParam().kind) << log.lines().join(u'\n').toStdString();
    EXPECT_EQ(log.lines().filter(QStringLiteral("[Larkspan] ")).size(), 1)
        << log.lines().join(u'\n').toStdString();

    const qint64 expected = GetParam().allRows ? kClips : kClips - cells;
    if (GetParam().logRows)
        EXPECT_GT((*store)->usage().items, expected);
    else
        EXPECT_EQ((*store)->usage().items, expected);
    // 3 characters or more: the search index.
    auto found = (*store)->fetch({QStringLiteral("clip 21 of"), ClipFilter::all, 300});
    ASSERT_TRUE(found) << found.error().description().toStdString();
    auto scanned = (*store)->fetch({QStringLiteral("scanned words"), ClipFilter::all, 300});
    ASSERT_TRUE(scanned);
    auto pinned = (*store)->fetch({QString(), ClipFilter::pinned, 300});
    ASSERT_TRUE(pinned);
    if (GetParam().allRows) {
        EXPECT_EQ(found->size(), 1);
        EXPECT_EQ(scanned->size(), 3);
        EXPECT_EQ(pinned->size(), 4);
    }
    // A new clip goes in as usual.
    EXPECT_TRUE((*store)->insert(textClip(QStringLiteral("after the recovery")), std::nullopt));
    store->reset();

    // Every row that came back is the row that was stored, pinned state and text included.
    const QStringList after = rowsOf(db);
    for (const QString& row : after) {
        if (!row.contains(QStringLiteral("after the recovery")) && !GetParam().logRows) {
            EXPECT_TRUE(before.contains(row)) << row.toStdString();
        }
    }
    if (GetParam().logRows) {
        for (const QString& row : before)
            EXPECT_TRUE(after.contains(row)) << row.toStdString();
    } else {
        EXPECT_EQ(after.size(), expected + 1);
    }

    if (!recovery->keptDatabase.isEmpty()) {
        EXPECT_EQ(contentOf(recovery->keptDatabase), damagedFile);
        EXPECT_TRUE(recovery->description().contains(recovery->keptDatabase));
        EXPECT_TRUE(recovery->description().contains(QStringLiteral("%1 条").arg(recovery->carried)))
            << recovery->description().toStdString();
    }
    EXPECT_EQ(!recovery->keptLog.isEmpty(), GetParam().logKept);
    if (GetParam().logKept) {
        EXPECT_TRUE(recovery->keptLog.endsWith(QStringLiteral(".wal-unapplied")))
            << recovery->keptLog.toStdString();
        EXPECT_EQ(contentOf(recovery->keptLog), damagedLog);
    }
    // Nothing of the work is left behind, and no kept file sits where SQLite would pair it.
    for (const QString& name : QDir(root).entryList(QDir::Files | QDir::Hidden)) {
        EXPECT_FALSE(name.startsWith(QStringLiteral(".clip-"))) << name.toStdString();
        EXPECT_FALSE(name.startsWith(QStringLiteral("clip.damaged-")) &&
                     name.contains(QStringLiteral(".db-")))
            << name.toStdString();
    }
    EXPECT_EQ(QDir(root + QStringLiteral("/blobs")).entryList(QDir::Files).size(), kClips + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Damage, StoreRecoveryCases,
    ::testing::Values(
        RecoveryCase{"ForeignLog", foreignLog, StoreRecovery::Outcome::Kind::logSetAside, true, true},
        RecoveryCase{"StaleLog", staleLog, StoreRecovery::Outcome::Kind::salvaged, true, true, true},
        RecoveryCase{
            "SearchPage",
            [](const QString& db) { StoreFiles::scramblePage(db, leafOf(db, QStringLiteral("clip_fts_data")).first); },
            StoreRecovery::Outcome::Kind::searchRebuilt, false, true},
        RecoveryCase{"SearchStructureRecord",
                     [](const QString& db) {
                         ASSERT_EQ(query(db, QStringLiteral(
                                                 "UPDATE clip_fts_data SET block = randomblob(length(block)) "
                                                 "WHERE id = 10 RETURNING id")),
                                   QStringList{QStringLiteral("10")});
                     },
                     StoreRecovery::Outcome::Kind::searchRebuilt, false, true},
        // The rows of the page come back from the indexes, the search table and the files.
        RecoveryCase{
            "ItemPage",
            [](const QString& db) { StoreFiles::scramblePage(db, leafOf(db, QStringLiteral("clip_item")).first); },
            StoreRecovery::Outcome::Kind::salvaged, false, true},
        RecoveryCase{"ItemRootPage",
                     [](const QString& db) {
                         StoreFiles::scramblePage(db, query(db, QStringLiteral("SELECT rootpage FROM sqlite_master "
                                                                   "WHERE name = 'clip_item'"))
                                              .value(0)
                                              .toInt());
                     },
                     StoreRecovery::Outcome::Kind::salvaged, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StoreRecovery, UnreadableFileIsKeptAsItWasAndAnEmptyHistoryBegins) {
    const QString root = TestEnvironment::makeFolder(QStringLiteral("recovery-garbage"));
    QFile file(root + QStringLiteral("/clip.db"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(8192, 'x'));
    file.close();
    auto store = ClipStore::open(root);
    ASSERT_TRUE(store) << store.error().description().toStdString();
    const auto& recovery = (*store)->recovery();
    ASSERT_TRUE(recovery);
    EXPECT_EQ(recovery->kind, StoreRecovery::Outcome::Kind::salvaged);
    EXPECT_EQ(recovery->carried, 0);
    EXPECT_EQ(contentOf(recovery->keptDatabase), QByteArray(8192, 'x'));
    EXPECT_TRUE(recovery->description().startsWith(QStringLiteral(
        "历史数据库未通过检查（file is not a database）。其中没有能读出的记录，Larkspan 从空的历史开始。"
        "损坏的文件原样保存在：\n数据库文件：")))
        << recovery->description().toStdString();
    EXPECT_EQ((*store)->usage().items, 0);
}

// With the search tables gone under it, an insert stored its row yet reported "入库失败".
TEST(StoreRecovery, InsertWhoseRowIsStoredIsNeverReportedAsFailed) {
    const QString root = history(QStringLiteral("recovery-insert"));
    auto store = ClipStore::open(root);
    ASSERT_TRUE(store);
    ASSERT_TRUE(query(root + QStringLiteral("/clip.db"), QStringLiteral("DROP TABLE clip_fts")).isEmpty());
    LogCapture log;
    auto item = (*store)->insert(textClip(QStringLiteral("stored without its search entry")), std::nullopt);
    ASSERT_TRUE(item) << item.error().description().toStdString();
    EXPECT_EQ(query(root + QStringLiteral("/clip.db"),
                    QStringLiteral("SELECT COUNT(*) FROM clip_item WHERE id = '%1'").arg(item->id)),
              QStringList{QStringLiteral("1")});
    EXPECT_EQ(log.lines().filter(QStringLiteral("[Larkspan] 搜索索引写入失败，记录已保存：")).size(), 1);
}

TEST(StoreRecovery, FolderWhereTheDatabaseBelongsIsNamedAsSuch) {
    const QString root = TestEnvironment::makeFolder(QStringLiteral("recovery-folder"));
    ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/clip.db")));
    LogCapture log;
    auto store = ClipStore::open(root);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().description(),
              QStringLiteral("历史数据库不是文件“") + root +
                  QStringLiteral("/clip.db”：这里是一个文件夹。请把它移到别处后再启动 Larkspan"));
    EXPECT_TRUE(log.contains(QStringLiteral("[Larkspan] 无法打开历史数据库：") + store.error().description()))
        << log.lines().join(u'\n').toStdString();
    EXPECT_TRUE(QFileInfo(root + QStringLiteral("/clip.db")).isDir());
}

namespace {

struct OpenFailureCase {
    const char* name;
    int code;
    std::optional<qint64> freeBytes;
    QString expected; // empty: unchanged
};

class OpenFailures : public ::testing::TestWithParam<OpenFailureCase> {};

} // namespace

// A full disk at launch once said only "SQL 预编译失败：disk I/O error".
TEST_P(OpenFailures, SayWhatTheUserCanDo) {
    const DatabaseError error = DatabaseError::prepare(QStringLiteral("disk I/O error"), GetParam().code);
    const StoreError explained =
        StoreHealth::explainOpenFailure(QStringLiteral("/nonexistent/clip.db"), error, GetParam().freeBytes);
    EXPECT_EQ(explained.description(),
              GetParam().expected.isEmpty() ? StoreError(error).description() : GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, OpenFailures,
    ::testing::Values(
        OpenFailureCase{
            "IOErrorOnAFullDisk", SQLITE_IOERR_SHMSIZE, 0,
            QStringLiteral(
                "磁盘已满，无法打开历史数据库“/nonexistent/clip.db”：所在磁盘只剩 0 字节可用（disk "
                "I/O error）。请腾出空间后再启动 Larkspan")},
        OpenFailureCase{
            "FullReported", SQLITE_FULL, 4096,
            QStringLiteral(
                "磁盘已满，无法打开历史数据库“/nonexistent/clip.db”：所在磁盘只剩 4096 字节可用（disk "
                "I/O error）。请腾出空间后再启动 Larkspan")},
        OpenFailureCase{"IOErrorWithRoom", SQLITE_IOERR, qint64(1) << 30, {}},
        OpenFailureCase{"IOErrorRoomUnknown", SQLITE_IOERR, std::nullopt, {}}),
    [](const auto& info) { return std::string(info.param.name); });

namespace {

// Rows written by a plain connection that leaves them in the write-ahead log, as a kill leaves
// the copies since the last checkpoint.
void rowsInTheLog(const QString& db, const QString& sql) {
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(db).constData(), &writer), SQLITE_OK);
    sqlite3_db_config(writer, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    ASSERT_EQ(sqlite3_exec(writer, ("PRAGMA journal_mode = WAL;" + sql).toUtf8().constData(), nullptr,
                           nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(writer);
    sqlite3_close(writer);
    ASSERT_GT(QFileInfo(db + QStringLiteral("-wal")).size(), 0);
}

// The first leaf page of the item table: rows added later go to the last one.
int firstLeafOf(const QString& db) {
    return query(db,
                 QStringLiteral("SELECT pageno FROM dbstat WHERE name = 'clip_item' AND pagetype = 'leaf' "
                                "ORDER BY pageno LIMIT 1"))
        .value(0)
        .toInt();
}

// Five clips more, stored only in the log, each with its payload file.
void fiveMoreInTheLog(const QString& root) {
    QString sql;
    for (int i = 0; i < 5; ++i) {
        const CapturedClip clip = textClip(QStringLiteral("copied after the checkpoint %1").arg(i));
        const QString payload = root + QStringLiteral("/blobs/") + clip.contentHash + QStringLiteral(".clip");
        QFile file(payload);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("not read");
        sql +=
            QStringLiteral("INSERT INTO clip_item (id, kind, preview, payload_path, content_hash, byte_size, "
                           "created_at) VALUES ('LOG-%1', 0, '%2', '%3', '%4', %5, 1.5e9 + %1);"
                           "INSERT INTO clip_fts(rowid, item_id, preview, ocr_text) "
                           "VALUES (last_insert_rowid(), 'LOG-%1', '%2', '');")
                .arg(i)
                .arg(clip.preview, payload, clip.contentHash)
                .arg(clip.byteSize);
    }
    rowsInTheLog(root + QStringLiteral("/clip.db"), sql);
}

// A store whose database file was emptied while its log held every page: the first open of a
// new store writes all of it to the log.
QString emptyFileBesideItsLog(const QString& name) {
    const QString root = TestEnvironment::makeFolder(name);
    const QString db = root + QStringLiteral("/clip.db");
    QByteArray log;
    {
        auto store = ClipStore::open(root);
        EXPECT_TRUE(store);
        for (int i = 0; store && i < kClips; ++i)
            EXPECT_TRUE((*store)->insert(textClip(QStringLiteral("history clip %1 of the store").arg(i)),
                                         std::nullopt));
        log = contentOf(db + QStringLiteral("-wal"));
    }
    QFile::remove(db + QStringLiteral("-shm"));
    QFile file(db);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QFile wal(db + QStringLiteral("-wal"));
    EXPECT_TRUE(wal.open(QIODevice::WriteOnly | QIODevice::Truncate));
    wal.write(log);
    return root;
}

// Each row readable from the damaged file by its rowid, with SQLite told to accept a file
// shorter than its header says: what any recovery must bring back.
QStringList readableByRowid(const QString& db) {
    sqlite3* reader = nullptr;
    QStringList rows;
    if (sqlite3_open_v2(QFile::encodeName(db).constData(), &reader, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK)
        return rows;
    sqlite3_exec(reader, "PRAGMA writable_schema = ON;", nullptr, nullptr, nullptr);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(reader,
                       "SELECT id || '|' || kind || '|' || preview || '|' || payload_path || '|' || "
                       "content_hash || '|' || byte_size || '|' || created_at || '|' || pinned || '|' || "
                       "ocr_text FROM clip_item WHERE rowid = ?",
                       -1, &statement, nullptr);
    for (int rowid = 1; statement && rowid <= 5000; ++rowid) {
        sqlite3_reset(statement);
        sqlite3_bind_int(statement, 1, rowid);
        if (sqlite3_step(statement) == SQLITE_ROW)
            rows << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    }
    sqlite3_finalize(statement);
    sqlite3_close(reader);
    return rows;
}

} // namespace

// SQLite deletes a log beside a database without pages, even on a read-only connection: the
// check at open once did so and the history started empty without a word.
TEST(StoreRecovery, EmptyFileBesideItsLogComesBackWithEveryRowAndSaysSo) {
    const QString root = emptyFileBesideItsLog(QStringLiteral("empty-file"));
    const QString db = root + QStringLiteral("/clip.db");
    const QByteArray log = contentOf(db + QStringLiteral("-wal"));
    ASSERT_GT(log.size(), 4096);
    auto store = ClipStore::open(root);
    ASSERT_TRUE(store) << store.error().description().toStdString();
    const auto& recovery = (*store)->recovery();
    ASSERT_TRUE(recovery);
    EXPECT_EQ(recovery->kind, StoreRecovery::Outcome::Kind::salvaged);
    EXPECT_EQ(recovery->carried, kClips);
    EXPECT_EQ((*store)->usage().items, kClips);
    EXPECT_EQ(contentOf(recovery->keptLog), log);
    EXPECT_TRUE(recovery->description().contains(QStringLiteral("已把能读出的 40 条记录转入新的历史")))
        << recovery->description().toStdString();
    const auto found = (*store)->fetch({QStringLiteral("clip 21 of"), ClipFilter::all, 300});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size(), 1);
}

// A store cut to half its size, as an interrupted copy or sync leaves it, once started empty.
TEST(StoreRecovery, StoreCutToHalfKeepsEveryRowItsPagesStillHold) {
    const QString root = TestEnvironment::makeFolder(QStringLiteral("cut-to-half"));
    {
        auto store = ClipStore::open(root);
        ASSERT_TRUE(store);
        for (int i = 0; i < 600; ++i)
            ASSERT_TRUE((*store)->insert(
                textClip(QStringLiteral("clip %1 of a long history ").arg(i) + QString(i % 90, u'y')),
                std::nullopt));
    }
    const QString db = root + QStringLiteral("/clip.db");
    const QStringList before = rowsOf(db);
    ASSERT_EQ(before.size(), 600);
    ASSERT_TRUE(QFile::resize(db, QFileInfo(db).size() / 2));
    const QStringList readable = readableByRowid(db);
    ASSERT_GT(readable.size(), 0);

    auto store = ClipStore::open(root);
    ASSERT_TRUE(store) << store.error().description().toStdString();
    const auto recovery = (*store)->recovery();
    ASSERT_TRUE(recovery);
    EXPECT_EQ(recovery->kind, StoreRecovery::Outcome::Kind::salvaged);
    store->reset();
    const QStringList after = rowsOf(db);
    for (const QString& row : readable)
        EXPECT_TRUE(after.contains(row)) << row.toStdString();
    std::printf("cut to half: %lld rows read back by rowid, %lld carried (%lld of them rebuilt)\n",
                qint64(readable.size()), qint64(after.size()), qint64(recovery->fromIndexes));
    // Rows made again from the indexes are clips of the history (a row whose id was lost too
    // gets a new one), each naming its own file.
    QStringList hashes;
    for (const QString& row : before)
        hashes << row.section(u'|', 4, 4);
    for (const QString& row : after) {
        EXPECT_TRUE(hashes.contains(row.section(u'|', 4, 4))) << row.toStdString();
        EXPECT_TRUE(QFileInfo::exists(row.section(u'|', 3, 3))) << row.toStdString();
    }
}

// Rows written since the last checkpoint live only in the log. With the search structure
// record damaged through that log, the whole log was once set aside with them.
TEST(StoreRecovery, LogThatHoldsRowsIsNeverSetAsideAndADamagedSearchIndexIsRebuiltSilently) {
    const QString root = history(QStringLiteral("log-rows"));
    const QString db = root + QStringLiteral("/clip.db");
    fiveMoreInTheLog(root);
    rowsInTheLog(db,
                 QStringLiteral("UPDATE clip_fts_data SET block = randomblob(length(block)) WHERE id = 10;"));
    LogCapture log;
    auto store = ClipStore::open(root);
    ASSERT_TRUE(store) << store.error().description().toStdString();
    const auto& recovery = (*store)->recovery();
    ASSERT_TRUE(recovery);
    EXPECT_EQ(recovery->kind, StoreRecovery::Outcome::Kind::searchRebuilt)
        << log.lines().join(u'\n').toStdString();
    EXPECT_EQ(recovery->description(), QString());
    EXPECT_EQ((*store)->usage().items, kClips + 5);
    const auto found = (*store)->fetch({QStringLiteral("after the checkpoint 3"), ClipFilter::all, 300});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size(), 1);
    EXPECT_EQ(QDir(root).entryList({QStringLiteral("clip.damaged-*")}, QDir::Files), QStringList());
}

// A damaged row page in the file and rows in the log: the rows come through the log, and those
// of the damaged page from the indexes.
TEST(StoreRecovery, DamagedFileWithRowsInItsLogKeepsEveryRowAndTellsTheUser) {
    const QString root = history(QStringLiteral("log-and-damage"));
    const QString db = root + QStringLiteral("/clip.db");
    const QStringList before = rowsOf(db);
    const int leaf = firstLeafOf(db);
    ASSERT_GT(leaf, 0);
    fiveMoreInTheLog(root);
    StoreFiles::scramblePage(db, leaf);
    auto store = ClipStore::open(root);
    ASSERT_TRUE(store) << store.error().description().toStdString();
    const auto& recovery = (*store)->recovery();
    ASSERT_TRUE(recovery);
    EXPECT_EQ(recovery->kind, StoreRecovery::Outcome::Kind::salvaged);
    EXPECT_FALSE(recovery->description().isEmpty());
    EXPECT_FALSE(recovery->keptLog.isEmpty());
    store->reset();
    const QStringList after = rowsOf(db);
    for (const QString& row : before)
        EXPECT_TRUE(after.contains(row)) << row.toStdString();
    EXPECT_EQ(after.filter(QStringLiteral("after the checkpoint")).size(), 5);
}

namespace {

struct InterruptedCase {
    const char* name;
    std::function<QString(const QString& name)> make; // gives the store's folder
};

class StoreRecoveryInterrupted : public ::testing::TestWithParam<std::tuple<InterruptedCase, const char*>> {};

// Runs this program again to open the store at root, ending it at the named step.
int openInAnotherProcess(const QString& root, const char* step) {
    return StoreFiles::openInAnotherProcess(root, step, "StoreRecoveryChild.DISABLED_OpensTheStore");
}

QString copyOfFolder(const QString& root, const QString& name) {
    const QString copy = TestEnvironment::makeFolder(name);
    QDir().rmdir(copy);
    QProcess cp;
    cp.start(QStringLiteral("cp"), {QStringLiteral("-a"), root, copy});
    cp.waitForFinished();
    return copy;
}

} // namespace

TEST(StoreRecoveryChild, DISABLED_OpensTheStore) {
    auto store = ClipStore::open(qEnvironmentVariable("LARKSPAN_TEST_STORE"));
    ASSERT_TRUE(store) << store.error().description().toStdString();
}

// A recovery killed before, between or after any of its renames: the next start finishes it or
// starts it again, and ends with every row an uninterrupted recovery keeps.
TEST_P(StoreRecoveryInterrupted, NextStartLosesNothing) {
#ifndef LARKSPAN_TEST_HOOKS
    GTEST_SKIP() << "built without the test hooks";
#endif
    const auto& [kind, step] = GetParam();
    const QString root =
        kind.make(QStringLiteral("killed-%1-%2").arg(QLatin1String(kind.name), QLatin1String(step)));
    const QString db = root + QStringLiteral("/clip.db");
    QStringList expected;
    {
        const QString whole = copyOfFolder(root, QStringLiteral("whole"));
        auto store = ClipStore::open(whole);
        ASSERT_TRUE(store && (*store)->recovery());
        store->reset();
        expected = rowsOf(whole + QStringLiteral("/clip.db"));
        for (QString& row : expected)
            row.replace(whole, root);
    }
    ASSERT_GE(expected.size(), kClips);

    ASSERT_EQ(openInAnotherProcess(root, step), 86);
    // Whatever the kill left, clip.db is there.
    EXPECT_TRUE(QFileInfo(db).isFile());
    auto store = ClipStore::open(root);
    ASSERT_TRUE(store) << store.error().description().toStdString();
    // Even once the rebuilt file has the database's name, the user hears where the damaged
    // files were kept.
    ASSERT_TRUE((*store)->recovery());
    EXPECT_FALSE((*store)->recovery()->description().isEmpty());
    EXPECT_FALSE((*store)->recovery()->keptDatabase.isEmpty());
    EXPECT_TRUE((*store)->recovery()->description().contains((*store)->recovery()->keptDatabase));
    store->reset();
    QStringList after = rowsOf(db);
    after.sort();
    expected.sort();
    EXPECT_EQ(after, expected);
    for (const QString& name : QDir(root).entryList(QDir::Files | QDir::Hidden))
        EXPECT_FALSE(name.startsWith(QStringLiteral(".clip-"))) << name.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Steps, StoreRecoveryInterrupted,
    ::testing::Combine(::testing::Values(InterruptedCase{"DamagedPageAndLog",
                                                         [](const QString& name) {
                                                             const QString root = history(name);
                                                             const QString db =
                                                                 root + QStringLiteral("/clip.db");
                                                             const int leaf = firstLeafOf(db);
                                                             fiveMoreInTheLog(root);
                                                             StoreFiles::scramblePage(db, leaf);
                                                             return root;
                                                         }},
                                         InterruptedCase{"EmptyFileBesideItsLog", emptyFileBesideItsLog}),
                       ::testing::Values("rebuilt", "ready", "linked", "log-aside", "replaced")),
    [](const auto& info) {
        QString step = QLatin1String(std::get<1>(info.param));
        step.remove(u'-');
        return std::string(std::get<0>(info.param).name) + "_" + step.toStdString();
    });

// A file system that turns read-only part way: the error says where every file is, and the
// next start finishes the recovery.
TEST(StoreRecovery, StepThatFailsSaysWhereEveryFileIsAndTheNextStartFinishes) {
#ifndef LARKSPAN_TEST_HOOKS
    GTEST_SKIP() << "built without the test hooks";
#endif
    const QString root = emptyFileBesideItsLog(QStringLiteral("read-only"));
    const QString db = root + QStringLiteral("/clip.db");
    qputenv("LARKSPAN_RECOVERY_FAIL_AT", "replace");
    auto refused = ClipStore::open(root);
    qunsetenv("LARKSPAN_RECOVERY_FAIL_AT");
    ASSERT_FALSE(refused);
    const QString said = refused.error().description();
    EXPECT_FALSE(said.contains(QStringLiteral("文件保持原样"))) << said.toStdString();
    EXPECT_TRUE(said.contains(QStringLiteral("下次启动时 Larkspan 会把它放到 clip.db 的位置")))
        << said.toStdString();
    EXPECT_TRUE(QFileInfo(db).isFile());

    auto store = ClipStore::open(root);
    ASSERT_TRUE(store) << store.error().description().toStdString();
    ASSERT_TRUE((*store)->recovery());
    EXPECT_EQ((*store)->recovery()->kind, StoreRecovery::Outcome::Kind::resumed);
    EXPECT_EQ((*store)->usage().items, kClips);
}

// Before anything is moved, a failure leaves every file as it was, and says so.
TEST(StoreRecovery, FailureBeforeAnyChangeLeavesTheFilesAsTheyWere) {
#ifndef LARKSPAN_TEST_HOOKS
    GTEST_SKIP() << "built without the test hooks";
#endif
    const QString root = emptyFileBesideItsLog(QStringLiteral("read-only-early"));
    const QString db = root + QStringLiteral("/clip.db");
    const QByteArray log = contentOf(db + QStringLiteral("-wal"));
    qputenv("LARKSPAN_RECOVERY_FAIL_AT", "ready");
    auto refused = ClipStore::open(root);
    qunsetenv("LARKSPAN_RECOVERY_FAIL_AT");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().description().contains(QStringLiteral("文件保持原样")))
        << refused.error().description().toStdString();
    EXPECT_EQ(contentOf(db), QByteArray());
    EXPECT_EQ(contentOf(db + QStringLiteral("-wal")), log);
    EXPECT_EQ(QDir(root).entryList({QStringLiteral(".clip-*"), QStringLiteral("clip.damaged-*")},
                                   QDir::Files | QDir::Hidden),
              QStringList());
}

// An earlier version renamed the database aside before it moved the rebuilt file in; killed
// between the two, the next start made an empty store while the rows sat in the scratch file.
TEST(StoreRecovery, RebuiltFileLeftWithoutADatabaseIsAdoptedAndScratchFilesOfAnEndedProcessGo) {
    const QString root = history(QStringLiteral("leftovers"));
    const QString db = root + QStringLiteral("/clip.db");
    const QStringList before = rowsOf(db);
    QProcess ended;
    ended.start(QStringLiteral("true"), {});
    ASSERT_TRUE(ended.waitForFinished());
    const qint64 pid = ended.processId() > 0 ? ended.processId() : 4194300;
    const QString rebuilt = root + QStringLiteral("/.clip-rebuilt-%1.db").arg(pid);
    ASSERT_TRUE(QFile::rename(db, rebuilt));
    for (const char* leftover : {".clip-alone-%1.db", ".clip-source-%1.db-wal", ".clip-check-%1.db"}) {
        QFile file(root + QLatin1Char('/') + QString::fromLatin1(leftover).arg(pid));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    // Not a scratch name of a recovery: left alone.
    QFile other(root + QStringLiteral("/.clip-notes"));
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));

    auto store = ClipStore::open(root);
    ASSERT_TRUE(store) << store.error().description().toStdString();
    ASSERT_TRUE((*store)->recovery());
    EXPECT_EQ((*store)->recovery()->kind, StoreRecovery::Outcome::Kind::resumed);
    EXPECT_EQ((*store)->recovery()->carried, kClips);
    EXPECT_TRUE(
        (*store)->recovery()->description().contains(QStringLiteral("已把能读出的 40 条记录转入新的历史")))
        << (*store)->recovery()->description().toStdString();
    store->reset();
    EXPECT_EQ(rowsOf(db), before);
    EXPECT_EQ(QDir(root).entryList({QStringLiteral(".clip-*")}, QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral(".clip-notes")});
}

namespace {

// Renames the ready file and record of a recovery cut short to those of another process.
void moveLeftoverTo(const QString& root, qint64 pid) {
    for (const QString& name :
         QDir(root).entryList({QStringLiteral(".clip-ready-*")}, QDir::Files | QDir::Hidden)) {
        const QString suffix = name.section(u'.', -1);
        ASSERT_TRUE(QFile::rename(root + QLatin1Char('/') + name,
                                  root + QStringLiteral("/.clip-ready-%1.%2").arg(pid).arg(suffix)));
    }
}

} // namespace

// A finished file left by a recovery cut short, whose process id was taken by another process
// (after a reboot): the next start recovered anew, the user copied 10 clips, and once that
// process ended the stale file was put in place: 52 → 42, the newest clips gone.
TEST(StoreRecovery, ReadyFileMadeFromAnotherDatabaseIsSetAsideAndTheNewestClipsStay) {
#ifndef LARKSPAN_TEST_HOOKS
    GTEST_SKIP() << "built without the test hooks";
#else
    const QString root = history(QStringLiteral("stale-ready"));
    const QString db = root + QStringLiteral("/clip.db");
    StoreFiles::scramblePage(db, firstLeafOf(db));
    ASSERT_EQ(openInAnotherProcess(root, "ready"), 86);
    const QStringList left =
        QDir(root).entryList({QStringLiteral(".clip-ready-*")}, QDir::Files | QDir::Hidden);
    ASSERT_EQ(left.size(), 2) << left.join(u' ').toStdString();
    const QByteArray staleBytes =
        contentOf(root + QLatin1Char('/') + left.filter(QStringLiteral(".db")).value(0));
    // pid 1 always runs: the start leaves its file alone and recovers anew.
    moveLeftoverTo(root, 1);
    {
        auto store = ClipStore::open(root);
        ASSERT_TRUE(store) << store.error().description().toStdString();
        ASSERT_TRUE((*store)->recovery());
        EXPECT_EQ((*store)->recovery()->kind, StoreRecovery::Outcome::Kind::salvaged);
        for (int i = 0; i < 10; ++i)
            ASSERT_TRUE((*store)->insert(textClip(QStringLiteral("newest clip %1").arg(i)), std::nullopt));
        EXPECT_EQ((*store)->usage().items, kClips + 10);
    }
    // That process ends.
    QProcess ended;
    ended.start(QStringLiteral("true"), {});
    ASSERT_TRUE(ended.waitForFinished());
    moveLeftoverTo(root, ended.processId());

    auto store = ClipStore::open(root);
    ASSERT_TRUE(store) << store.error().description().toStdString();
    EXPECT_EQ((*store)->usage().items, kClips + 10);
    const auto& recovery = (*store)->recovery();
    ASSERT_TRUE(recovery);
    EXPECT_EQ(recovery->kind, StoreRecovery::Outcome::Kind::leftoverSetAside);
    ASSERT_EQ(recovery->setAside.size(), 1);
    EXPECT_EQ(contentOf(recovery->setAside.first()), staleBytes);
    const QString said = recovery->description();
    EXPECT_TRUE(said.contains(recovery->setAside.first())) << said.toStdString();
    EXPECT_FALSE(said.contains(QStringLiteral("恢复被中断，现已完成"))) << said.toStdString();
    EXPECT_FALSE(said.contains(QStringLiteral("损坏的文件"))) << said.toStdString();
    EXPECT_TRUE(QDir(root).entryList({QStringLiteral(".clip-*")}, QDir::Files | QDir::Hidden).isEmpty());
#endif
}

namespace {

struct LeftoverCase {
    const char* name;
    std::function<void(const QString& path)> make;
};

class StoreRecoveryLeftover : public ::testing::TestWithParam<LeftoverCase> {};

} // namespace

// Beside a sound 40-row store, a ready file of an ended process once replaced it: 40 → 0, and
// the notice called the junk "the damaged file" while the sound store went unnamed.
TEST_P(StoreRecoveryLeftover, NeverReplacesASoundHistoryAndIsNamedAsSetAside) {
    const QString root = history(QStringLiteral("leftover-%1").arg(QLatin1String(GetParam().name)));
    const QString db = root + QStringLiteral("/clip.db");
    const QStringList before = rowsOf(db);
    QProcess ended;
    ended.start(QStringLiteral("true"), {});
    ASSERT_TRUE(ended.waitForFinished());
    const QString ready = root + QStringLiteral("/.clip-ready-%1.db").arg(ended.processId());
    GetParam().make(ready);
    const QByteArray leftover = contentOf(ready);

    auto store = ClipStore::open(root);
    ASSERT_TRUE(store) << store.error().description().toStdString();
    const auto& recovery = (*store)->recovery();
    ASSERT_TRUE(recovery);
    EXPECT_EQ(recovery->kind, StoreRecovery::Outcome::Kind::leftoverSetAside);
    EXPECT_TRUE(recovery->keptDatabase.isEmpty());
    ASSERT_EQ(recovery->setAside.size(), 1);
    EXPECT_EQ(contentOf(recovery->setAside.first()), leftover);
    EXPECT_TRUE(recovery->description().contains(recovery->setAside.first()));
    EXPECT_FALSE(recovery->description().contains(QStringLiteral("损坏")))
        << recovery->description().toStdString();
    store->reset();
    EXPECT_EQ(rowsOf(db), before);
}

INSTANTIATE_TEST_SUITE_P(
    Files, StoreRecoveryLeftover,
    ::testing::Values(
        LeftoverCase{"Junk",
                     [](const QString& path) {
                         QFile file(path);
                         ASSERT_TRUE(file.open(QIODevice::WriteOnly));
                         QRandomGenerator random(5);
                         QByteArray junk(16 * 1024, Qt::Uninitialized);
                         for (char& byte : junk)
                             byte = char(random.bounded(256));
                         file.write(junk);
                     }},
        LeftoverCase{"EmptierStore",
                     [](const QString& path) {
                         auto emptier = Database::open(path);
                         ASSERT_TRUE(emptier);
                         ASSERT_TRUE((*emptier)->execute(QStringLiteral("PRAGMA journal_mode = DELETE;") +
                                                         ClipSchema::createItemTable()));
                     }},
        LeftoverCase{"RecordThatDoesNotFit",
                     [](const QString& path) {
                         QFile file(path);
                         ASSERT_TRUE(file.open(QIODevice::WriteOnly));
                         file.write(QByteArray(4096, 'r'));
                         QFile record(path.chopped(3) + QStringLiteral(".record"));
                         ASSERT_TRUE(record.open(QIODevice::WriteOnly));
                         record.write("larkspan-ready 1\ndatabase=1 2 3 4 "
                                      "0000000000000000000000000000000000000000000000000000000000000000\n");
                     }}),
    [](const auto& info) { return std::string(info.param.name); });

// The history was cleared (or a password deleted) and Larkspan killed while the delete was
// still in the log; with the search index damaged too, the recovery once brought back every
// deleted row and said nothing could be read from the log.
TEST(StoreRecovery, RowsDeletedThroughTheLogStayDeletedWhenTheSearchIndexIsDamaged) {
    const QString root = history(QStringLiteral("cleared-in-log"));
    const QString killed = TestEnvironment::makeFolder(QStringLiteral("cleared-killed"));
    {
        auto store = ClipStore::open(root);
        ASSERT_TRUE(store);
        const auto rows = (*store)->fetch({QString(), ClipFilter::all, 300});
        ASSERT_TRUE(rows);
        ASSERT_TRUE((*store)->remove(rows->first().id)); // the password
        ASSERT_TRUE((*store)->removeAll());
        // What a kill leaves: the file and the log holding the deletes.
        for (const char* suffix : {"", "-wal"})
            ASSERT_TRUE(QFile::copy(root + QStringLiteral("/clip.db") + QLatin1String(suffix),
                                    killed + QStringLiteral("/clip.db") + QLatin1String(suffix)));
    }
    const QString db = killed + QStringLiteral("/clip.db");
    ASSERT_GT(QFileInfo(db + QStringLiteral("-wal")).size(), 0);
    rowsInTheLog(db,
                 QStringLiteral("UPDATE clip_fts_data SET block = randomblob(length(block)) WHERE id = 10;"));
    auto store = ClipStore::open(killed);
    ASSERT_TRUE(store) << store.error().description().toStdString();
    EXPECT_EQ((*store)->usage().items, 0);
    if (const auto& recovery = (*store)->recovery()) {
        EXPECT_FALSE(recovery->description().contains(QStringLiteral("读不出任何记录")))
            << recovery->description().toStdString();
        EXPECT_TRUE(recovery->keptLog.isEmpty() ||
                    recovery->kind != StoreRecovery::Outcome::Kind::logSetAside);
    }
}

// Rows whose time the damage took once got the time of the recovery and sorted above
// everything the user copied last.
TEST(StoreRecovery, RowsThatLostTheirTimeSortBelowEveryRowThatKeptIt) {
    const QString root = TestEnvironment::makeFolder(QStringLiteral("undated"));
    auto target = Database::open(root + QStringLiteral("/rows.db"));
    ASSERT_TRUE(target);
    ASSERT_TRUE((*target)->execute(ClipSchema::createItemTable()));
    ASSERT_TRUE((*target)->execute(QStringLiteral(
        "INSERT INTO clip_item (id, kind, preview, payload_path, content_hash, created_at) VALUES "
        "('A', 0, 'a', '/gone', 'h', 1.7e9), ('B', 0, 'b', '/gone', 'h', 0), ('C', 0, 'c', '/gone', 'h', "
        "1.8e9),"
        "('D', 0, 'd', '/gone', 'h', 'garbage');")));
    ASSERT_TRUE(RowSalvage::dateUndatedRows(**target, 2.0e9));
    auto order = (*target)->prepare(QStringLiteral("SELECT id FROM clip_item ORDER BY created_at DESC"));
    ASSERT_TRUE(order);
    QStringList ids;
    while (auto row = (*order)->step()) {
        if (!*row)
            break;
        ids << (*order)->columnText(0).value_or(QString());
    }
    EXPECT_EQ(ids, (QStringList{QStringLiteral("C"), QStringLiteral("A"), QStringLiteral("D"),
                                QStringLiteral("B")}));
}
