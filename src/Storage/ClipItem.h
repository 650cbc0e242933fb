#pragma once

#include <QDateTime>
#include <QHash>
#include <QString>

#include <optional>

// The kind of a clip, stored as its raw value in clip_item.kind.
enum class ClipKind : int {
    text = 0,
    richText = 1,
    image = 2,
    file = 3,
    other = 9,
};

// Any number that is not a known raw value reads back as other.
ClipKind clipKindFromRaw(qint64 raw);
inline int rawValue(ClipKind kind) {
    return static_cast<int>(kind);
}
inline size_t qHash(ClipKind kind, size_t seed = 0) {
    return ::qHash(static_cast<int>(kind), seed);
}

// One stored clip as read back.
struct ClipItem {
    QString id;
    ClipKind kind = ClipKind::other;
    QString preview;
    QString payloadPath;
    std::optional<QString> thumbPath;
    QString contentHash;
    qint64 byteSize = 0;
    std::optional<QString> sourceApp;
    QDateTime createdAt; // UTC, millisecond precision
    bool pinned = false;
    QString ocrText;

    // The display name of sourceApp's application (desktop-file name, cached); absent when
    // sourceApp is absent or empty.
    std::optional<QString> sourceAppName() const;

    bool operator==(const ClipItem&) const = default;
};
