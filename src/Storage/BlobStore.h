#pragma once

#include "Storage/PasteboardEntry.h"
#include "Storage/StoreError.h"

#include <QByteArrayList>
#include <QString>

#include <optional>

// Owns the folder "blobs" of the store root: payload files "<hash>.clip" (a binary property
// list: an array of {"type": string, "data": data}) and thumbnails "<hash>.thumb.png".
class BlobStore {
public:
    // The files of one clip as written.
    struct Files {
        QString payload;
        std::optional<QString> thumbnail;
    };

    // Creates root/blobs with any missing folders (mode 0700: it holds what the user copied).
    static StoreResult<BlobStore> open(const QString& root);

    const QString& root() const { return m_root; }
    const QString& blobsDirectory() const { return m_blobsDirectory; }

    // Writes the entries atomically to blobs/<hash>.clip, replacing any file of that name.
    StoreResult<QString> save(const PasteboardEntries& entries, const QString& hash) const;
    // Writes the thumbnail PNG atomically to blobs/<hash>.thumb.png.
    StoreResult<QString> saveThumbnail(const QByteArray& png, const QString& hash) const;
    // Encodes and writes a clip's payload file, then its thumbnail, each buffer released as soon
    // as it is written. Touches nothing but the folder, so it may run on another thread; the
    // store's own thread then calls forgetTotal().
    StoreResult<Files> writeFiles(PasteboardEntries entries, std::optional<QByteArray> thumbnailPNG,
                                  const QString& hash) const;
    // Drops the remembered total after files were written past it.
    void forgetTotal() const { m_sizeCache.reset(); }
    // Paths of the payload file and of the thumbnail file of a content hash.
    QString payloadPath(const QString& hash) const;
    QString thumbnailPath(const QString& hash) const;
    // Written to a temporary file beside the target and moved into place.
    static StoreResult<void> writeAtomically(const QString& path, const QByteArray& data);
    // The same of data in parts, written one after another.
    static StoreResult<void> writeAtomically(const QString& path, const QByteArrayList& parts);
    // Writes every byte to a descriptor, going on after interruptions: 0, or the errno.
    static int writeAll(int fd, const QByteArray& data);

    // Reads a payload file anywhere; a missing, unreadable or damaged file gives an empty list.
    static PasteboardEntries loadPayload(const QString& path);
    // Where a file a row names lies in this store: unchanged inside the blobs folder; the file
    // of the same name in the blobs folder when the row names a path elsewhere (a store copied
    // or moved keeps the old absolute paths); empty when the name is not a file name.
    QString localPath(const QString& stored) const;
    // Removes the file; an absent or empty path, a path outside the blobs folder and any
    // failure are ignored: nothing outside the store is ever deleted.
    void remove(const std::optional<QString>& path) const;
    // remove() without keeping the remembered total: touches nothing but the folder, so it may
    // run on another thread; the store's own thread then calls forgetTotal(). True when removed.
    bool removeUncounted(const QString& path) const;
    // Removes the temporary files of writes that never finished (the process was killed
    // between writing and renaming), when older than a minute; gives how many went.
    int sweepTemporaryFiles() const;
    // Summed size of the items directly inside the blobs folder; 0 when it cannot be listed.
    qint64 totalBytes() const;

private:
    // The folder's total as last listed, valid while the folder's modification time is
    // unchanged; this store's own writes and removals keep it up to date.
    struct SizeCache {
        qint64 total = 0;
        qint64 folderChanged = 0; // ns
    };

    BlobStore(QString root, QString blobsDirectory);
    std::optional<qint64> folderChanged() const;
    // Runs a change of one file in the folder and carries the cached total across it.
    template <class Change> auto accounted(const QString& path, Change change) const;

    QString m_root;
    QString m_blobsDirectory;
    mutable std::optional<SizeCache> m_sizeCache;
};
