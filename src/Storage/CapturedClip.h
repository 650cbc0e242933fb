#pragma once

#include "Storage/ClipItem.h"
#include "Storage/PasteboardEntry.h"

#include <QByteArray>
#include <QString>

#include <optional>

// A clip before storage, as the pasteboard reader or a screenshot producer made it.
struct CapturedClip {
    ClipKind kind = ClipKind::text;
    QString preview;
    PasteboardEntries entries;
    QString contentHash; // 64 lowercase hexadecimal digits
    qint64 byteSize = 0;
    std::optional<QByteArray> thumbnailPNG;

    bool operator==(const CapturedClip&) const = default;
};
