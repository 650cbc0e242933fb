// Whatever the archive, extracting it writes nothing outside the folder it is extracted into,
// and every link it leaves there stays inside.
#include "Platform/DiskImage.h"
#include "fuzz/FuzzTarget.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Ends in abort() and so in SIGABRT, the signal on which the runner saves the current input.
[[noreturn]] void broken(const QString& what) {
    std::fprintf(stderr, "%s\n", qPrintable(what));
    std::abort();
}

} // namespace

void repairChecksums(QByteArray& input) {
    // Walks the headers of a plain archive as the reader does, rewriting each header's checksum.
    for (qsizetype at = 0; input.size() - at >= 512;) {
        // The non-const data() detaches the array from its shared copies, so rewriting a header
        // leaves the seed alone.
        char* header = input.data() + at;
        // A block of zeros marks the end of a tar archive.
        if (std::all_of(header, header + 512, [](char c) { return c == 0; }))
            return;
        unsigned sum = 0;
        // The sum counts the checksum's own eight bytes as spaces. It stays below 512 * 255 =
        // 130560, so six octal digits hold it.
        for (int i = 0; i < 512; ++i)
            sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(header[i]);
        std::snprintf(header + 148, 8, "%06o", sum & 0777777);
        header[155] = ' ';
        qint64 size = 0;
        int i = 124;
        while (i < 136 && header[i] == ' ')
            ++i;
        // Stops as soon as the value exceeds the input, so a long run of digits cannot overflow.
        // "00000001750" gives 1000, and the next header is then 512 + 1024 bytes on.
        for (; i < 136 && header[i] >= '0' && header[i] <= '7' && size <= input.size(); ++i)
            size = size * 8 + (header[i] - '0');
        if (size > input.size())
            return;
        at += 512 + (size + 511) / 512 * 512;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static QTemporaryDir scratch;
    if (!scratch.isValid())
        broken(QStringLiteral("no scratch folder"));
    const QString image = scratch.filePath(QStringLiteral("image.tar"));
    const QString mount = scratch.filePath(QStringLiteral("mount"));
    QFile file(image);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(reinterpret_cast<const char*>(data), qint64(size)) != qint64(size))
        broken(QStringLiteral("cannot write the archive"));
    file.close();
    // mkdir fails on a folder that exists, so each run relies on the previous one having detached
    // its mount.
    if (!QDir().mkdir(mount))
        broken(QStringLiteral("cannot make the mount folder"));

    DiskImage::attach(image, mount);

    // System makes the listing include dangling links. An entry extracted as "../x" would show up
    // here as a third name.
    const QStringList beside =
        QDir(scratch.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    if (beside != QStringList{QStringLiteral("image.tar"), QStringLiteral("mount")})
        broken(QStringLiteral("written beside the mount folder: ") + beside.join(QLatin1Char(' ')));
    // The closing slash keeps a sibling such as "mount2" from passing as inside "mount".
    const QString root = QFileInfo(mount).canonicalFilePath() + QLatin1Char('/');
    QDirIterator it(mount, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo entry(it.next());
        if (!entry.isSymLink())
            continue;
        const QString target = entry.canonicalFilePath();
        // A dangling link has an empty canonical path and passes; a link to the mount folder
        // itself is allowed by the last comparison.
        if (!target.isEmpty() && !target.startsWith(root) && target + QLatin1Char('/') != root)
            broken(QStringLiteral("a link leaves the folder: ") + entry.filePath() + QStringLiteral(" -> ") +
                   target);
    }
    DiskImage::detach(mount);
    if (QFileInfo::exists(mount))
        broken(QStringLiteral("the folder outlived detaching"));
    return 0;
}
