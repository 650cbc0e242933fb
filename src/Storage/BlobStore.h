#pragma once

#include "Storage/PasteboardEntry.h"
#include "Storage/StoreError.h"

#include <QString>

#include <optional>

// Owns the folder "blobs" of the store root: payload files "<hash>.clip" (a binary property
// list: an array of {"type": string, "data": data}) and thumbnails "<hash>.thumb.png".
class BlobStore {
public:
    // Creates root/blobs with any missing folders (mode 0700: it holds what the user copied).
    static StoreResult<BlobStore> open(const QString& root);

    const QString& root() const { return m_root; }
    const QString& blobsDirectory() const { return m_blobsDirectory; }

    // Writes the entries atomically to blobs/<hash>.clip, replacing any file of that name.
    StoreResult<QString> save(const PasteboardEntries& entries, const QString& hash) const;
    // Writes data atomically to the given path (used for thumbnails).
    static StoreResult<void> writeAtomically(const QString& path, const QByteArray& data);
    // Path of the thumbnail file of a content hash.
    QString thumbnailPath(const QString& hash) const;

    // Reads a payload file anywhere; a missing, unreadable or damaged file gives an empty list.
    static PasteboardEntries loadPayload(const QString& path);
    // Removes the file; an absent or empty path and any failure are ignored.
    static void remove(const std::optional<QString>& path);
    // Summed size of the items directly inside the blobs folder; 0 when it cannot be listed.
    qint64 totalBytes() const;

private:
    BlobStore(QString root, QString blobsDirectory);
    QString m_root;
    QString m_blobsDirectory;
};
