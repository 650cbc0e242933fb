/*
 * Keeps clip payloads and thumbnails as files in one private folder. A store comes from open(),
 * which makes the folders first; the payload and thumbnail paths are then built from a content
 * hash. File contents go through writeAtomically(), which fills a temporary file and renames it
 * into place. save(), saveThumbnail(), remove() and the sweep run their change inside accounted(),
 * which carries the cached folder total across it, while writeFiles() and removeUncounted() leave
 * that cache alone. totalBytes() lists the folder only when the cache is missing or the folder's
 * modification time has moved.
 */
#include "Storage/BlobStore.h"

#include "Storage/BinaryPlist.h"
#include "Storage/FileSize.h"

#include <QDir>
#include <QFile>
#include <QDateTime>
#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

namespace {

constexpr mode_t kPrivateFolder = 0700;

// mkdir -p; the last folder is made private (0700) even when it existed.
std::optional<FileError> makePrivateFolder(const QString& path) {
    const QString clean = QDir::cleanPath(path);
    const QStringList parts = clean.split(QLatin1Char('/'));
    QString current;
    // For "/a/b" the parts are "", "a" and "b": the empty first part is skipped, then "/a" and
    // "/a/b" are made in turn, the last with 0700.
    for (qsizetype i = 0; i < parts.size(); ++i) {
        if (i > 0)
            current += QLatin1Char('/');
        current += parts[i];
        if (current.isEmpty() || current == QLatin1String("/"))
            continue;
        const QByteArray native = QFile::encodeName(current);
        // Missing parents get the usual mode; only the store's own folders are private.
        const mode_t mode = i + 1 == parts.size() ? kPrivateFolder : 0777;
        // EEXIST is accepted because the folder may be there already, but a plain file of that
        // name gives it too, so the stat after the loop decides.
        if (::mkdir(native.constData(), mode) != 0 && errno != EEXIST)
            return FileError::fromErrno(QStringLiteral("无法创建文件夹"), clean, errno);
    }
    struct stat info {};
    const QByteArray native = QFile::encodeName(clean);
    if (::stat(native.constData(), &info) != 0)
        return FileError::fromErrno(QStringLiteral("无法创建文件夹"), clean, errno);
    if (!S_ISDIR(info.st_mode))
        return FileError::fromErrno(QStringLiteral("无法创建文件夹"), clean, ENOTDIR);
    // The mask takes in all permission bits: an existing 0755 folder is tightened, and one already
    // at 0700 needs no chmod.
    if ((info.st_mode & 07777) != kPrivateFolder && ::chmod(native.constData(), kPrivateFolder) != 0)
        return FileError::fromErrno(QStringLiteral("无法设置文件夹权限"), clean, errno);
    return std::nullopt;
}

} // namespace

BlobStore::BlobStore(QString root, QString blobsDirectory)
    : m_root(std::move(root)), m_blobsDirectory(std::move(blobsDirectory)) {}

StoreResult<BlobStore> BlobStore::open(const QString& root) {
    // The cleaned form is kept because localPath() and removeUncounted() compare cleaned folder
    // paths with m_blobsDirectory as plain strings.
    const QString cleanRoot = QDir::cleanPath(root);
    // The root holds everything the user copied: private, like the blobs folder.
    if (auto error = makePrivateFolder(cleanRoot))
        return *error;
    // A second call is needed because only the last folder of a path is made private: asked for
    // blobs alone, makePrivateFolder() would give a new root the usual mode.
    const QString blobs = cleanRoot + QStringLiteral("/blobs");
    if (auto error = makePrivateFolder(blobs))
        return *error;
    return BlobStore(cleanRoot, blobs);
}

// The time moves when a name in the folder is added, removed or renamed, so it serves as the stamp
// that tells whether a cached total still holds.
std::optional<qint64> BlobStore::folderChanged() const {
    struct stat info {};
    if (::stat(QFile::encodeName(m_blobsDirectory).constData(), &info) != 0)
        return std::nullopt;
    return qint64(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
}

// Adjusts the total by the difference in size of the one file at path: replacing 100 bytes with
// 250 adds 150, and a failed write that leaves the old file adds 0. The change must therefore
// touch no other lasting file. Its return type is deduced, so the body has to stand above its
// callers.
template <class Change> auto BlobStore::accounted(const QString& path, Change change) const {
    // Checked before the change runs, since the change itself moves the folder's time. With no
    // valid cache there is nothing to carry, and the sizes are not asked for.
    const bool valid = m_sizeCache && folderChanged() == m_sizeCache->folderChanged;
    const qint64 before = valid ? std::max<qint64>(sizeOf(path), 0) : 0;
    auto result = change();
    const auto changed = folderChanged();
    if (valid && changed) {
        m_sizeCache->total += std::max<qint64>(sizeOf(path), 0) - before;
        m_sizeCache->folderChanged = *changed;
    } else {
        m_sizeCache.reset();
    }
    return result;
}

StoreResult<QString> BlobStore::save(const PasteboardEntries& entries, const QString& hash) const {
    const QString path = payloadPath(hash);
    if (auto written =
            accounted(path, [&] { return writeAtomically(path, BinaryPlist::encodeParts(entries)); });
        !written)
        return written.error();
    return path;
}

StoreResult<QString> BlobStore::saveThumbnail(const QByteArray& png, const QString& hash) const {
    const QString path = thumbnailPath(hash);
    if (auto written = accounted(path, [&] { return writeAtomically(path, png); }); !written)
        return written.error();
    return path;
}

StoreResult<BlobStore::Files> BlobStore::writeFiles(PasteboardEntries entries,
                                                    std::optional<QByteArray> thumbnailPNG,
                                                    const QString& hash) const {
    Files files{payloadPath(hash), std::nullopt};
    // The parts share the entries' buffers, so both lists have to be cleared before this method's
    // hold on the payload memory ends; that happens before the thumbnail is written.
    QByteArrayList encoded = BinaryPlist::encodeParts(entries);
    entries.clear();
    const auto payload = writeAtomically(files.payload, encoded);
    encoded.clear();
    if (!payload)
        return payload.error();
    if (thumbnailPNG) {
        const QString path = thumbnailPath(hash);
        if (auto written = writeAtomically(path, *thumbnailPNG); !written)
            return written.error();
        files.thumbnail = path;
    }
    return files;
}

StoreResult<void> BlobStore::writeAtomically(const QString& path, const QByteArray& data) {
    return writeAtomically(path, QByteArrayList{data});
}

StoreResult<void> BlobStore::writeAtomically(const QString& path, const QByteArrayList& parts) {
    // A temporary file beside the target, renamed over it: a reader sees the old or the new
    // payload, never half of one. Not synced to disk on every copy, as the database's
    // own commits are not either.
    const QFileInfo target(path);
    // For "ab.clip" the template is ".ab.clip.XXXXXX". It lies in the target's folder because
    // rename cannot cross file systems, and sweepTemporaryFiles() recognises leftovers by this
    // pattern, so the two must change together.
    QByteArray temp = QFile::encodeName(target.path() + QStringLiteral("/.") + target.fileName() +
                                        QStringLiteral(".XXXXXX"));
    // mkostemp replaces the X's in temp itself, so from here on temp names the real file.
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return FileError::fromErrno(QStringLiteral("无法写入文件"), path, errno);
    // The error arrives as an argument, so errno is read before close and unlink can overwrite it.
    const auto fail = [&](int error) -> StoreResult<void> {
        ::close(fd);
        ::unlink(temp.constData());
        return FileError::fromErrno(QStringLiteral("无法写入文件"), path, error);
    };
    for (const QByteArray& part : parts) {
        if (const int error = writeAll(fd, part); error != 0)
            return fail(error);
    }
    // Set before the rename, so the file already has its final mode when it appears under the
    // target name.
    if (::fchmod(fd, 0600) != 0)
        return fail(errno);
    // Close can report a write error that came late, so it is checked before the old file is
    // replaced. fail() is not used from here on, because it would close the descriptor a second
    // time.
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temp.constData());
        return FileError::fromErrno(QStringLiteral("无法写入文件"), path, error);
    }
    if (::rename(temp.constData(), QFile::encodeName(path).constData()) != 0) {
        const int error = errno;
        ::unlink(temp.constData());
        return FileError::fromErrno(QStringLiteral("无法写入文件"), path, error);
    }
    return {};
}

int BlobStore::writeAll(int fd, const QByteArray& data) {
    const char* bytes = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        // A write may take fewer bytes than offered: if 10 of 25 go out, the loop comes back for
        // the other 15. Empty data skips the loop and counts as success.
        const ssize_t written = ::write(fd, bytes, size_t(left));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        bytes += written;
        left -= written;
    }
    return 0;
}

QString BlobStore::payloadPath(const QString& hash) const {
    return m_blobsDirectory + QLatin1Char('/') + hash + QStringLiteral(".clip");
}

QString BlobStore::thumbnailPath(const QString& hash) const {
    return m_blobsDirectory + QLatin1Char('/') + hash + QStringLiteral(".thumb.png");
}

PasteboardEntries BlobStore::loadPayload(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // A payload that cannot be decoded ends up the same as one that cannot be opened, so callers
    // cannot tell either from a valid empty list.
    return BinaryPlist::decode(file.readAll()).value_or(PasteboardEntries{});
}

QString BlobStore::localPath(const QString& stored) const {
    if (stored.isEmpty())
        return stored;
    const QFileInfo info(stored);
    if (QDir::cleanPath(info.path()) == m_blobsDirectory)
        return QDir::cleanPath(stored);
    // Only the last part of a foreign path counts: "/old/blobs/ab.clip" becomes "ab.clip" in this
    // store's folder. Whether that file exists is not checked.
    const QString name = info.fileName();
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return QString();
    return m_blobsDirectory + QLatin1Char('/') + name;
}

void BlobStore::remove(const std::optional<QString>& path) const {
    if (path)
        accounted(*path, [&] { return removeUncounted(*path); });
}

bool BlobStore::removeUncounted(const QString& path) const {
    if (path.isEmpty())
        return false;
    // A path such as "blobs/.." has the blobs folder as its parent and would pass the first test,
    // so the names "." and ".." are refused separately.
    const QFileInfo info(path);
    if (QDir::cleanPath(info.path()) != m_blobsDirectory || info.fileName() == QLatin1String("..") ||
        info.fileName() == QLatin1String("."))
        return false;
    return ::unlink(QFile::encodeName(path).constData()) == 0;
}

int BlobStore::sweepTemporaryFiles() const {
    // Exactly the names writeAtomically() gives its temporary files.
    static const QRegularExpression temporary(
        QStringLiteral("^\\.[0-9a-f]{64}\\.(clip|thumb\\.png)\\.[A-Za-z0-9]{6}$"));
    // A temporary file touched within the last minute may belong to a write still under way, so it
    // is left for a later sweep.
    const qint64 stale = QDateTime::currentSecsSinceEpoch() - 60;
    // readdir directly, and a stat only for the few hidden names: the folder holds a file for
    // every clip of the history, and this runs at every launch.
    QStringList doomed;
    DIR* dir = ::opendir(QFile::encodeName(m_blobsDirectory).constData());
    if (!dir)
        return 0;
    const int fd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.')
            continue;
        const QString name = QFile::decodeName(entry->d_name);
        struct stat info {};
        if (temporary.match(name).hasMatch() &&
            ::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
            qint64(info.st_mtim.tv_sec) <= stale)
            doomed << m_blobsDirectory + QLatin1Char('/') + name;
    }
    ::closedir(dir);
    // Removal waits until the listing is closed, so the folder is not changed while it is being
    // read. Each file goes through accounted() to keep a valid total in step.
    int swept = 0;
    for (const QString& path : std::as_const(doomed)) {
        if (accounted(path, [&] { return QFile::remove(path); }))
            ++swept;
    }
    return swept;
}

qint64 BlobStore::totalBytes() const {
    // The time is taken before the listing: if a file arrives while the folder is read, the stored
    // stamp is already old and the next call lists again.
    const auto changed = folderChanged();
    if (!changed)
        return 0;
    if (m_sizeCache && m_sizeCache->folderChanged == *changed)
        return m_sizeCache->total;
    // readdir and fstatat directly: the folder holds a file for every clip of the history.
    DIR* dir = ::opendir(QFile::encodeName(m_blobsDirectory).constData());
    if (!dir)
        return 0;
    const int fd = ::dirfd(dir);
    qint64 total = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        struct stat info {};
        // An item that vanishes between readdir and fstatat is left out of the sum. Hidden
        // temporary files are counted like the rest.
        if (::fstatat(fd, entry->d_name, &info, 0) == 0)
            total += qint64(info.st_size);
    }
    ::closedir(dir);
    m_sizeCache = SizeCache{total, *changed};
    return total;
}
