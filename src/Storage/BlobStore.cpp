#include "Storage/BlobStore.h"

BlobStore::BlobStore(QString root, QString blobsDirectory)
    : m_root(std::move(root)), m_blobsDirectory(std::move(blobsDirectory)) {}

StoreResult<BlobStore> BlobStore::open(const QString& root) {
    return BlobStore(root, root + QStringLiteral("/blobs"));
}
StoreResult<QString> BlobStore::save(const PasteboardEntries&, const QString&) const {
    return FileError{};
}
StoreResult<void> BlobStore::writeAtomically(const QString&, const QByteArray&) {
    return FileError{};
}
QString BlobStore::thumbnailPath(const QString& hash) const {
    return m_blobsDirectory + QLatin1Char('/') + hash + QStringLiteral(".thumb.png");
}
PasteboardEntries BlobStore::loadPayload(const QString&) {
    return {};
}
void BlobStore::remove(const std::optional<QString>&) {}
qint64 BlobStore::totalBytes() const {
    return 0;
}
