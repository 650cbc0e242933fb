#pragma once

#include "Storage/DatabaseError.h"
#include "Storage/Expected.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;
class Database;

template <class T> using DatabaseResult = Expected<T, DatabaseError>;

// The value bound to one "?" placeholder: null, text, 64-bit integer, double or blob.
using SQLValue = std::variant<std::monostate, QString, qint64, double, QByteArray>;

// One prepared statement; finalized when released. Made only by Database::prepare().
class Statement {
public:
    Statement(sqlite3* database, sqlite3_stmt* statement, Database* owner = nullptr);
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
    Database* m_owner;
};

// One SQLite connection (read-write, create, full mutex; WAL, synchronous NORMAL); closed
// when released. Every connection waits up to 3 s for a lock another one holds.
class Database {
public:
    static DatabaseResult<std::unique_ptr<Database>> open(const QString& path);
    // Read-only, without the journal pragmas, and never checkpointing on close: for looking at
    // a database that may not be trusted, without changing it.
    static DatabaseResult<std::unique_ptr<Database>> openForReading(const QString& path);
    // A private, empty database in a temporary file removed on close, which may attach
    // others by "file:" URI.
    static DatabaseResult<std::unique_ptr<Database>> openScratch();
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Runs one or more statements without a row callback.
    DatabaseResult<void> execute(const QString& sql);
    DatabaseResult<std::unique_ptr<Statement>> prepare(const QString& sql);

    sqlite3* handle() const { return m_handle; }
    // SQLite opened the file read-only (it may not be written by this user).
    bool isReadOnly() const;

    // A statement that failed because the file is damaged or the disk failed ("database disk
    // image is malformed", "disk I/O error") switches the connection to queries only until it
    // is closed: writing on would only damage the file further. Told once, with that error.
    std::function<void(const DatabaseError&)> onWritesStopped;
    // Asked before writes stop for damage: true when the damage lies where it is mended without
    // stopping them (a search index, rebuilt from the rows). It may read through handle(), not
    // through this class.
    std::function<bool(const DatabaseError&)> isMendable;
    bool writesStopped() const { return m_writesStopped; }
    // Called with every failure; stops writes on the failures above.
    void noteFailure(const DatabaseError& error);

private:
    Database() = default;
    static DatabaseResult<std::unique_ptr<Database>> openWith(const QString& path, int flags);
    sqlite3* m_handle = nullptr;
    bool m_writesStopped = false;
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
