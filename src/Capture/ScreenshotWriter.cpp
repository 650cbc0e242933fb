/*
 * Stores a PNG in a folder under a name built from the time, without overwriting what is already
 * there. The bytes go first to a hidden temporary file in the same folder, which is synced and
 * closed; only then are candidate names tried in turn until a rename can take one. The system's
 * error numbers travel up as plain ints, with 0 for success, and become a FileError in savePNG()
 * or createTemp(). A failure after the temporary file exists removes it again.
 */
#include "Capture/ScreenshotWriter.h"

#include "Storage/BlobStore.h"

#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QRandomGenerator>

#include <cerrno>
#include <filesystem>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <unistd.h>

namespace {

const QString writeFailed = QStringLiteral("无法写入文件");
// Nothing can be created in the folder itself (read-only, not ours): the folder is named.
const QString folderWriteFailed = QStringLiteral("无法写入文件夹");

// A hidden file beside the final name, created with the usual mode (the umask applies).
struct TempFile {
    QByteArray path;
    int fd = -1;
};

// A name collision draws a new suffix, at most 100 times; other errors end the search at once,
// since another name would not help. The caller has to close the descriptor and to rename or
// unlink the path.
Expected<TempFile, FileError> createTemp(const QString& folder, const QString& stem) {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        QString suffix;
        for (int i = 0; i < 8; ++i)
            suffix += QLatin1Char(letters[QRandomGenerator::global()->bounded(int(sizeof letters - 1))]);
        // The same folder keeps the later rename within one file system, as rename needs.
        const QByteArray path =
            QFile::encodeName(folder + QStringLiteral("/.") + stem + QStringLiteral(".png.") + suffix);
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0)
            return TempFile{path, fd};
        if (errno != EEXIST)
            return FileError::fromErrno(folderWriteFailed, folder, errno);
    }
    return FileError::fromErrno(folderWriteFailed, folder, EEXIST);
}

int writeSynced(int fd, const QByteArray& data) {
    if (const int error = BlobStore::writeAll(fd, data); error != 0)
        return error;
    // The name appears only for a complete picture, also after a crash of the machine.
    return ::fsync(fd) == 0 ? 0 : errno;
}

// Gives the temporary file the name without ever replacing what holds it: 0, EEXIST when
// taken, or the system's error.
int claim(const QByteArray& temp, const QByteArray& target) {
    if (::renameat2(AT_FDCWD, temp.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0)
        return 0;
    // These two codes can mean that the flag is not supported here; the rest, EEXIST included, is
    // a real answer.
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // A file system without RENAME_NOREPLACE: an exclusive create takes the name, and the
    // rename then replaces only our own empty placeholder.
    const int fd = ::open(target.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return errno;
    ::close(fd);
    if (::rename(temp.constData(), target.constData()) == 0)
        return 0;
    // Kept before unlink(), which may overwrite errno.
    const int error = errno;
    ::unlink(target.constData());
    return error;
}

} // namespace

QString ScreenshotWriter::stem(const QDateTime& now) {
    return QStringLiteral("截屏 ") + QLocale::c().toString(now, QStringLiteral("yyyy-MM-dd HH.mm.ss"));
}

QString ScreenshotWriter::fileName(const QString& stem, int attempt) {
    if (attempt <= 1)
        return stem + QStringLiteral(".png");
    return stem + QLatin1Char('-') + QString::number(attempt) + QStringLiteral(".png");
}

bool ScreenshotWriter::exists(const QString& path) {
    // QFileInfo::exists() follows links and is false for a dangling one, hence the second test.
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

Expected<QString, FileError> ScreenshotWriter::savePNG(const QByteArray& png, const QString& folder) {
    return savePNG(png, folder, QDateTime::currentDateTime(), &ScreenshotWriter::exists);
}

Expected<QString, FileError> ScreenshotWriter::savePNG(const QByteArray& png, const QString& folder,
                                                       const QDateTime& now, const Probe& isTaken) {
    std::error_code created;
    std::filesystem::create_directories(QFile::encodeName(folder).toStdString(), created);
    if (created)
        return FileError{QStringLiteral("无法创建文件夹"), folder, QString::fromLocal8Bit(created.message())};

    const QString base = stem(now);
    auto temp = createTemp(folder, base);
    if (!temp)
        return temp.error();
    const auto discard = [&] { ::unlink(temp->path.constData()); };
    const int written = writeSynced(temp->fd, png);
    // Closes even after a failed write; close() itself can report a write error that was delayed
    // until now.
    const int closed = ::close(temp->fd) == 0 ? 0 : errno;
    if (written != 0 || closed != 0) {
        discard();
        return FileError::fromErrno(writeFailed, folder + QLatin1Char('/') + fileName(base, 1),
                                    written != 0 ? written : closed);
    }

    // With the plain name and "-2" taken, the third attempt gives "-3". The probe only skips names
    // early; claim() decides, and its EEXIST, from a file created in between, moves on to the next
    // number.
    for (int attempt = 1; attempt <= maxAttempts; ++attempt) {
        const QString candidate = folder + QLatin1Char('/') + fileName(base, attempt);
        if (isTaken && isTaken(candidate))
            continue;
        const int error = claim(temp->path, QFile::encodeName(candidate));
        if (error == 0)
            return candidate;
        if (error != EEXIST) {
            discard();
            return FileError::fromErrno(writeFailed, candidate, error);
        }
    }
    discard();
    return FileError::fromErrno(writeFailed, folder + QLatin1Char('/') + fileName(base, maxAttempts), EEXIST);
}
