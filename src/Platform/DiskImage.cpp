/*
 * Unpacks a tar archive, plain or gzip-compressed, into a folder in one forward pass, and removes
 * that folder again. The stream can't seek, so each entry that is accepted must use up its data
 * and the padding to the next 512-byte block, or the following header would be read from the wrong
 * place. Long names and pax records come before the entry they describe and are held until it
 * arrives. Symbolic links are checked when they are made and once more over the finished tree. An
 * error comes back as text and ends the work, leaving what was already written for detach() to
 * remove.
 */
#include "Platform/DiskImage.h"

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>
#include <memory>

namespace {

// Reads a plain or gzip-compressed file as one byte stream.
class ArchiveStream {
public:
    explicit ArchiveStream(const QString& path) : m_file(path) {}
    ~ArchiveStream() {
        if (m_gzip)
            inflateEnd(&m_zs);
    }

    bool open() {
        if (!m_file.open(QIODevice::ReadOnly))
            return false;
        // peek() leaves the two bytes in the file, as inflate must see the gzip header from its
        // start.
        const QByteArray magic = m_file.peek(2);
        m_gzip = magic.size() == 2 && static_cast<unsigned char>(magic[0]) == 0x1f
            && static_cast<unsigned char>(magic[1]) == 0x8b;
        if (m_gzip) {
            std::memset(&m_zs, 0, sizeof m_zs);
            // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of
            // its own format.
            if (inflateInit2(&m_zs, 16 + MAX_WBITS) != Z_OK) {
                // Keeps the destructor from calling inflateEnd on a stream that was never set up.
                m_gzip = false;
                return false;
            }
        }
        return true;
    }

    // Exactly n bytes, or false at the end or on damage.
    bool read(char* out, qint64 n) {
        if (!m_gzip)
            return m_file.read(out, n) == n;
        m_zs.next_out = reinterpret_cast<Bytef*>(out);
        // The count must fit zlib's unsigned int; callers ask for at most 1 MiB at a time.
        m_zs.avail_out = static_cast<uInt>(n);
        while (m_zs.avail_out > 0) {
            // Input left over from one call serves the next, so the file is read only when the
            // buffer has run dry.
            if (m_zs.avail_in == 0) {
                const qint64 got = m_file.read(m_in, sizeof m_in);
                if (got <= 0)
                    return false;
                m_zs.next_in = reinterpret_cast<Bytef*>(m_in);
                m_zs.avail_in = static_cast<uInt>(got);
            }
            const int rc = inflate(&m_zs, Z_NO_FLUSH);
            // The compressed data ended before the request was filled. Ending exactly on its last
            // byte is still a full read.
            if (rc == Z_STREAM_END && m_zs.avail_out > 0)
                return false;
            if (rc != Z_OK && rc != Z_STREAM_END)
                return false;
        }
        return true;
    }

private:
    QFile m_file;
    bool m_gzip = false;
    z_stream m_zs{};
    char m_in[64 * 1024];
};

// Reads a number field of a tar header: leading spaces are passed over and the first character
// that isn't an octal digit ends it, so "0000644" gives 420 and a blank field gives 0. None means
// the value would not fit.
std::optional<qint64> octal(const char* field, int length) {
    // GNU base-256 for large values.
    if (static_cast<unsigned char>(field[0]) & 0x80) {
        qint64 value = 0;
        for (int i = 1; i < length; ++i) {
            // Checked before the shift: at most max >> 8 leaves room for 8 more bits. The octal
            // loop below does the same with 3 bits.
            if (value > (std::numeric_limits<qint64>::max() >> 8))
                return std::nullopt;
            value = (value << 8) | static_cast<unsigned char>(field[i]);
        }
        return value;
    }
    qint64 value = 0;
    int i = 0;
    while (i < length && field[i] == ' ')
        ++i;
    for (; i < length && field[i] >= '0' && field[i] <= '7'; ++i) {
        if (value > (std::numeric_limits<qint64>::max() >> 3))
            return std::nullopt;
        value = value * 8 + (field[i] - '0');
    }
    return value;
}

QString cString(const char* field, int length) {
    // A field filled to its full width has no closing NUL, hence the bounded length.
    return QString::fromUtf8(field, static_cast<qsizetype>(strnlen(field, length)));
}

// A relative name without "." or ".." tricks, as a list of components; none when unsafe.
std::optional<QStringList> safeComponents(const QString& name) {
    // Examples: "./a//b" gives a and b, while "/a" and "a/../b" give none.
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')) || name.contains(QChar(0)))
        return std::nullopt;
    QStringList parts;
    for (const QString& part : name.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (part == QLatin1String("."))
            continue;
        if (part == QLatin1String(".."))
            return std::nullopt;
        parts << part;
    }
    if (parts.isEmpty())
        return std::nullopt;
    return parts;
}

// A symbolic link's target stays inside the root when resolved from the link's own folder
// through the tree as it stands, the links met on the way followed. A component that does not
// exist yet counts as a folder; the whole tree is checked again once it is complete.
bool linkStaysInside(const QString& root, const QStringList& linkComponents, const QString& target) {
    if (target.isEmpty() || target.startsWith(QLatin1Char('/')))
        return false;
    // Walks the target as the kernel would: "at" is the folder reached so far, below the root, and
    // "pending" holds the parts still to go. For a link a/b/l to ../../x, "at" goes from a/b to a,
    // to the root, then to x, which is inside.
    QStringList at = linkComponents.mid(0, linkComponents.size() - 1);
    QStringList pending = target.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    int hops = 0;
    while (!pending.isEmpty()) {
        const QString part = pending.takeFirst();
        if (part == QLatin1String("."))
            continue;
        if (part == QLatin1String("..")) {
            // Already at the root, so one more step up would leave it.
            if (at.isEmpty())
                return false;
            at.removeLast();
            continue;
        }
        at << part;
        const QByteArray native = QFile::encodeName(root + QLatin1Char('/') + at.join(QLatin1Char('/')));
        struct stat st {};
        if (::lstat(native.constData(), &st) != 0 || !S_ISLNK(st.st_mode))
            continue;
        // The kernel's own bound on links followed in one lookup.
        if (++hops > 40)
            return false;
        char buffer[PATH_MAX];
        // readlink adds no closing NUL, so the length has to go along with the buffer.
        const ssize_t length = ::readlink(native.constData(), buffer, sizeof buffer);
        if (length <= 0 || buffer[0] == '/')
            return false;
        // The link's own name gives way to its target's parts, placed before what was left: at
        // a/l, with l pointing to ../c and d pending, the walk goes on from a with "..", c, d.
        at.removeLast();
        pending =
            QString::fromLocal8Bit(buffer, length).split(QLatin1Char('/'), Qt::SkipEmptyParts) + pending;
    }
    return true;
}

// No existing component below the root may be a link: nothing is written through one.
bool parentsAreRealFolders(const QString& root, const QStringList& components) {
    QString path = root;
    // Stops before the last component, which is the entry itself.
    for (qsizetype i = 0; i + 1 < components.size(); ++i) {
        path += QLatin1Char('/') + components.at(i);
        struct stat st{};
        // lstat looks at the link rather than its target. A missing component is fine, as
        // makeFolders() creates it.
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
            continue;
        if (!S_ISDIR(st.st_mode))
            return false;
    }
    return true;
}

// Creates the first "count" components one level at a time, accepting real folders that exist.
// Callers pass one less than the full count for an entry's parents and the full count for a folder
// entry. The root itself is not created, so it must exist.
bool makeFolders(const QString& root, const QStringList& components, qsizetype count) {
    QString path = root;
    for (qsizetype i = 0; i < count; ++i) {
        path += QLatin1Char('/') + components.at(i);
        const QByteArray native = QFile::encodeName(path);
        struct stat st{};
        if (::lstat(native.constData(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                return false;
            continue;
        }
        if (::mkdir(native.constData(), 0755) != 0)
            return false;
    }
    return true;
}

// Reads and drops the bytes, as a compressed stream has no other way forward; zero bytes is a
// success.
bool skip(ArchiveStream& stream, qint64 bytes) {
    char buffer[64 * 1024];
    while (bytes > 0) {
        const qint64 n = std::min<qint64>(bytes, sizeof buffer);
        if (!stream.read(buffer, n))
            return false;
        bytes -= n;
    }
    return true;
}

// Rounds up to whole tar blocks: 0 stays 0, 1 and 512 give 512, 513 gives 1024.
qint64 padded(qint64 size) { return (size + 511) / 512 * 512; }

// Reads the data of a long-name or pax entry (bounded).
std::optional<QByteArray> readSmallData(ArchiveStream& stream, qint64 size) {
    // Refused before anything is allocated, as the size comes straight from the archive.
    if (size < 0 || size > 1 << 20)
        return std::nullopt;
    // The padding is read along with the data, which puts the stream at the next header, and is
    // then cut off.
    QByteArray data(padded(size), Qt::Uninitialized);
    if (!stream.read(data.data(), data.size()))
        return std::nullopt;
    data.truncate(size);
    return data;
}

// "path" and "linkpath" records of a pax extended header.
void readPax(const QByteArray& data, QString& path, QString& linkPath) {
    // Each record is "length key=value" and a newline, the length counting the whole record with
    // its own digits. The caller's strings change only when their key turns up.
    qsizetype at = 0;
    while (at < data.size()) {
        const qsizetype space = data.indexOf(' ', at);
        if (space < 0)
            return;
        bool ok = false;
        const qsizetype length = data.mid(at, space - at).toLongLong(&ok);
        // A damaged record ends the reading; values found before it are kept.
        if (!ok || length <= 0 || at + length > data.size())
            return;
        // Leaves out the length, the space and the newline. In "13 path=a/bc" plus newline, the
        // space is at 2, so 13 - 2 - 2 = 9 bytes from offset 3 give "path=a/bc".
        const QByteArray record = data.mid(space + 1, length - (space - at) - 2);
        const qsizetype eq = record.indexOf('=');
        if (eq > 0) {
            const QByteArray key = record.left(eq);
            if (key == "path")
                path = QString::fromUtf8(record.mid(eq + 1));
            else if (key == "linkpath")
                linkPath = QString::fromUtf8(record.mid(eq + 1));
        }
        at += length;
    }
}

std::optional<QString> writeFile(ArchiveStream& stream, const QString& path, qint64 size, mode_t mode) {
    // O_EXCL makes a second entry of the same name fail instead of replacing the first. The mode
    // loses set-id bits and write access for others, while the owner can read and write: 0777
    // becomes 0755 and 0444 becomes 0644, before the umask.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          (mode & 0755) | 0600);
    if (fd < 0)
        return QStringLiteral("无法创建 ") + path;
    char buffer[64 * 1024];
    qint64 left = size;
    bool ok = true;
    while (left > 0 && ok) {
        const qint64 n = std::min<qint64>(left, sizeof buffer);
        ok = stream.read(buffer, n);
        // write may take fewer bytes than offered, so the rest is offered again.
        for (qint64 done = 0; ok && done < n;) {
            const ssize_t w = ::write(fd, buffer + done, static_cast<size_t>(n - done));
            ok = w > 0;
            done += w > 0 ? w : 0;
        }
        left -= n;
    }
    ::close(fd);
    if (!ok)
        return QStringLiteral("写入失败：") + path;
    // Moves on to the next header: a file of 700 bytes fills 1024, so 324 are skipped.
    return skip(stream, padded(size) - size) ? std::nullopt : std::optional<QString>(QStringLiteral("归档不完整"));
}

} // namespace

namespace DiskImage {

// Returns nothing on success, else the message. The folder must exist already, as only what lies
// below it is created.
std::optional<QString> attach(const QString& imagePath, const QString& mountFolder) {
    ArchiveStream stream(imagePath);
    if (!stream.open())
        return QStringLiteral("读不出归档");
    const QString root = QDir(mountFolder).absolutePath();
    qint64 written = 0;
    QString longName, longLink, paxPath, paxLink;
    for (int entries = 0;; ++entries) {
        // Long-name and pax headers count as well, so a run of them can't go on without end.
        if (entries > maxEntries)
            return QStringLiteral("归档条目过多");
        char header[512];
        // An archive that stops without a zero block counts as incomplete, even if its last entry
        // was whole.
        if (!stream.read(header, sizeof header))
            return QStringLiteral("归档不完整");
        if (std::all_of(header, header + 512, [](char c) { return c == 0; })) {
            // A link made early may lead outside through one made after it.
            if (!linksStayInside(root))
                return QStringLiteral("归档里的链接指向外面");
            return std::nullopt; // end of archive
        }
        unsigned sum = 0;
        // The checksum was taken with its own 8 bytes, 148 to 155, as spaces, so they are counted
        // that way here.
        for (int i = 0; i < 512; ++i)
            sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(header[i]);
        const auto stored = octal(header + 148, 8);
        if (!stored || *stored != sum)
            return QStringLiteral("归档头校验失败");
        const auto size = octal(header + 124, 12);
        const auto mode = octal(header + 100, 8);
        if (!size || !mode || *size < 0)
            return QStringLiteral("归档头损坏");
        const char type = header[156];

        // These describe a later entry and create nothing themselves. The data of a global header,
        // "g", is read to keep the stream in step and then dropped.
        if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
            const auto data = readSmallData(stream, *size);
            if (!data)
                return QStringLiteral("归档头损坏");
            if (type == 'L')
                longName = QString::fromUtf8(data->constData(), static_cast<qsizetype>(strnlen(data->constData(), data->size())));
            else if (type == 'K')
                longLink = QString::fromUtf8(data->constData(), static_cast<qsizetype>(strnlen(data->constData(), data->size())));
            else if (type == 'x')
                readPax(*data, paxPath, paxLink);
            continue;
        }

        QString name = cString(header, 100);
        // The ustar format splits a long path: prefix "a/b" and name "c" make "a/b/c". A pax path,
        // or else a GNU long name, replaces the result.
        if (std::memcmp(header + 257, "ustar", 5) == 0 && header[345] != 0)
            name = cString(header + 345, 155) + QLatin1Char('/') + name;
        if (!paxPath.isEmpty())
            name = paxPath;
        else if (!longName.isEmpty())
            name = longName;
        QString link = !paxLink.isEmpty() ? paxLink : (!longLink.isEmpty() ? longLink : cString(header + 157, 100));
        // Cleared here because they hold for one entry; the next would otherwise take this one's
        // name or target.
        longName.clear();
        longLink.clear();
        paxPath.clear();
        paxLink.clear();

        // Checked after the name is settled, so header, GNU and pax names all pass the same test.
        const auto components = safeComponents(name);
        if (!components)
            return QStringLiteral("归档里有不安全的路径：") + name;
        if (!parentsAreRealFolders(root, *components) || !makeFolders(root, *components, components->size() - 1))
            return QStringLiteral("归档里的路径穿过了链接：") + name;
        const QString path = root + QLatin1Char('/') + components->join(QLatin1Char('/'));

        switch (type) {
        // Old archives mark a regular file with a NUL, and "7" is a contiguous file, written like
        // any other.
        case '0':
        case '\0':
        case '7': {
            // Sizes add up over the whole archive, and this file's is counted before its data is
            // written.
            written += *size;
            if (written > maxExtractedBytes)
                return QStringLiteral("归档过大");
            // What is left on the disk, less a margin for everyone else.
            struct statvfs disk {};
            // The margin is 64 MiB. If statvfs fails, this test is passed over and a full disk
            // shows up as a write error.
            if (::statvfs(QFile::encodeName(root).constData(), &disk) == 0 &&
                *size > qint64(disk.f_bavail) * qint64(disk.f_frsize) - (qint64(64) << 20))
                return QStringLiteral("磁盘空间不足，无法解开归档");
            if (auto error = writeFile(stream, path, *size, static_cast<mode_t>(*mode)))
                return error;
            break;
        }
        case '5':
            // The folder may exist already as the parent of an earlier entry. The chmod below sets
            // its mode regardless of the umask and keeps full access for the owner, so that later
            // entries can be created in it: 0555 becomes 0755.
            if (!makeFolders(root, *components, components->size()))
                return QStringLiteral("无法创建目录 ") + name;
            ::chmod(QFile::encodeName(path).constData(), (static_cast<mode_t>(*mode) & 0755) | 0700);
            if (!skip(stream, padded(*size)))
                return QStringLiteral("归档不完整");
            break;
        case '2':
            // The check comes before the link exists and sees only the tree so far, which is why
            // the end of the archive checks all links again.
            if (!linkStaysInside(root, *components, link))
                return QStringLiteral("归档里的链接指向外面：") + name;
            if (::symlink(QFile::encodeName(link).constData(), QFile::encodeName(path).constData()) != 0)
                return QStringLiteral("无法创建链接 ") + name;
            if (!skip(stream, padded(*size)))
                return QStringLiteral("归档不完整");
            break;
        default:
            // Hard links, devices and FIFOs have no place in an application bundle.
            return QStringLiteral("归档里有不支持的条目：") + name;
        }
    }
}

bool linksStayInside(const QString& folder) {
    const QString root = QDir(folder).absolutePath();
    // Links to folders are listed but not entered, as FollowSymlinks isn't set. The System filter
    // is needed for links whose target is missing.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        if (!info.isSymLink())
            continue;
        // Drops the root and its slash: with root /tmp/m, the path /tmp/m/a/l gives a and l.
        const QStringList components = path.mid(root.size() + 1).split(QLatin1Char('/'), Qt::SkipEmptyParts);
        char buffer[PATH_MAX];
        const ssize_t length = ::readlink(QFile::encodeName(path).constData(), buffer, sizeof buffer);
        // A link that can't be read counts as leading outside.
        if (length <= 0 || !linkStaysInside(root, components, QString::fromLocal8Bit(buffer, length)))
            return false;
    }
    return true;
}

// Deletes the folder with all its content, so it also clears up after an attach() that failed
// halfway.
void detach(const QString& mountFolder) {
    // QDir removes links themselves, never what they point to.
    QDir(mountFolder).removeRecursively();
}

} // namespace DiskImage
