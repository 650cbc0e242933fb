#include "Storage/StoreRecovery.h"

#include "Storage/ClipQuery.h"
#include "Storage/ClipStore.h"
#include "Storage/StoreHealth.h"
#include "support/StoreFiles.h"
#include "support/TestEnvironment.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>

#include <sqlite3.h>

#include <functional>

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

// Overwrites one page with random bytes, as a failing disk or a stray write leaves it.
void scramblePage(const QString& path, int page) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    QByteArray bytes(4096, Qt::Uninitialized);
    QRandomGenerator random(quint32(page) * 7919u);
    for (char& byte : bytes)
        byte = char(random.bounded(256));
    ASSERT_TRUE(file.seek(qint64(page - 1) * 4096));
    ASSERT_EQ(file.write(bytes), bytes.size());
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
    bool logKept; // the log is kept under a name SQLite never applies
    bool allRows; // every row comes back; else every row off the damaged page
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
        if (!row.contains(QStringLiteral("after the recovery"))) {
            EXPECT_TRUE(before.contains(row)) << row.toStdString();
        }
    }
    EXPECT_EQ(after.size(), expected + 1);

    if (!recovery->keptDatabase.isEmpty()) {
        EXPECT_EQ(contentOf(recovery->keptDatabase), damagedFile);
        EXPECT_TRUE(recovery->description().contains(recovery->keptDatabase));
        EXPECT_TRUE(recovery->description().contains(QStringLiteral("%1 条").arg(expected)))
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
        RecoveryCase{"StaleLog", staleLog, StoreRecovery::Outcome::Kind::logSetAside, true, true},
        RecoveryCase{
            "SearchPage",
            [](const QString& db) { scramblePage(db, leafOf(db, QStringLiteral("clip_fts_data")).first); },
            StoreRecovery::Outcome::Kind::searchRebuilt, false, true},
        RecoveryCase{"SearchStructureRecord",
                     [](const QString& db) {
                         ASSERT_EQ(query(db, QStringLiteral(
                                                 "UPDATE clip_fts_data SET block = randomblob(length(block)) "
                                                 "WHERE id = 10 RETURNING id")),
                                   QStringList{QStringLiteral("10")});
                     },
                     StoreRecovery::Outcome::Kind::searchRebuilt, false, true},
        RecoveryCase{
            "ItemPage",
            [](const QString& db) { scramblePage(db, leafOf(db, QStringLiteral("clip_item")).first); },
            StoreRecovery::Outcome::Kind::salvaged, false, false}),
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
