/*
 * Runs the SQLite wrapper against real database files, each test under its own folder name. The
 * tests follow one path: open a connection, prepare a statement, bind values, step it, then read
 * columns from the current row. Failures come back as result objects, so each check looks at the
 * error's kind or its full text. The last test covers the scoped transaction and compares row
 * counts with the autocommit flag that SQLite itself reports.
 */
#include "Storage/Database.h"

#include "support/TestEnvironment.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

namespace {

// Returns null when opening fails, after recording the failure, so callers assert on the pointer
// before they use it.
std::unique_ptr<Database> openFresh(const QString& name) {
    auto db = Database::open(TestEnvironment::makeFolder(name) + QStringLiteral("/t.db"));
    EXPECT_TRUE(db.hasValue()) << (db ? "" : db.error().description().toStdString());
    return db ? std::move(*db) : nullptr;
}

} // namespace

TEST(DatabaseError, DescriptionsArePrefixPlusMessage) {
    struct Row {
        DatabaseError error;
        QString description;
    };
    // Every kind has its own prefix, and the message follows unchanged: a step error with m3 reads
    // as the execution prefix plus m3.
    const Row rows[] = {
        {DatabaseError::open(QStringLiteral("m1")), QStringLiteral("打开数据库失败：m1")},
        {DatabaseError::prepare(QStringLiteral("m2")), QStringLiteral("SQL 预编译失败：m2")},
        {DatabaseError::step(QStringLiteral("m3")), QStringLiteral("SQL 执行失败：m3")},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.error.description(), row.description);
}

TEST(Database, OpenInMissingFolderFailsWithOpenError) {
    // SQLite creates a missing database file but not a missing folder, so this path cannot be
    // opened.
    auto db = Database::open(TestEnvironment::home() + QStringLiteral("/no/such/folder/t.db"));
    ASSERT_FALSE(db.hasValue());
    EXPECT_EQ(db.error().kind, DatabaseError::Kind::open);
    EXPECT_EQ(db.error().description(), QStringLiteral("打开数据库失败：unable to open database file"));
}

TEST(Database, OpensInWalModeWithNormalSyncAndFullMutex) {
    auto db = openFresh(QStringLiteral("wal"));
    ASSERT_TRUE(db);
    auto mode = db->prepare(QStringLiteral("PRAGMA journal_mode;"));
    ASSERT_TRUE(mode.hasValue());
    // The inner dereference reaches the statement and the outer one unwraps the result of step,
    // which is true when a row is ready to read.
    ASSERT_TRUE(*(*mode)->step());
    EXPECT_EQ((*mode)->columnText(0), QStringLiteral("wal"));
    auto sync = db->prepare(QStringLiteral("PRAGMA synchronous;"));
    ASSERT_TRUE(*(*sync)->step());
    EXPECT_EQ((*sync)->columnInt64(0), 1); // NORMAL
    // SQLite returns a null mutex unless the connection is in serialized mode, so a non-null one
    // proves full locking.
    EXPECT_NE(sqlite3_db_mutex(db->handle()), nullptr);
}

TEST(Database, ErrorsOfPrepareExecuteAndStep) {
    auto db = openFresh(QStringLiteral("errors"));
    ASSERT_TRUE(db);
    auto bad = db->prepare(QStringLiteral("SELEC 1"));
    ASSERT_FALSE(bad.hasValue());
    EXPECT_EQ(bad.error().description(), QStringLiteral("SQL 预编译失败：near \"SELEC\": syntax error"));

    // SQLite compiles blank text without an error but yields no statement; the wrapper has to turn
    // that into a prepare error.
    auto empty = db->prepare(QStringLiteral("  "));
    ASSERT_FALSE(empty.hasValue());
    EXPECT_EQ(empty.error().kind, DatabaseError::Kind::prepare);

    // SQLite already finds the missing table while compiling, yet execute reports it with the step
    // prefix, not the prepare one.
    auto exec = db->execute(QStringLiteral("INSERT INTO missing VALUES (1);"));
    ASSERT_FALSE(exec.hasValue());
    EXPECT_EQ(exec.error().description(), QStringLiteral("SQL 执行失败：no such table: missing"));

    ASSERT_TRUE(db->execute(QStringLiteral("CREATE TABLE t (a INTEGER NOT NULL);")).hasValue());
    auto insert = db->prepare(QStringLiteral("INSERT INTO t VALUES (?)"));
    ASSERT_TRUE(insert.hasValue());
    // Binding NULL is legal in itself. The constraint is checked only when the insert runs, so the
    // error comes out of step.
    auto step = (*insert)->bind({std::monostate{}}).step();
    ASSERT_FALSE(step.hasValue());
    EXPECT_EQ(step.error().description(), QStringLiteral("SQL 执行失败：NOT NULL constraint failed: t.a"));
}

TEST(Database, BindingTwiceClearsTheFirstBinding) {
    auto db = openFresh(QStringLiteral("rebind"));
    ASSERT_TRUE(db);
    auto s = db->prepare(QStringLiteral("SELECT ?, ?"));
    ASSERT_TRUE(s.hasValue());
    ASSERT_TRUE(*(*s)->bind({qint64(1), qint64(2)}).step());
    EXPECT_EQ((*s)->columnInt64(1), 2);
    // SQLite keeps old bindings across a reset. Without an explicit clear the second column would
    // still read 2; here the unbound parameter has to read as NULL.
    ASSERT_TRUE(*(*s)->bind({qint64(7)}).step());
    EXPECT_EQ((*s)->columnInt64(0), 7);
    EXPECT_TRUE((*s)->columnIsNull(1));
}

TEST(Database, ValueKindsBindAsSpecified) {
    auto db = openFresh(QStringLiteral("kinds"));
    ASSERT_TRUE(db);
    // Numbered parameters can repeat, so five bound values fill eight columns: ?1 feeds columns 0
    // and 1, ?2 feeds 2 and 3, and ?5 feeds 6 and 7.
    auto s = db->prepare(QStringLiteral(
        "SELECT typeof(?1), length(?1), typeof(?2), ?2, typeof(?3), typeof(?4), typeof(?5), ?5"));
    ASSERT_TRUE(s.hasValue());
    ASSERT_TRUE(
        *(*s)->bind({QByteArray(), std::monostate{}, 2.5, qint64(3), QStringLiteral("ab\0cd")}).step());
    EXPECT_EQ((*s)->columnText(0), QStringLiteral("blob")); // an empty blob is not NULL
    EXPECT_EQ((*s)->columnInt64(1), 0);
    EXPECT_EQ((*s)->columnText(2), QStringLiteral("null"));
    EXPECT_FALSE((*s)->columnText(3).has_value());
    EXPECT_EQ((*s)->columnText(4), QStringLiteral("real"));
    EXPECT_EQ((*s)->columnText(5), QStringLiteral("integer"));
    EXPECT_EQ((*s)->columnText(6), QStringLiteral("text"));

    // Five characters with the NUL in third place; only the two before it are expected back.
    const QString withNul = QStringLiteral("ab") + QChar(0) + QStringLiteral("cd");
    ASSERT_TRUE(*(*s)->bind({QByteArray("x"), std::monostate{}, 1.0, qint64(1), withNul}).step());
    EXPECT_EQ((*s)->columnText(7), QStringLiteral("ab")); // stored up to the first NUL
}

TEST(Transaction, RollsBackUnlessCommitted) {
    auto db = openFresh(QStringLiteral("transaction"));
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute(QStringLiteral("CREATE TABLE t (x INTEGER);")));
    // Counts through the same connection, so it would also see uncommitted rows. It uses EXPECT
    // because ASSERT returns without a value, which a lambda returning a number does not allow.
    const auto rows = [&] {
        auto statement = db->prepare(QStringLiteral("SELECT COUNT(*) FROM t"));
        EXPECT_TRUE(statement.hasValue());
        auto stepped = (*statement)->bind({}).step();
        EXPECT_TRUE(stepped.hasValue() && *stepped);
        return (*statement)->columnInt64(0);
    };
    {
        // The inner block matters: leaving it destroys the transaction, and that is what triggers
        // the rollback.
        auto transaction = Transaction::begin(*db);
        ASSERT_TRUE(transaction.hasValue());
        ASSERT_TRUE(db->execute(QStringLiteral("INSERT INTO t VALUES (1);")));
    }
    EXPECT_EQ(rows(), 0) << "released without a commit";
    EXPECT_TRUE(sqlite3_get_autocommit(db->handle())) << "still inside the transaction";
    {
        // Immediate locking takes the write lock at begin instead of at the first write.
        auto transaction = Transaction::begin(*db, Transaction::Lock::immediate);
        ASSERT_TRUE(transaction.hasValue());
        ASSERT_TRUE(db->execute(QStringLiteral("INSERT INTO t VALUES (2);")));
        EXPECT_TRUE(transaction->commit());
    }
    // Only the row with 2 remains, as the row with 1 was rolled back.
    EXPECT_EQ(rows(), 1);
    // A transaction inside another cannot begin; the outer one is left as it was.
    auto outer = Transaction::begin(*db);
    ASSERT_TRUE(outer.hasValue());
    EXPECT_FALSE(Transaction::begin(*db).hasValue());
    // Autocommit stays off while a transaction is open, so the refused begin did not end the outer
    // one.
    EXPECT_FALSE(sqlite3_get_autocommit(db->handle()));
}
