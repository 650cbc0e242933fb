/*
 * Turns an outcome into the notice text in two parts: the first is chosen by kind, the second
 * names the files in setAside. Either part can be absent, and with both absent the text is empty.
 */
#include "Storage/RecoveryOutcome.h"

QString RecoveryOutcome::description() const {
    QString text;
    switch (kind) {
    case Kind::searchRebuilt:
        break;
    case Kind::leftoverSetAside:
        break;
    case Kind::logSetAside:
        text = QStringLiteral("历史数据库的预写日志无法套用（") + reason +
               QStringLiteral("），从中读不出任何记录。历史保留在数据库文件中，日志原样保存在：\n") +
               keptLog + QStringLiteral("（SQLite 不会自动套用它）");
        break;
    case Kind::resumed:
        text = QStringLiteral("上次启动时历史数据库的恢复被中断，现已完成。");
        break;
    case Kind::salvaged:
        text = QStringLiteral("历史数据库未通过检查（") + reason + QStringLiteral("）。");
        break;
    }
    // Both kinds have put their opening sentence in text above; counts and kept paths are appended
    // to it, each path only when it is set.
    if (kind == Kind::resumed || kind == Kind::salvaged) {
        text += carried > 0 ? QStringLiteral("已把能读出的 %1 条记录转入新的历史。").arg(carried)
                            : QStringLiteral("其中没有能读出的记录，Larkspan 从空的历史开始。");
        if (fromIndexes > 0)
            text += QStringLiteral("其中 %1 条由索引、搜索表和内容文件重建，来源应用已无法得知。")
                        .arg(fromIndexes);
        if (!keptDatabase.isEmpty())
            text += QStringLiteral("损坏的文件原样保存在：\n数据库文件：") + keptDatabase;
        if (!keptLog.isEmpty())
            text +=
                QStringLiteral("\n它的预写日志：") + keptLog + QStringLiteral("（SQLite 不会自动套用它）");
    }
    if (!setAside.isEmpty()) {
        // An outcome of kind searchRebuilt or leftoverSetAside has no first part, so the blank
        // line is skipped and the notice does not begin with one.
        if (!text.isEmpty())
            text += QStringLiteral("\n\n");
        text += QStringLiteral(
                    "上次恢复留下的文件不是由现在的历史做成的，Larkspan 没有使用它，现有的历史保持不变。"
                    "它原样保存在：\n") +
                setAside.join(QLatin1Char('\n'));
    }
    return text;
}
