#pragma once

#include "Storage/ClipItem.h"
#include "Storage/ClipQuery.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// What the history views show, decided without widgets: chip titles, kind labels and icons,
// section headers, empty states, the count and the footer.
namespace HistoryPresentation {

// Names of the bundled icons (":/ui/icons/<name>.svg").
namespace Icon {
inline constexpr const char* textLines = "text-lines";
inline constexpr const char* richText = "rich-text";
inline constexpr const char* picture = "picture";
inline constexpr const char* document = "document";
inline constexpr const char* unknown = "unknown";
inline constexpr const char* search = "search";
inline constexpr const char* clipboard = "clipboard";
inline constexpr const char* pin = "pin";
inline constexpr const char* pinFilled = "pin-filled";
} // namespace Icon

QString chipTitle(ClipFilter filter);
QString kindLabel(ClipKind kind);
QString kindIcon(ClipKind kind);

// "N 条", also "0 条".
QString countText(qsizetype count);

inline const QString pinnedHeader = QStringLiteral("已固定");
inline const QString recentHeader = QStringLiteral("最近");

// Filter all, a list that is not empty, and its first entry pinned.
bool showsPinnedHeader(ClipFilter filter, const QList<ClipItem>& items);
// Filter all, i ≥ 1, entry i − 1 pinned and entry i not.
bool showsRecentDivider(ClipFilter filter, const QList<ClipItem>& items, qsizetype i);

struct EmptyState {
    QString icon;
    QString title;
    QString hint;
    bool operator==(const EmptyState&) const = default;
};
// Any search text (spaces too) gives the search state, whatever the filter.
EmptyState emptyState(const QString& query, ClipFilter filter);

struct Footer {
    // Orange status or hint line; when absent, the key hints.
    std::optional<QString> message;
    QStringList keyHints;
    bool operator==(const Footer&) const = default;
};
// The status message first, then the paste hint, else the six key hints.
Footer footer(const std::optional<QString>& statusMessage, const std::optional<QString>& pasteHint);
QStringList keyHints();

// One item of a row's context menu; a separator has no title.
struct MenuItem {
    enum class Action { annotate, recognize, togglePin, remove, separator };
    Action action;
    QString title;
    bool operator==(const MenuItem&) const = default;
};
// "标注…", "识别文字" and a separator for images only; then "取消固定" or "固定", and "删除".
QList<MenuItem> rowMenu(ClipKind kind, bool pinned);

// The pieces of a row's meta line: kind label, source name when there is one, time text.
QStringList metaParts(ClipKind kind, const std::optional<QString>& sourceName, const QString& timeText);

} // namespace HistoryPresentation
