#include "Storage/ScratchFile.h"

#include "Storage/FileSize.h"

#include <QCoreApplication>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace {

QByteArray native(const QString& path) {
    return QFile::encodeName(path);
}

// A new file of this user's only; fails when the name is taken.
int createPrivate(const QString& path) {
    return ::open(native(path).constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
}

// Every byte of in into out; 0, or the errno. A clone shares the blocks where the file system
// can; otherwise the bytes are read and written.
int copyBytes(int in, int out) {
    if (::ioctl(out, FICLONE, in) == 0)
        return 0;
    std::vector<char> buffer(256 * 1024);
    for (;;) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (got == 0)
            return 0;
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(out, buffer.data() + done, size_t(got - done));
            if (put < 0) {
                if (errno == EINTR)
                    continue;
                return errno;
            }
            done += put;
        }
    }
}

} // namespace

ScratchFile::ScratchFile(const QString& folder, const char* role)
    : m_path(folder + QStringLiteral("/.clip-%1-%2.db")
                          .arg(QLatin1String(role))
                          .arg(QCoreApplication::applicationPid())) {
    removeWithCompanions(m_path);
}

ScratchFile::~ScratchFile() {
    if (!m_kept)
        removeWithCompanions(m_path);
}

void ScratchFile::removeWithCompanions(const QString& path) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        ::unlink(native(path + QLatin1String(suffix)).constData());
}

std::optional<FileError> ScratchFile::create() {
    const int fd = createPrivate(m_path);
    if (fd < 0)
        return FileError::fromErrno(QStringLiteral("无法创建文件"), m_path, errno);
    ::close(fd);
    return std::nullopt;
}

std::optional<FileError> ScratchFile::copyFile(const QString& source, const QString& target) {
    const int in = ::open(native(source).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return FileError::fromErrno(QStringLiteral("无法读取文件"), source, errno);
    const int out = createPrivate(target);
    if (out < 0) {
        const int error = errno;
        ::close(in);
        return FileError::fromErrno(QStringLiteral("无法创建文件"), target, error);
    }
    int error = copyBytes(in, out);
    if (error == 0 && ::fsync(out) != 0)
        error = errno;
    ::close(in);
    if (::close(out) != 0 && error == 0)
        error = errno;
    if (error == 0)
        return std::nullopt;
    ::unlink(native(target).constData());
    return FileError::fromErrno(QStringLiteral("无法复制文件"), source, error);
}

std::optional<FileError> ScratchFile::copyOf(const QString& source, bool withCompanions) {
    if (auto failed = copyFile(source, m_path))
        return failed;
    if (!withCompanions)
        return std::nullopt;
    for (const char* suffix : {"-wal", "-journal"}) {
        const QString companion = source + QLatin1String(suffix);
        if (sizeOf(companion) <= 0)
            continue;
        if (auto failed = copyFile(companion, m_path + QLatin1String(suffix)))
            return failed;
    }
    // A store whose pages all still sit in its WAL has an empty main file. SQLite, opening an
    // empty main file, deletes its WAL as stale, and every row in it would be lost: the copy is
    // given one page of zeros so that its WAL is read instead. Page 1 comes from the WAL, which
    // holds it since the first commit; the original store is left as it is.
    if (sizeOf(m_path) == 0 && sizeOf(m_path + QStringLiteral("-wal")) > 0 &&
        ::truncate(native(m_path).constData(), 4096) != 0)
        return FileError::fromErrno(QStringLiteral("无法写入文件"), m_path, errno);
    return std::nullopt;
}

std::optional<FileError> ScratchFile::syncFolder(const QString& folder) {
    const int fd = ::open(native(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return FileError::fromErrno(QStringLiteral("无法同步文件夹"), folder, errno);
    const int synced = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (synced != 0)
        return FileError::fromErrno(QStringLiteral("无法同步文件夹"), folder, error);
    return std::nullopt;
}
