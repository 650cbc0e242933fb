#include "Storage/DatabaseError.h"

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
