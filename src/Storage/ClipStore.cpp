#include "Storage/ClipStore.h"

ClipStore::ClipStore(BlobStore blobs, std::unique_ptr<Database> database)
    : m_blobs(std::move(blobs)), m_database(std::move(database)) {}
ClipStore::~ClipStore() = default;

StoreResult<std::unique_ptr<ClipStore>> ClipStore::open(const std::optional<QString>&) {
    return StoreError(DatabaseError::open(QStringLiteral("unknown")));
}
StoreResult<ClipItem> ClipStore::insert(const CapturedClip&, const std::optional<QString>&) {
    return StoreError();
}
StoreResult<QList<ClipItem>> ClipStore::fetch(const ClipQuery&) const {
    return QList<ClipItem>{};
}
ClipStore::Usage ClipStore::usage() const {
    return {};
}
StoreResult<void> ClipStore::enforceRetention(qint64, qint64, qint64) {
    return {};
}
StoreResult<void> ClipStore::updateOCRText(const QString&, const QString&) {
    return {};
}
StoreResult<void> ClipStore::setPinned(bool, const QString&) {
    return {};
}
StoreResult<void> ClipStore::markUsed(const QString&, const QDateTime&) {
    return {};
}
StoreResult<void> ClipStore::remove(const QString&) {
    return {};
}
StoreResult<void> ClipStore::removeAll() {
    return {};
}
