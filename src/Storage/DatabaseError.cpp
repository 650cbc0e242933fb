/*
 * Puts a database error into words and tells failures of circumstance from those that may concern
 * the file itself.
 */
#include "Storage/DatabaseError.h"

#include <sqlite3.h>

QString DatabaseError::description() const {
    switch (kind) {
    case Kind::open:
        return QStringLiteral("打开数据库失败：") + message;
    case Kind::prepare:
        return QStringLiteral("SQL 预编译失败：") + message;
    case Kind::step:
        break;
    }
    return QStringLiteral("SQL 执行失败：") + message;
}

bool DatabaseError::leavesContentsUnknown() const {
    // Extended codes count as their primary code: SQLITE_BUSY_SNAPSHOT, 517, becomes 5,
    // SQLITE_BUSY. An unknown code, 0, gives false.
    switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_FULL:
    case SQLITE_NOLFS:
    case SQLITE_AUTH:
    case SQLITE_INTERRUPT:
    case SQLITE_PROTOCOL:
        return true;
    default:
        return false;
    }
}
