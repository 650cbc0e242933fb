/*
 * Translates the history filter to and from its raw text and into the set of clip kinds that a
 * query has to match.
 */
#include "Storage/ClipQuery.h"

QString rawValue(ClipFilter filter) {
    switch (filter) {
    case ClipFilter::all:
        return QStringLiteral("all");
    case ClipFilter::pinned:
        return QStringLiteral("pinned");
    case ClipFilter::text:
        return QStringLiteral("text");
    case ClipFilter::image:
        return QStringLiteral("image");
    case ClipFilter::file:
        return QStringLiteral("file");
    }
    return QStringLiteral("all");
}

std::optional<ClipFilter> clipFilterFromRaw(const QString& raw) {
    // Compares against rawValue(), so the names are spelled in one place; a filter missing from
    // allClipFilters could not be read back.
    for (ClipFilter filter : allClipFilters) {
        if (rawValue(filter) == raw)
            return filter;
    }
    return std::nullopt;
}

std::optional<QSet<ClipKind>> kinds(ClipFilter filter) {
    switch (filter) {
    case ClipFilter::text:
        return QSet<ClipKind>{ClipKind::text, ClipKind::richText};
    case ClipFilter::image:
        return QSet<ClipKind>{ClipKind::image};
    case ClipFilter::file:
        return QSet<ClipKind>{ClipKind::file};
    // Pinned is a property of the row, not a kind, so ClipRows::fetchOnce() adds that condition
    // itself.
    case ClipFilter::all:
    case ClipFilter::pinned:
        break;
    }
    return std::nullopt;
}
