#include "Storage/StoreError.h"

#include <cstring>

QString FileError::description() const {
    return action + QStringLiteral("“") + path + QStringLiteral("”：") + reason;
}

FileError FileError::fromErrno(const QString& action, const QString& path, int error) {
    return {action, path, QString::fromLocal8Bit(std::strerror(error))};
}

QString IntegrityError::description() const {
    const QString failed =
        QStringLiteral("历史数据库未通过检查（") + reason + QStringLiteral("），Larkspan 没有写入它");
    if (keptAs.isEmpty())
        return failed +
               QStringLiteral(
                   "，文件保持原样。请把 clip.db 连同同名的 -wal、-shm 文件一起移走或从备份恢复，再启动。");
    return failed + QStringLiteral("，已把它连同 -wal、-shm 文件原样移到“") + keptAs +
           QStringLiteral("”。再次启动会从空的历史开始；旧记录可从这些文件或备份中恢复。");
}

QString StoreError::description() const {
    return std::visit([](const auto& e) { return e.description(); }, error);
}
