#include "Storage/StoreError.h"

#include <cstring>

QString FileError::description() const {
    return action + QStringLiteral("“") + path + QStringLiteral("”：") + reason;
}

FileError FileError::fromErrno(const QString& action, const QString& path, int error) {
    return {action, path, QString::fromLocal8Bit(std::strerror(error))};
}

QString StoreError::description() const {
    return std::visit([](const auto& e) { return e.description(); }, error);
}
