/*
 * Turns a stored kind number into a ClipKind, with an unknown one such as 4 becoming other, and
 * looks up a clip's source application name only when an identifier is present.
 */
#include "Storage/ClipItem.h"

#include "Platform/DesktopEntries.h"

ClipKind clipKindFromRaw(qint64 raw) {
    switch (raw) {
    case 0:
        return ClipKind::text;
    case 1:
        return ClipKind::richText;
    case 2:
        return ClipKind::image;
    case 3:
        return ClipKind::file;
    default:
        return ClipKind::other;
    }
}

std::optional<QString> ClipItem::sourceAppName() const {
    if (!sourceApp || sourceApp->isEmpty())
        return std::nullopt;
    return DesktopEntries::applicationName(*sourceApp);
}
