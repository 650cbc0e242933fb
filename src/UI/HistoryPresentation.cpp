/*
 * Turns filters, clip kinds, item lists and messages into the texts, icon names and menu entries
 * that the history widgets display. The functions keep no state between calls: the simple lookups
 * switch over an enum, while emptyState(), footer() and rowMenu() build small value structs from
 * their arguments. HistoryView asks for a fresh result each time it refreshes a part of itself, so
 * there is nothing here to update or reset.
 */
#include "UI/HistoryPresentation.h"

#include "Shared/HotkeyBinding.h"
namespace HistoryPresentation {

QString chipTitle(ClipFilter filter) {
    switch (filter) {
    case ClipFilter::all:
        return QStringLiteral("全部");
    case ClipFilter::pinned:
        return QStringLiteral("固定");
    case ClipFilter::text:
        return QStringLiteral("文本");
    case ClipFilter::image:
        return QStringLiteral("图片");
    case ClipFilter::file:
        return QStringLiteral("文件");
    }
    // Reached only by a value outside the cases above; the result is then a null string.
    return {};
}

// ClipKind::other breaks out to the last return, so a value without a case of its own also gets
// that label and the result is never empty.
QString kindLabel(ClipKind kind) {
    switch (kind) {
    case ClipKind::text:
        return QStringLiteral("文本");
    case ClipKind::richText:
        return QStringLiteral("富文本");
    case ClipKind::image:
        return QStringLiteral("图片");
    case ClipKind::file:
        return QStringLiteral("文件");
    case ClipKind::other:
        break;
    }
    return QStringLiteral("其他");
}

// Falls back in the same way as kindLabel(); a new kind needs a case in both, or it shows as
// unknown.
QString kindIcon(ClipKind kind) {
    switch (kind) {
    case ClipKind::text:
        return QString::fromLatin1(Icon::textLines);
    case ClipKind::richText:
        return QString::fromLatin1(Icon::richText);
    case ClipKind::image:
        return QString::fromLatin1(Icon::picture);
    case ClipKind::file:
        return QString::fromLatin1(Icon::document);
    case ClipKind::other:
        break;
    }
    return QString::fromLatin1(Icon::unknown);
}

QString countText(qsizetype count) {
    // QString::number() adds no digit grouping, so 1200 entries read "1200 条".
    return QString::number(count) + QStringLiteral(" 条");
}

bool showsPinnedHeader(ClipFilter filter, const QList<ClipItem>& items) {
    // The empty check has to come before first(), which requires a list with at least one entry.
    return filter == ClipFilter::all && !items.isEmpty() && items.first().pinned;
}

bool showsRecentDivider(ClipFilter filter, const QList<ClipItem>& items, qsizetype i) {
    // The range tests come first so that items[i - 1] is not read for i = 0. With two pinned
    // entries followed by two unpinned ones, only i = 2 gives true.
    return filter == ClipFilter::all && i >= 1 && i < items.size() && items[i - 1].pinned && !items[i].pinned;
}

namespace {

// The word of a filter in its composed empty-state texts.
QString filterWord(ClipFilter filter) {
    switch (filter) {
    case ClipFilter::pinned:
        return QStringLiteral("固定的");
    case ClipFilter::text:
        return QStringLiteral("文本");
    case ClipFilter::image:
        return QStringLiteral("图片");
    case ClipFilter::file:
        return QStringLiteral("文件");
    case ClipFilter::all:
        break;
    }
    return {};
}

} // namespace

EmptyState emptyState(const QString& query, ClipFilter filter) {
    if (!query.isEmpty())
        return {QString::fromLatin1(Icon::search), QStringLiteral("没有匹配的内容"),
                QStringLiteral("换个关键词，或把筛选切回「全部」")};
    // Composed ahead of the switch for the filters that share the pattern: text gives "没有文本记录" and
    // "复制一个文本试试". Pinned takes only the title, and all takes neither.
    const QString word = filterWord(filter);
    const QString title = QStringLiteral("没有") + word + QStringLiteral("记录");
    const QString hint = QStringLiteral("复制一个") + word + QStringLiteral("试试");
    switch (filter) {
    case ClipFilter::all:
        return {QString::fromLatin1(Icon::clipboard), QStringLiteral("还没有记录"),
                QStringLiteral("复制点什么，这里就有了")};
    case ClipFilter::pinned:
        return {QString::fromLatin1(Icon::pin), title,
                QStringLiteral("右键任意一条选「固定」，它就不会被清理")};
    case ClipFilter::text:
        return {QString::fromLatin1(Icon::textLines), title, hint};
    case ClipFilter::image:
        return {QString::fromLatin1(Icon::picture), title, hint};
    case ClipFilter::file:
        return {QString::fromLatin1(Icon::document), title, hint};
    }
    return {};
}

QStringList keyHints() {
    // The footer adds its labels in this order.
    return {QStringLiteral("⏎ 直接粘到光标处"),
            HotkeyBinding::windowKeyText(QStringLiteral("1–9")) + QStringLiteral(" 直贴"),
            QStringLiteral("⇥ 筛选"),
            HotkeyBinding::windowKeyText(QStringLiteral("P")) + QStringLiteral(" 固定"),
            HotkeyBinding::windowKeyText(QStringLiteral("⌫")) + QStringLiteral(" 删除"),
            QStringLiteral("Esc 关闭")};
}

Footer footer(const std::optional<QString>& statusMessage, const std::optional<QString>& pasteHint) {
    // Tests presence, not content: a status message that is set but empty still wins over the
    // paste hint.
    if (statusMessage)
        return {statusMessage, {}};
    if (pasteHint)
        return {pasteHint, {}};
    return {std::nullopt, keyHints()};
}

QList<MenuItem> rowMenu(ClipKind kind, bool pinned) {
    using A = MenuItem::Action;
    QList<MenuItem> items;
    // An image gets five entries, any other kind two. The separator is added in this block, so the
    // shorter menu does not start with one.
    if (kind == ClipKind::image)
        items << MenuItem{A::annotate, QStringLiteral("标注…")}
              << MenuItem{A::recognize, QStringLiteral("识别文字")} << MenuItem{A::separator, {}};
    items << MenuItem{A::togglePin, pinned ? QStringLiteral("取消固定") : QStringLiteral("固定")}
          << MenuItem{A::remove, QStringLiteral("删除")};
    return items;
}

QStringList metaParts(ClipKind kind, const std::optional<QString>& sourceName, const QString& timeText) {
    // The dots are list elements of their own: without a source name the result has three parts,
    // with one it has five.
    QStringList parts{kindLabel(kind)};
    if (sourceName)
        parts << QStringLiteral("·") << *sourceName;
    parts << QStringLiteral("·") << timeText;
    return parts;
}

} // namespace HistoryPresentation
