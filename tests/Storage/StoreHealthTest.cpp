/*
 * Checks how a clip history is diagnosed and recovered when its files are damaged, held by another
 * connection, joined by a foreign log or changed during a check. Most tests build a store, close
 * it, alter its files directly or through a separate SQLite connection, and then run StoreHealth
 * on them or open the store again. The table-driven tests also compare file contents before and
 * after, because a diagnosis must leave the store as it found it. Where log lines are counted,
 * LogCapture is created just before the step under test, so that earlier lines stay out of the
 * count.
 */
#include "Storage/StoreHealth.h"

#include "Storage/ClipStore.h"
#include "support/StoreFiles.h"
#include "support/TestEnvironment.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QTest>

#include <sqlite3.h>

#include <chrono>
#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

using StoreFiles::contentOf;
using StoreFiles::textClip;

// A failed ASSERT leaves only this function: the failure is recorded, but the calling test carries
// on.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// A store of a few clips, closed again (its log folded into the file).
void fillStore(const QString& root, int clips) {
    auto store = ClipStore::open(root);
    EXPECT_TRUE(store) << store.error().description().toStdString();
    // EXPECT does not stop the function, so the loop condition tests store again before it is
    // dereferenced.
    for (int i = 0; store && i < clips; ++i)
        EXPECT_TRUE(
            (*store)->insert(textClip(QStringLiteral("clip number %1 of the history").arg(i)), std::nullopt));
}

QString storeWith(const QString& name, int clips) {
    const QString root = TestEnvironment::makeFolder(name);
    fillStore(root, clips);
    return root;
}

// Uses a connection of its own that ends with the call, so the checks that follow do not compete
// with it for the file.
void execute(const QString& path, const QString& sql) {
    auto db = Database::open(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->execute(sql)) << sql.toStdString();
}

struct DamageCase {
    const char* name;
    std::function<void(const QString& root)> make;
    // Compared as a prefix, so the text may go on with details after it.
    QString reason; // empty: sound
};

class StoreHealthDamage : public ::testing::TestWithParam<DamageCase> {};

} // namespace

TEST_P(StoreHealthDamage, TellsWhyADatabaseCannotBeTrusted) {
    const QString root =
        TestEnvironment::makeFolder(QStringLiteral("damage-") + QString::fromLatin1(GetParam().name));
    GetParam().make(root);
    const QString db = root + QStringLiteral("/clip.db");
    const QByteArray before = contentOf(db);
    // Two layers: the result tells whether the check could run at all, and the optional inside it
    // holds the reason for damage, or nothing for a sound file.
    const auto checked = StoreHealth::damage(db);
    ASSERT_TRUE(checked) << checked.error().description().toStdString();
    const auto& damage = *checked;
    if (GetParam().reason.isEmpty())
        EXPECT_EQ(damage, std::nullopt);
    else
        EXPECT_TRUE(damage && damage->startsWith(GetParam().reason))
            << (damage ? damage->toStdString() : "none");
    // Holds for the damaged cases too: finding damage must not alter the file that may still have
    // to be recovered.
    EXPECT_EQ(contentOf(db), before);
}

// A missing file, an empty one and a database without tables count as sound, while valid SQLite
// files with the wrong tables or columns count as damaged.
INSTANTIATE_TEST_SUITE_P(
    Table, StoreHealthDamage,
    ::testing::Values(
        DamageCase{"NothingYet", [](const QString&) {}, {}},
        DamageCase{"EmptyFile", [](const QString& root) { writeFile(root + "/clip.db", {}); }, {}},
        DamageCase{"NoTablesYet",
                   [](const QString& root) { execute(root + "/clip.db", "PRAGMA user_version = 1;"); },
                   {}},
        DamageCase{"Sound", [](const QString& root) { fillStore(root, 3); }, {}},
        DamageCase{"Garbage",
                   [](const QString& root) { writeFile(root + "/clip.db", QByteArray(8192, 'x')); },
                   "file is not a database"},
        DamageCase{"ForeignTables",
                   [](const QString& root) {
                       execute(root + "/clip.db", "CREATE TABLE notes(x); INSERT INTO notes VALUES (1);");
                   },
                   "no clip_item table; it holds notes"},
        DamageCase{
            "MissingColumns",
            [](const QString& root) { execute(root + "/clip.db", "CREATE TABLE clip_item(id TEXT);"); },
            "no such column: kind"}),
    [](const auto& info) { return std::string(info.param.name); });

// Another database's log beside the history once replaced the history at the next close; then
// the whole store was set aside for it and the history started empty.
TEST(StoreHealth, ForeignLogIsSetAsideUnappliedAndTheHistoryIsKept) {
    const QString root = storeWith(QStringLiteral("foreign-log"), 5);
    const QString db = root + QStringLiteral("/clip.db");
    {
        const QString other =
            TestEnvironment::makeFolder(QStringLiteral("other")) + QStringLiteral("/other.db");
        auto open = Database::open(other);
        ASSERT_TRUE(open);
        ASSERT_TRUE(
            (*open)->execute(QStringLiteral("CREATE TABLE notes(x); INSERT INTO notes VALUES ('foreign');")));
        // Copied while the other database is still open, because SQLite normally folds the log
        // into the file and deletes it when the last connection closes.
        ASSERT_TRUE(QFile::copy(other + QStringLiteral("-wal"), db + QStringLiteral("-wal")));
    }
    // Read before the store is opened, since opening it moves this log to another name.
    const QByteArray log = contentOf(db + QStringLiteral("-wal"));

    auto store = ClipStore::open(root);
    ASSERT_TRUE(store) << store.error().description().toStdString();
    const auto& recovery = (*store)->recovery();
    ASSERT_TRUE(recovery);
    EXPECT_EQ(recovery->kind, StoreRecovery::Outcome::Kind::logSetAside);
    EXPECT_TRUE(recovery->keptLog.startsWith(root + QStringLiteral("/clip.damaged-")))
        << recovery->keptLog.toStdString();
    EXPECT_TRUE(recovery->keptLog.endsWith(QStringLiteral(".wal-unapplied")));
    EXPECT_EQ(contentOf(recovery->keptLog), log);
    // Had the foreign log been applied, its pages would have replaced the history's, and the five
    // clips would not be counted here.
    EXPECT_EQ((*store)->usage().items, 5);
    EXPECT_EQ(QDir(root + QStringLiteral("/blobs")).entryList(QDir::Files).size(), 5);
}

// A store another connection holds (a user's sqlite3, a second look at it) is busy, not
// damaged: it was once moved aside as if it were.
TEST(StoreHealth, StoreHeldByAnotherConnectionIsWaitedForAndNeverMovedAside) {
    const QString root = storeWith(QStringLiteral("held"), 4);
    const QString db = root + QStringLiteral("/clip.db");
    // The 300 ms hold ends while open() is still waiting, so it succeeds; the 4000 ms hold
    // outlasts the wait and open() has to report the store as busy.
    for (const int heldMs : {300, 4000}) {
        SCOPED_TRACE(heldMs);
        sqlite3* holder = nullptr;
        ASSERT_EQ(sqlite3_open(QFile::encodeName(db).constData(), &holder), SQLITE_OK);
        // In WAL mode BEGIN EXCLUSIVE alone still lets other connections read. The exclusive
        // locking mode shuts them out as well, so even a check that only reads meets the lock.
        ASSERT_EQ(sqlite3_exec(holder, "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE;", nullptr, nullptr,
                               nullptr),
                  SQLITE_OK);
        std::thread releaser([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(heldMs));
            sqlite3_exec(holder, "COMMIT;", nullptr, nullptr, nullptr);
            sqlite3_close(holder);
        });
        {
            LogCapture log;
            auto store = ClipStore::open(root);
            if (heldMs < 1000) {
                EXPECT_TRUE(store) << store.error().description().toStdString();
                // The -1 stands in when there is no store, so the comparison fails without
                // dereferencing an empty result.
                EXPECT_EQ(store ? (*store)->usage().items : -1, 4);
            } else {
                ASSERT_FALSE(store);
                const auto* busy = std::get_if<DatabaseError>(&store.error().error);
                ASSERT_TRUE(busy) << store.error().description().toStdString();
                // Extended result codes keep the primary code in the low byte:
                // SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff gives 5, which is SQLITE_BUSY.
                EXPECT_EQ(busy->code & 0xff, SQLITE_BUSY);
                const QString lines = log.lines().join(QLatin1Char('\n'));
                EXPECT_TRUE(lines.contains(QStringLiteral("[Larkspan] 无法检查历史数据库：")))
                    << lines.toStdString();
            }
        }
        // Waits until the lock is given up, so that the second open below meets a free store and
        // can show that all four clips are still there.
        releaser.join();
        EXPECT_EQ(QDir(root).entryList({QStringLiteral("clip.damaged-*")}, QDir::Files), QStringList());
        auto again = ClipStore::open(root);
        ASSERT_TRUE(again) << again.error().description().toStdString();
        EXPECT_EQ((*again)->usage().items, 4);
    }
}

TEST(StoreHealth, MovingAsideTwiceInOneSecondKeepsBothAndNoLogSitsWhereSQLiteAppliesIt) {
    const QString root = TestEnvironment::makeFolder(QStringLiteral("aside"));
    // A fixed time passed to both calls makes their names collide: 2026-03-04 05:06:07 becomes
    // 20260304-050607, and the second call has to add -2.
    const QDateTime at(QDate(2026, 3, 4), QTime(5, 6, 7));
    writeFile(root + "/clip.db", "first");
    writeFile(root + "/clip.db-wal", "first log");
    writeFile(root + "/clip.db-shm", "first index");
    const auto first = StoreHealth::moveAside(root + "/clip.db", at);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->database, root + "/clip.damaged-20260304-050607.db");
    // SQLite looks for a log under the database's full name followed by "-wal". This name does not
    // fit that pattern, so opening the kept database will not apply the log.
    EXPECT_EQ(first->log, root + "/clip.damaged-20260304-050607.wal-unapplied");
    writeFile(root + "/clip.db", "second");
    const auto second = StoreHealth::moveAside(root + "/clip.db", at);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->database, root + "/clip.damaged-20260304-050607-2.db");
    // No log was written beside the second file, so there is none to name.
    EXPECT_EQ(second->log, QString());
    // The full listing also shows that clip.db-shm is gone and was not kept under a new name. The
    // "-2" file comes first because '-' sorts before '.'.
    EXPECT_EQ(QDir(root).entryList(QDir::Files, QDir::Name),
              (QStringList{"clip.damaged-20260304-050607-2.db", "clip.damaged-20260304-050607.db",
                           "clip.damaged-20260304-050607.wal-unapplied"}));
    EXPECT_EQ(contentOf(first->log), "first log");
    EXPECT_EQ(contentOf(second->database), "second");
}

// Damaged bytes inside the search index made every search of 3 or more characters find nothing.
TEST(StoreHealth, DamagedSearchIndexIsFoundOffTheMainThreadAndRebuiltFromTheHistory) {
    const QString root = storeWith(QStringLiteral("search-damage"), 30);
    const QString db = root + QStringLiteral("/clip.db");
    // Bytes that still read as an index: searches quietly miss the entries behind them.
    execute(db, QStringLiteral("UPDATE clip_fts_data SET block = substr(block, 1, 20) || "
                               "CAST(printf('%.*c', length(block) - 20, 'Z') AS BLOB) "
                               "WHERE id = (SELECT MAX(id) FROM clip_fts_data);"));
    // The altered block kept its length and its first 20 bytes; a block of 100 bytes now ends in
    // 80 times 'Z'. The check of the index has to notice this, while damage() below finds nothing
    // wrong.
    ASSERT_TRUE(StoreHealth::searchIndexDamage(db).has_value());
    const auto pages = StoreHealth::damage(db);
    ASSERT_TRUE(pages && *pages == std::nullopt); // the pages themselves are sound

    auto store = ClipStore::open(root);
    ASSERT_TRUE(store) << store.error().description().toStdString();
    // The search may fail or come back empty. Either way the damage is shown to reach the user
    // before the rebuild, which gives the same search further down its meaning.
    const auto missed = (*store)->fetch({QStringLiteral("number 7"), ClipFilter::all, 300});
    EXPECT_TRUE(!missed || missed->isEmpty());
    LogCapture log;
    // Stays empty until the callback runs, which keeps "not finished yet" apart from "finished,
    // nothing rebuilt".
    std::optional<bool> rebuilt;
    (*store)->checkSearchIndexInBackground([&](bool done) { rebuilt = done; });
    // The macro runs the event loop while it waits, so a result posted back to this thread can
    // arrive; a plain sleep would block it.
    QTRY_VERIFY_WITH_TIMEOUT(rebuilt.has_value(), 10000);
    EXPECT_TRUE(*rebuilt);
    ASSERT_EQ(log.lines().size(), 1);
    EXPECT_TRUE(log.lines().first().startsWith(QStringLiteral("[Larkspan] 搜索索引已损坏（")))
        << log.lines().first().toStdString();
    const auto found = (*store)->fetch({QStringLiteral("number 7"), ClipFilter::all, 300});
    ASSERT_TRUE(found) << found.error().description().toStdString();
    // Among clips 0 to 29 the phrase occurs once: "number 17" and "number 27" do not contain
    // "number 7".
    ASSERT_EQ(found->size(), 1);
    EXPECT_EQ(found->first().preview, QStringLiteral("clip number 7 of the history"));
    EXPECT_EQ((*store)->usage().items, 30);
    EXPECT_EQ(StoreHealth::searchIndexDamage(db), std::nullopt);

    // A sound index is left alone.
    std::optional<bool> again;
    auto reopened = ClipStore::open(root);
    ASSERT_TRUE(reopened);
    (*reopened)->checkSearchIndexInBackground([&](bool done) { again = done; });
    QTRY_VERIFY_WITH_TIMEOUT(again.has_value(), 10000);
    EXPECT_FALSE(*again);
    // The one line is still that of the rebuild, so checking a sound index logs nothing.
    EXPECT_EQ(log.lines().size(), 1);
}

// Every page of the store's file after the first, behind the open connection's back.
void damageBehindItsBack(ClipStore& store, const QString& db) {
    // Moves the log's pages into the file and cuts the log to zero length. Otherwise the
    // connection could go on reading intact pages from the log and never meet the damage.
    ASSERT_TRUE(store.database().execute(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE);")));
    // Drops the pages the connection has cached, for the same reason: the next access has to read
    // from the file.
    sqlite3_db_release_memory(store.database().handle());
    QFile file(db);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    const qint64 size = file.size();
    // The first 4096 bytes hold the database header and stay intact, so the file still passes for
    // a database. In a file of 40960 bytes the remaining 36864 are overwritten and the size does
    // not change.
    file.seek(4096);
    file.write(QByteArray(size - 4096, char(0x5a)));
}

// Retrying every copy against a damaged file only damages it further.
TEST(StoreHealth, WriteThatFindsTheFileDamagedStopsWritesAndSaysSoOnce) {
    const QString root = storeWith(QStringLiteral("runtime-damage"), 60);
    const QString db = root + QStringLiteral("/clip.db");
    auto store = ClipStore::open(root);
    ASSERT_TRUE(store);
    damageBehindItsBack(**store, db);
    // The number of payload files before any write is tried, as the base for the limit checked at
    // the end.
    const int files = QDir(root + QStringLiteral("/blobs")).entryList(QDir::Files).size();
    LogCapture log;
    auto first = (*store)->insert(textClip(QStringLiteral("after the damage")), std::nullopt);
    ASSERT_FALSE(first);
    EXPECT_TRUE((*store)->writesStopped());
    ASSERT_EQ(log.lines().size(), 1) << log.lines().join('\n').toStdString();
    EXPECT_TRUE(
        log.lines().first().startsWith(QStringLiteral("[Larkspan] 历史数据库出错，停止写入直到重启：")))
        << log.lines().first().toStdString();
    // Part of SQLite's own message for a corrupt file, so the line carries the cause and not just
    // the fact that writing stopped.
    EXPECT_TRUE(log.lines().first().contains(QStringLiteral("malformed")))
        << log.lines().first().toStdString();

    // Once writes are stopped, inserting and pinning are both refused, and the line count after
    // them shows that these refusals are not logged again.
    EXPECT_FALSE((*store)->insert(textClip(QStringLiteral("and another")), std::nullopt));
    EXPECT_FALSE((*store)->setPinned(true, QStringLiteral("any")));
    EXPECT_EQ(log.lines().size(), 1);
    // The first attempt may have written its payload before the row failed; the later ones write nothing.
    EXPECT_LE(QDir(root + QStringLiteral("/blobs")).entryList(QDir::Files).size(), files + 1);
    // The count above leaves room for one extra file. Payloads are named by content hash, so this
    // pins down that the extra one does not belong to the second clip.
    EXPECT_FALSE(QFile::exists(root + QStringLiteral("/blobs/") +
                               textClip(QStringLiteral("and another")).contentHash +
                               QStringLiteral(".clip")));
}

// Clips still on their way when the store closes are stored then; a failure there reaches the log.
TEST(StoreHealth, ClipsPendingAtCloseThatCannotBeStoredAreLogged) {
    const QString root = storeWith(QStringLiteral("close-damage"), 60);
    auto store = ClipStore::open(root);
    ASSERT_TRUE(store);
    int done = 0;
    // A text of this length is written in the background, and the short clip after it has to wait
    // its turn, so both are still pending when the store closes.
    const QString large(ClipStore::backgroundWriteBytes, u'x');
    (*store)->insertInOrder(textClip(large), std::nullopt, [&](const auto&) { ++done; });
    (*store)->insertInOrder(textClip(QStringLiteral("behind it")), std::nullopt,
                            [&](const auto&) { ++done; });
    damageBehindItsBack(**store, root + QStringLiteral("/clip.db"));
    LogCapture log;
    // Destroying the store makes it try to write both pending clips, now into the damaged file.
    store->reset();
    // Neither callback runs during closing, so the two log lines checked next are the only trace
    // of the failures.
    EXPECT_EQ(done, 0);
    EXPECT_EQ(log.lines().filter(QStringLiteral("[Larkspan] 入库失败：")).size(), 2)
        << log.lines().join('\n').toStdString();
}

namespace {

struct UnsafeCase {
    const char* name;
    std::function<void(const QString& db)> make;
    QString unsafe; // what unsafeForSQLite() says; empty: nothing
    QString damage; // how damage() begins; empty: none
};

class StoreHealthLiveFiles : public ::testing::TestWithParam<UnsafeCase> {};

// Rows written into the log and left there, as a kill leaves them.
void rowsLeftInTheLog(const QString& db) {
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(db).constData(), &writer), SQLITE_OK);
    // Closing the last connection would fold the log into the file and delete it. Switching that
    // off leaves the inserted row in the log alone.
    sqlite3_db_config(writer, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    ASSERT_EQ(sqlite3_exec(
                  writer,
                  "PRAGMA journal_mode = WAL; INSERT INTO clip_item (id, kind, payload_path, content_hash, "
                  "created_at) VALUES ('in the log', 0, '', '', 1);",
                  nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(writer);
    // SQLite rebuilds this index from the log at the next open, so removing it loses no rows.
    QFile::remove(db + QStringLiteral("-shm"));
}

} // namespace

// SQLite deletes the log beside a database without pages, even read-only, and applies any log
// it finds: the check looks at the store's own files only when neither can happen.
TEST_P(StoreHealthLiveFiles, CheckLeavesEveryFileOfTheStoreAsItWas) {
    const QString root = storeWith(QStringLiteral("live-") + QLatin1String(GetParam().name), 5);
    const QString db = root + QStringLiteral("/clip.db");
    GetParam().make(db);
    // Hidden files are listed too, so that a scratch copy with a leading dot, left behind by the
    // check, would show up in the comparison.
    const QStringList files = QDir(root).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    QMap<QString, QByteArray> before;
    for (const QString& name : files)
        before.insert(name, contentOf(root + QLatin1Char('/') + name));

    EXPECT_EQ(StoreHealth::unsafeForSQLite(db).value_or(QString()), GetParam().unsafe);
    const auto checked = StoreHealth::damage(db);
    ASSERT_TRUE(checked) << checked.error().description().toStdString();
    EXPECT_TRUE(GetParam().damage.isEmpty() ? !*checked
                                            : (*checked && (*checked)->startsWith(GetParam().damage)))
        << checked->value_or(QStringLiteral("none")).toStdString();
    // Only SQLite's own empty log and index may appear beside a plain file it opened.
    for (const QString& name : QDir(root).entryList(QDir::Files | QDir::Hidden, QDir::Name)) {
        // A name that was not there before is accepted only if it is the index, or a log with no
        // bytes in it.
        if (!files.contains(name))
            EXPECT_TRUE(name == QStringLiteral("clip.db-shm") ||
                        (name == QStringLiteral("clip.db-wal") &&
                         QFileInfo(root + QLatin1Char('/') + name).size() == 0))
                << name.toStdString();
    }
    // Goes through the earlier listing and not the current one, so a file that the check deleted
    // is still looked at.
    for (auto it = before.constBegin(); it != before.constEnd(); ++it)
        EXPECT_EQ(contentOf(root + QLatin1Char('/') + it.key()), it.value()) << it.key().toStdString();
}

// Being unsafe to open directly is not the same as being damaged: rows waiting in the log, or 100
// stray bytes at the end, give a reason in the first column and none in the second. The file cut
// by 4096 bytes gives one in both.
INSTANTIATE_TEST_SUITE_P(
    Table, StoreHealthLiveFiles,
    ::testing::Values(
        UnsafeCase{"Plain", [](const QString&) {}, {}, {}},
        UnsafeCase{"RowsInTheLog", rowsLeftInTheLog, "a write-ahead log lies beside it", {}},
        UnsafeCase{"EmptyFileBesideItsLog",
                   [](const QString& db) {
                       // The row has to be written while the file is still a database; emptying
                       // the file first would leave no clip_item table to insert into.
                       rowsLeftInTheLog(db);
                       writeFile(db, {});
                   },
                   "a write-ahead log lies beside it", "数据库文件是空的"},
        UnsafeCase{"CutShort",
                   [](const QString& db) { ASSERT_TRUE(QFile::resize(db, QFileInfo(db).size() - 4096)); },
                   "its size differs from the one its header gives", "database disk image is malformed"},
        UnsafeCase{"NotAWholePage",
                   [](const QString& db) { ASSERT_TRUE(QFile::resize(db, QFileInfo(db).size() + 100)); },
                   "its size is not a whole number of pages",
                   {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Retention deleting rows at launch while the index check read the search tables one statement
// at a time: the tables it paired came from different moments, and a sound index was reported
// damaged and rebuilt (the panel then took seconds to open).
TEST(StoreHealth, SearchIndexCheckDuringRetentionFindsNoDamage) {
    const QString root = storeWith(QStringLiteral("check-during-retention"), 1500);
    const QString db = root + QStringLiteral("/clip.db");
    auto store = ClipStore::open(root);
    ASSERT_TRUE(store);
    std::atomic<bool> writing = true;
    std::atomic<int> checks = 0;
    std::atomic<int> damaged = 0;
    // Not atomic like its neighbours: the checker thread alone writes it, and this thread reads it
    // after join().
    std::string finding;
    std::thread checker([&] {
        // Makes at least three checks even if the writing below ends first, so the test cannot
        // pass without having checked anything.
        while (writing || checks < 3) {
            if (const auto found = StoreHealth::searchIndexDamage(db)) {
                // The old value is 0 for the first finding only, so later findings are counted but
                // do not replace the text.
                if (damaged++ == 0)
                    finding = found->toStdString();
            }
            ++checks;
        }
    });
    // Retention's steps, and new copies between them.
    for (int step = 0; step < 30; ++step) {
        // The limit falls from 1460 at step 0 to 300 at step 29. With one clip added per step,
        // each later step has about 41 rows to remove, which keeps the search tables changing
        // under the checker.
        ASSERT_TRUE((*store)->enforceRetention(1500 - 40 * (step + 1), 0, 0));
        ASSERT_TRUE((*store)->insert(
            StoreFiles::textClip(QStringLiteral("copied during retention %1").arg(step)), std::nullopt));
    }
    writing = false;
    // Has to come before the results are read: the checker may still be in its last check, and
    // finding is its to write until it ends.
    checker.join();
    EXPECT_EQ(damaged, 0) << "of " << checks << " checks; first: " << finding;
}
