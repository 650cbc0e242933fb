/*
 * Builds the user-facing Chinese texts for file errors and failed integrity checks, and lets
 * StoreError hand on the text of whichever error it holds.
 */
#include "Storage/StoreError.h"

#include <cstring>

QString FileError::description() const {
    return action + QStringLiteral("“") + path + QStringLiteral("”：") + reason;
}

FileError FileError::fromErrno(const QString& action, const QString& path, int error) {
    // StoreHealth::check recognises a full disk by comparing reason with strerror's text converted
    // this same way, so both places must change together.
    return {action, path, QString::fromLocal8Bit(std::strerror(error))};
}

QString IntegrityError::description() const {
    QString text =
        QStringLiteral("历史数据库未通过检查（") + reason + QStringLiteral("），Larkspan 没有写入它");
    if (keptAs.isEmpty() && pending.isEmpty())
        return text +
               QStringLiteral(
                   "，文件保持原样。请把 clip.db 连同同名的 -wal、-shm 文件一起移走或从备份恢复，再启动。");
    // The two parts are independent: with both paths set, both sentences appear.
    if (!keptAs.isEmpty())
        text += QStringLiteral("。数据库文件仍在原处，它的预写日志已原样移到“") + keptAs + QStringLiteral("”");
    if (!pending.isEmpty())
        text += QStringLiteral("。恢复出的记录已保存在“") + pending +
                QStringLiteral("”，下次启动时 Larkspan 会把它放到 clip.db 的位置");
    return text + QStringLiteral("。");
}

QString StoreError::description() const {
    return std::visit([](const auto& e) { return e.description(); }, error);
}
