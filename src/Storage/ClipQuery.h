#pragma once

#include "Storage/ClipItem.h"

#include <QList>
#include <QSet>
#include <QString>

#include <array>
#include <optional>

// The filter of the history list.
enum class ClipFilter { all, pinned, text, image, file };

// In the order the filter bar lists them.
inline constexpr std::array<ClipFilter, 5> allClipFilters{
    ClipFilter::all, ClipFilter::pinned, ClipFilter::text, ClipFilter::image, ClipFilter::file};

// "all", "pinned", "text", "image", "file".
QString rawValue(ClipFilter filter);
std::optional<ClipFilter> clipFilterFromRaw(const QString& raw);
// The kinds the filter keeps; absent for all and pinned (no kind condition).
std::optional<QSet<ClipKind>> kinds(ClipFilter filter);

// What fetch() is asked for.
struct ClipQuery {
    QString text; // as typed
    ClipFilter filter = ClipFilter::all;
    int limit = 300;
};
