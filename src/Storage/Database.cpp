/*
 * Opens SQLite connections, runs SQL on them and returns failures to open, prepare or run as error
 * values. The opening functions share openWith and then apply their own settings. SQL runs either
 * whole through execute or as a Statement from prepare, which is bound, stepped and read column by
 * column. Failures in step and execute go to noteFailure, which may switch the connection to
 * queries only. Statements and transactions keep plain pointers to their Database, so they must
 * end before it does.
 */
#include "Storage/Database.h"

#include "Platform/Log.h"

#include <sqlite3.h>

#include <utility>

namespace {

// Tells SQLite to copy the bound bytes during the bind call.
const sqlite3_destructor_type kTransient = SQLITE_TRANSIENT;
constexpr int kBusyTimeoutMs = 3000;

// The text belongs to the connection and changes with its next call, so it is copied into a
// QString at once.
QString messageOf(sqlite3* db) {
    const char* text = db ? sqlite3_errmsg(db) : nullptr;
    return text ? QString::fromUtf8(text) : QStringLiteral("unknown");
}

} // namespace

Statement::Statement(sqlite3* database, sqlite3_stmt* statement, Database* owner)
    : m_database(database), m_statement(statement), m_owner(owner) {}

Statement::~Statement() {
    sqlite3_finalize(m_statement);
}

Statement& Statement::bind(const std::vector<SQLValue>& values) {
    // SQLite refuses to bind to a statement that has been stepped and not reset. The result is
    // ignored because reset only repeats the error of the last step.
    sqlite3_reset(m_statement);
    // Reset alone keeps old values; after this, a placeholder beyond the end of the list reads as
    // NULL.
    sqlite3_clear_bindings(m_statement);
    int index = 1;
    for (const SQLValue& value : values) {
        if (const auto* text = std::get_if<QString>(&value)) {
            // NUL-terminated, length -1: an embedded NUL ends the stored text.
            const QByteArray utf8 = text->toUtf8();
            // utf8 dies at the end of this branch, before the statement is stepped, so SQLite
            // needs its own copy.
            sqlite3_bind_text(m_statement, index, utf8.constData(), -1, kTransient);
        } else if (const auto* integer = std::get_if<qint64>(&value)) {
            sqlite3_bind_int64(m_statement, index, *integer);
        } else if (const auto* real = std::get_if<double>(&value)) {
            sqlite3_bind_double(m_statement, index, *real);
        } else if (const auto* blob = std::get_if<QByteArray>(&value)) {
            // Bound as a blob of length zero, so that empty data stays distinct from NULL.
            if (blob->isEmpty())
                sqlite3_bind_zeroblob(m_statement, index, 0);
            else
                sqlite3_bind_blob(m_statement, index, blob->constData(), int(blob->size()), kTransient);
        } else {
            sqlite3_bind_null(m_statement, index);
        }
        ++index;
    }
    return *this;
}

DatabaseResult<bool> Statement::step() {
    const int rc = sqlite3_step(m_statement);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    // Message and code are read before noteFailure, whose own SQL on this connection would replace
    // them.
    const auto error = DatabaseError::step(messageOf(m_database), sqlite3_extended_errcode(m_database));
    if (m_owner)
        m_owner->noteFailure(error);
    return error;
}

std::optional<QString> Statement::columnText(int column) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_statement, column));
    if (!text)
        return std::nullopt;
    // The length is asked for after the text, so it counts the bytes of the UTF-8 form just
    // fetched.
    return QString::fromUtf8(text, sqlite3_column_bytes(m_statement, column));
}

// A NULL column reads as 0 here; columnIsNull tells the two apart.
qint64 Statement::columnInt64(int column) const {
    return sqlite3_column_int64(m_statement, column);
}

double Statement::columnDouble(int column) const {
    return sqlite3_column_double(m_statement, column);
}

int Statement::columnCount() const {
    return sqlite3_column_count(m_statement);
}

// Ask this before reading the column: SQLite leaves the type undefined once a read has converted
// the value.
bool Statement::columnIsNull(int column) const {
    return sqlite3_column_type(m_statement, column) == SQLITE_NULL;
}

DatabaseResult<std::unique_ptr<Database>> Database::openWith(const QString& path, int flags) {
    std::unique_ptr<Database> database(new Database);
    const QByteArray file = path.toUtf8();
    sqlite3* handle = nullptr;
    const int rc = sqlite3_open_v2(file.constData(), &handle, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle, which holds the message and must be closed.
        // The message is copied first.
        const QString message = messageOf(handle);
        if (handle)
            sqlite3_close(handle);
        return DatabaseError::open(message, rc);
    }
    if (!handle)
        return DatabaseError::open(QStringLiteral("unknown"));
    // Another connection (a second look at the store, a user's sqlite3) may hold a lock for a
    // moment; waiting for it beats failing the write or the check.
    sqlite3_busy_timeout(handle, kBusyTimeoutMs);
    database->m_handle = handle;
    return database;
}

DatabaseResult<std::unique_ptr<Database>> Database::open(const QString& path) {
    auto database = openWith(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX);
    if (!database)
        return database.error();
    // On failure the connection is closed with the local pointer, so a caller never gets one
    // without these settings.
    if (auto r = (*database)->execute(QStringLiteral("PRAGMA journal_mode = WAL;")); !r)
        return r.error();
    if (auto r = (*database)->execute(QStringLiteral("PRAGMA synchronous = NORMAL;")); !r)
        return r.error();
    return database;
}

DatabaseResult<std::unique_ptr<Database>> Database::openForReading(const QString& path) {
    // Without the create flag, a missing file is an error instead of a new empty database.
    auto database = openWith(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX);
    if (!database)
        return database.error();
    // Closing the last connection would otherwise fold the write-ahead log into the file.
    sqlite3_db_config((*database)->m_handle, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    return database;
}

DatabaseResult<std::unique_ptr<Database>> Database::openScratch() {
    auto database = openWith(QString(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                            SQLITE_OPEN_FULLMUTEX);
    if (!database)
        return database.error();
    // The setting covers the whole connection, so attached databases are not checkpointed on close
    // either.
    sqlite3_db_config((*database)->m_handle, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    return database;
}

bool Database::isReadOnly() const {
    return sqlite3_db_readonly(m_handle, "main") == 1;
}

void Database::noteFailure(const DatabaseError& error) {
    // The low byte of an extended code is its primary code: SQLITE_IOERR_READ is 266, and 266 &
    // 0xff gives 10, SQLITE_IOERR.
    const int primary = error.code & 0xff;
    // A damaged search index (SQLITE_CORRUPT_VTAB) is rebuilt from the items; it stops nothing.
    const bool damaged = (primary == SQLITE_CORRUPT && error.code != SQLITE_CORRUPT_VTAB) ||
                         primary == SQLITE_IOERR || primary == SQLITE_NOTADB;
    if (!damaged || m_writesStopped)
        return;
    // Only corruption can be mended; a disk error or a file that is no database stops writes
    // without asking.
    if (primary == SQLITE_CORRUPT && isMendable && isMendable(error))
        return;
    // Set before the callback, so a further failure noted from inside it returns early.
    m_writesStopped = true;
    // Run directly, not through execute, which would report a failure back to this method.
    sqlite3_exec(m_handle, "PRAGMA query_only = 1;", nullptr, nullptr, nullptr);
    if (onWritesStopped)
        onWritesStopped(error);
}

Database::~Database() {
    // SQLite refuses to close a connection that still has unfinalized statements, so each
    // Statement must be released first.
    if (m_handle)
        sqlite3_close(m_handle);
}

DatabaseResult<void> Database::execute(const QString& sql) {
    char* error = nullptr;
    // Execution stops at the first failing statement; outside a transaction, the ones before it
    // keep their effect.
    const int rc = sqlite3_exec(m_handle, sql.toUtf8().constData(), nullptr, nullptr, &error);
    if (rc == SQLITE_OK)
        return {};
    const QString message = error ? QString::fromUtf8(error) : QStringLiteral("unknown");
    sqlite3_free(error);
    const auto failure = DatabaseError::step(message, sqlite3_extended_errcode(m_handle));
    noteFailure(failure);
    return failure;
}

DatabaseResult<std::unique_ptr<Statement>> Database::prepare(const QString& sql) {
    sqlite3_stmt* statement = nullptr;
    const QByteArray text = sql.toUtf8();
    const int rc = sqlite3_prepare_v2(m_handle, text.constData(), -1, &statement, nullptr);
    // SQL with nothing but blanks or comments compiles to no statement and ends up here too.
    if (rc != SQLITE_OK || !statement) {
        const QString message = messageOf(m_handle);
        sqlite3_finalize(statement);
        return DatabaseError::prepare(message, sqlite3_extended_errcode(m_handle));
    }
    return std::make_unique<Statement>(m_handle, statement, this);
}

DatabaseResult<Transaction> Transaction::begin(Database& database, Lock lock) {
    // An immediate transaction takes the write lock now, so waiting for another writer happens
    // here and not at its first write.
    const QString sql =
        lock == Lock::immediate ? QStringLiteral("BEGIN IMMEDIATE;") : QStringLiteral("BEGIN;");
    if (auto begun = database.execute(sql); !begun)
        return begun.error();
    return Transaction(database);
}

// The moved-from object is marked closed, so its destructor does not roll back the transaction
// that now belongs to this one.
Transaction::Transaction(Transaction&& other) noexcept
    : m_database(other.m_database), m_open(std::exchange(other.m_open, false)) {}

Transaction::~Transaction() {
    if (m_open)
        rollback();
}

DatabaseResult<void> Transaction::commit() {
    auto committed = m_database->execute(QStringLiteral("COMMIT;"));
    // A commit that fails, for instance on a busy lock, can leave the transaction open, which
    // would make the next BEGIN fail.
    if (!committed)
        rollback();
    m_open = false;
    return committed;
}

void Transaction::rollback() {
    m_open = false;
    // Some failures end the transaction by themselves; then there is nothing to undo.
    if (sqlite3_get_autocommit(m_database->handle()))
        return;
    if (auto undone = m_database->execute(QStringLiteral("ROLLBACK;")); !undone)
        Log::line(u"[Larkspan] 回滚失败：%@", {undone.error().description()});
}
