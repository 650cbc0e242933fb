/*
 * Checks that DiskImage unpacks well-formed tar archives into a mount folder and refuses those
 * that would reach outside it, are damaged or grow too large. Archives are made by python3
 * scripts, written to a work folder and passed to attach with a mount folder created beforehand;
 * an empty result means success, otherwise it holds the error text. A table covers paths and
 * links, and separate tests cover compression, long names, damage and the size ceiling. detach
 * then removes the mount folder, after a refusal as well.
 */
#include "Platform/DiskImage.h"

#include "support/Desktop.h"
#include "support/TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace {

// Builds an archive with python3's tarfile from a small description, so every hostile shape
// (that GNU tar itself refuses to write) can be made.
QString makeArchive(const QString& folder, const QString& name, const QString& entries, const QString& mode = "w") {
    const QString path = folder + QLatin1Char('/') + name;
    // Each input line is kind|name|arg, where the kind is f for a file, d a folder, l a symbolic
    // link, h a hard link and c a character device. The arg is a file's content or a link's
    // target; padding with empty strings lets it be left out, as in "d|a". Names go into the
    // archive as given, ".." and leading slashes included.
    const QString script = QStringLiteral(R"(
import io, sys, tarfile
path, mode = sys.argv[1], sys.argv[2]
with tarfile.open(path, mode, format=tarfile.GNU_FORMAT if 'gnu' in sys.argv[3:] else tarfile.PAX_FORMAT) as t:
    for line in sys.stdin.read().splitlines():
        kind, name, arg = (line.split('|') + ['', ''])[:3]
        info = tarfile.TarInfo(name)
        if kind == 'f':
            data = arg.encode()
            info.size = len(data); info.mode = 0o755
            t.addfile(info, io.BytesIO(data))
        elif kind == 'd':
            info.type = tarfile.DIRTYPE; info.mode = 0o755
            t.addfile(info)
        elif kind == 'l':
            info.type = tarfile.SYMTYPE; info.linkname = arg
            t.addfile(info)
        elif kind == 'h':
            info.type = tarfile.LNKTYPE; info.linkname = arg
            t.addfile(info)
        elif kind == 'c':
            info.type = tarfile.CHRTYPE; info.devmajor = 1; info.devminor = 3
            t.addfile(info)
)");
    const auto result = Desktop::run(QStringLiteral("python3"), {QStringLiteral("-c"), script, path, mode}, 20000, entries.toUtf8());
    // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
    // function that returns a QString.
    EXPECT_EQ(result.exitCode, 0) << result.err.constData();
    return path;
}

QString freshFolder(const QString& name) {
    const QString path = TestEnvironment::makeFolder(name);
    return path;
}

// name also becomes part of the work folder's path and the test's own name, so it has to be unique
// and made of characters that GoogleTest accepts there. entries uses the line format that
// makeArchive reads.
struct Case {
    const char* name;
    const char* entries;
    bool accepted;
};

class DiskImageAttach : public ::testing::TestWithParam<Case> {};

TEST_P(DiskImageAttach, ExtractsOnlyWhatStaysInside) {
    const auto& c = GetParam();
    const QString work = freshFolder(QStringLiteral("work-") + QLatin1String(c.name));
    // Sits beside the mount folder, exactly where the linkOutsideRelative row points: from
    // mount/a, "../../outside" climbs to the work folder and then into this one.
    const QString outside = work + QStringLiteral("/outside");
    QDir().mkpath(outside);
    const QString image = makeArchive(work, QStringLiteral("image.tar"), QString::fromUtf8(c.entries));
    const QString mount = work + QStringLiteral("/mount");
    QDir().mkpath(mount);

    const auto error = DiskImage::attach(image, mount);
    EXPECT_EQ(!error.has_value(), c.accepted) << (error ? error->toStdString() : std::string("accepted"));
    // Nothing ever lands beside the mount folder.
    EXPECT_TRUE(QDir(outside).isEmpty());
    // Both ".." rows aim here: from the mount folder, "../evil" and "Larkspan.app/../../evil" each
    // come out as evil in the work folder.
    EXPECT_FALSE(QFileInfo::exists(work + QStringLiteral("/evil")));
    // Called after refused archives too, so the mount folder has to go whether or not anything was
    // unpacked, while its neighbour stays.
    DiskImage::detach(mount);
    EXPECT_FALSE(QFileInfo::exists(mount));
    EXPECT_TRUE(QFileInfo::exists(outside));
}

// Links are judged by where they really lead, not by their text. With up pointing to "..",
// Larkspan.app/up is the mount folder itself, so "up/.." is one level above it and is refused,
// whichever of the two links comes first in the archive. With up pointing to lib, the same "up/.."
// is just Larkspan.app and is accepted. Writing through a link is refused even where the target is
// inside, as with a pointing to "." and then a/x. Hard links and devices are refused as kinds.
INSTANTIATE_TEST_SUITE_P(
    Table, DiskImageAttach,
    ::testing::Values(
        Case{"bundle",
             "d|Larkspan.app\nd|Larkspan.app/bin\nf|Larkspan.app/bin/larkspan|#!/bin/sh\nl|Larkspan.app/bin/"
             "ls|larkspan\nl|Larkspan.app/up|bin/../bin",
             true},
        Case{"absolutePath", "f|/tmp/evil|x", false}, Case{"dotDot", "f|Larkspan.app/../../evil|x", false},
        Case{"dotDotOnly", "f|../evil|x", false},
        Case{"linkOutsideAbsolute", "l|Larkspan.app/etc|/etc", false},
        Case{"linkOutsideRelative", "d|a\nl|a/up|../../outside", false},
        Case{"writeThroughLink", "l|a|.\nf|a/x|y", false},
        Case{"writeThroughLinkToParent", "d|b\nl|b/c|..\nf|b/c/c/evil|x", false},
        Case{"linkThroughLinkLeaves", "d|Larkspan.app\nl|Larkspan.app/up|..\nl|Larkspan.app/escape|up/..",
             false},
        Case{"linkThroughLaterLinkLeaves",
             "d|Larkspan.app\nl|Larkspan.app/escape|up/..\nl|Larkspan.app/up|..", false},
        Case{"linkChainStaysInside",
             "d|Larkspan.app\nd|Larkspan.app/lib\nl|Larkspan.app/up|lib\nl|Larkspan.app/back|up/..", true},
        Case{"hardLink", "f|a|x\nh|b|a", false}, Case{"device", "c|null", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DiskImage, ReadsGzipLongNamesAndRefusesDamage) {
    const QString work = freshFolder(QStringLiteral("gzip"));
    // The last part has 120 characters, more than the 100 bytes of a tar header's name field, so
    // the full name has to be carried in an extra record that the reader must understand.
    const QString longName = QStringLiteral("Larkspan.app/") + QString(150, QLatin1Char('n')) + QStringLiteral("/") + QString(120, QLatin1Char('m'));
    const QString entries = QStringLiteral("f|%1|payload\nf|Larkspan.app/文件.txt|中文").arg(longName);
    for (const QString& format : {QStringLiteral("pax"), QStringLiteral("gnu")}) {
        const QString image = makeArchive(work, format + QStringLiteral(".tar.gz"), entries, QStringLiteral("w:gz"));
        const QString mount = work + QStringLiteral("/mount-") + format;
        QDir().mkpath(mount);
        ASSERT_FALSE(DiskImage::attach(image, mount).has_value()) << format.toStdString();
        QFile file(mount + QLatin1Char('/') + longName);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), QByteArray("payload"));
        QFile cjk(mount + QStringLiteral("/Larkspan.app/文件.txt"));
        ASSERT_TRUE(cjk.open(QIODevice::ReadOnly));
        EXPECT_EQ(QString::fromUtf8(cjk.readAll()), QStringLiteral("中文"));
    }

    // A truncated archive, a damaged header and a file that is not an archive at all.
    const QString good = makeArchive(work, QStringLiteral("good.tar"), QStringLiteral("f|a|%1").arg(QString(4000, QLatin1Char('x'))));
    QFile source(good);
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    const QByteArray bytes = source.readAll();
    QByteArray damaged = bytes;
    // Byte 10 lies in the name field of the first header, so changing it makes the header's stored
    // checksum wrong.
    damaged[10] = 'Z';
    const std::pair<const char*, QByteArray> bad[] = {
        {"truncated", bytes.left(2000)}, {"damaged", damaged}, {"html", "<html>not found</html>"}, {"empty", {}}};
    for (const auto& [name, data] : bad) {
        const QString path = work + QStringLiteral("/bad-") + QLatin1String(name);
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(data);
        // out is still in scope when attach reads the path, so it has to be closed here for the
        // data to reach the disk.
        out.close();
        const QString mount = work + QStringLiteral("/mount-bad-") + QLatin1String(name);
        QDir().mkpath(mount);
        EXPECT_TRUE(DiskImage::attach(path, mount).has_value()) << name;
    }
}

} // namespace

namespace {

TEST(DiskImage, ArchiveThatUnpacksBeyondTheCeilingIsRefused) {
    const QString work = freshFolder(QStringLiteral("bomb"));
    const QString image = work + QStringLiteral("/bomb.tar.gz");
    // A few hundred kilobytes that unpack to just over the ceiling, all zeros.
    const QString script = QStringLiteral(R"(
import io, sys, tarfile
class Zeros(io.RawIOBase):
    def __init__(self, n): self.n = n
    def readinto(self, b):
        k = min(len(b), self.n); b[:k] = bytes(k); self.n -= k; return k
    def readable(self): return True
size = int(sys.argv[2])
with tarfile.open(sys.argv[1], 'w:gz', compresslevel=1) as t:
    info = tarfile.TarInfo('Larkspan.app/bin/larkspan'); info.size = size; info.mode = 0o755
    t.addfile(info, io.BufferedReader(Zeros(size)))
)");
    // One byte over the ceiling is the smallest size that must fail, which pins the limit itself.
    const auto made = Desktop::run(
        QStringLiteral("python3"),
        {QStringLiteral("-c"), script, image, QString::number(DiskImage::maxExtractedBytes + 1)}, 120000);
    ASSERT_EQ(made.exitCode, 0) << made.err.constData();
    // The archive is under a hundredth of the ceiling, so its own size cannot be the reason for
    // the refusal; the unpacked bytes have to be counted.
    EXPECT_LT(QFileInfo(image).size(), DiskImage::maxExtractedBytes / 100);
    const QString mount = work + QStringLiteral("/mount");
    QDir().mkpath(mount);
    const auto error = DiskImage::attach(image, mount);
    ASSERT_TRUE(error.has_value());
    // The exact text matters, since any other error would mean that the archive failed for a
    // different reason.
    EXPECT_EQ(*error, QStringLiteral("归档过大"));
    // The file that went over the ceiling must not be left behind in part.
    EXPECT_FALSE(QFileInfo::exists(mount + QStringLiteral("/Larkspan.app/bin/larkspan")));
    DiskImage::detach(mount);
}

} // namespace
