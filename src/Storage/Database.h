#pragma once

#include "Storage/DatabaseError.h"
#include "Storage/Expected.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

template <class T> using DatabaseResult = Expected<T, DatabaseError>;

// The value bound to one "?" placeholder: null, text, 64-bit integer, double or blob.
using SQLValue = std::variant<std::monostate, QString, qint64, double, QByteArray>;

// One prepared statement; finalized when released. Made only by Database::prepare().
class Statement {
public:
    Statement(sqlite3* database, sqlite3_stmt* statement);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Resets, clears every earlier binding, then binds the values to placeholders 1, 2, 3 …
    Statement& bind(const std::vector<SQLValue>& values);
    // True for a row, false when done.
    DatabaseResult<bool> step();

    // Columns of the current row, numbered from 0. A NULL column gives an absent text.
    std::optional<QString> columnText(int column) const;
    qint64 columnInt64(int column) const;
    double columnDouble(int column) const;
    bool columnIsNull(int column) const;
    int columnCount() const;

    sqlite3* database() const { return m_database; }
    sqlite3_stmt* statement() const { return m_statement; }

private:
    sqlite3* m_database;
    sqlite3_stmt* m_statement;
};

// One SQLite connection (read-write, create, full mutex; WAL, synchronous NORMAL); closed
// when released.
class Database {
public:
    static DatabaseResult<std::unique_ptr<Database>> open(const QString& path);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Runs one or more statements without a row callback.
    DatabaseResult<void> execute(const QString& sql);
    DatabaseResult<std::unique_ptr<Statement>> prepare(const QString& sql);

    sqlite3* handle() const { return m_handle; }

private:
    Database() = default;
    sqlite3* m_handle = nullptr;
};

// One transaction on a database: begun when made, rolled back when released uncommitted.
class Transaction {
public:
    enum class Lock { deferred, immediate };

    static DatabaseResult<Transaction> begin(Database& database, Lock lock = Lock::deferred);
    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();

    // Commits; a failed commit is rolled back.
    DatabaseResult<void> commit();

private:
    explicit Transaction(Database& database) : m_database(&database) {}
    void rollback();

    Database* m_database;
    bool m_open = true;
};
