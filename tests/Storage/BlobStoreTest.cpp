/*
 * Runs BlobStore against real folders from TestEnvironment and compares what it reports with what
 * is on disk. Tests open a store through openBlobs and mostly save under kHash, so expected names
 * can be put together by hand: the hash plus .clip for a payload or .thumb.png for a thumbnail.
 * writeRaw plants files behind the store's back, and listedSize adds up a folder independently as
 * the measure for totalBytes. Removal, path mapping and the sweep of temporary files are checked
 * with names that come close to the accepted ones but must be treated differently.
 */
#include "Storage/BlobStore.h"

#include "support/TestEnvironment.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QThread>

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace {

// 64 hex digits, the length of a SHA-256 digest. The sweep test depends on this shape, because a
// temporary file counts as the store's own when its name carries such a hash.
const QString kHash = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");

// Uses EXPECT because the fatal ASSERT macros work only in functions that return void.
BlobStore openBlobs(const QString& name) {
    auto blobs = BlobStore::open(TestEnvironment::makeFolder(name));
    EXPECT_TRUE(blobs.hasValue());
    return *blobs;
}

// Counts hidden files too, so a leftover temporary file would show up as a difference from
// totalBytes. Subfolders are not entered.
qint64 listedSize(const QString& folder) {
    qint64 total = 0;
    for (const QFileInfo& info : QDir(folder).entryInfoList(QDir::Files | QDir::Hidden))
        total += info.size();
    return total;
}

// A failed open ends this helper but not the calling test. The bytes are flushed when file is
// destroyed on return, so the caller can rely on finding them on disk.
void writeRaw(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

} // namespace

TEST(BlobStore, CreatesAPrivateBlobsFolderAndAcceptsAnExistingOne) {
    // Nothing here creates a or b, so open has to make the missing parents as well as the blobs
    // folder.
    const QString root = TestEnvironment::makeFolder(QStringLiteral("blobs-open")) + QStringLiteral("/a/b");
    auto blobs = BlobStore::open(root);
    ASSERT_TRUE(blobs.hasValue());
    EXPECT_EQ(blobs->blobsDirectory(), root + QStringLiteral("/blobs"));
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(blobs->blobsDirectory()).constData(), &info), 0);
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits, so an
    // extra special bit would fail the comparison too.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_TRUE(BlobStore::open(root).hasValue());
}

TEST(BlobStore, SavingTheSameHashTwiceReplacesTheFile) {
    BlobStore blobs = openBlobs(QStringLiteral("blobs-replace"));
    const PasteboardEntries first{{QStringLiteral("public.utf8-plain-text"), QByteArray("one")},
                                  {QStringLiteral("public.html"), QByteArray("<i>one</i>")}};
    // Same types in the other order with other bytes, so anything left over from the first save
    // would show when the file is loaded again.
    const PasteboardEntries second{{QStringLiteral("public.html"), QByteArray("<i>two</i>")},
                                   {QStringLiteral("public.utf8-plain-text"), QByteArray("two")}};
    auto path = blobs.save(first, kHash);
    ASSERT_TRUE(path.hasValue());
    EXPECT_EQ(*path, blobs.blobsDirectory() + QLatin1Char('/') + kHash + QStringLiteral(".clip"));
    EXPECT_EQ(BlobStore::loadPayload(*path), first);
    ASSERT_TRUE(blobs.save(second, kHash).hasValue());
    EXPECT_EQ(BlobStore::loadPayload(*path), second);
    // No temporary files are left beside it.
    EXPECT_EQ(QDir(blobs.blobsDirectory()).entryList(QDir::Files | QDir::Hidden),
              QStringList{kHash + ".clip"});
}

TEST(BlobStore, MissingOrDamagedPayloadsLoadAsEmpty) {
    BlobStore blobs = openBlobs(QStringLiteral("blobs-damaged"));
    EXPECT_TRUE(BlobStore::loadPayload(blobs.blobsDirectory() + QStringLiteral("/missing.clip")).isEmpty());
    EXPECT_TRUE(BlobStore::loadPayload(blobs.blobsDirectory()).isEmpty()); // a folder
    const QString garbage = blobs.blobsDirectory() + QStringLiteral("/garbage.clip");
    // Starts with the marker of a binary property list and is long enough to hold header and
    // trailer, so neither a look at the first bytes nor a length check is enough to refuse it.
    writeRaw(garbage, QByteArray("bplist00 but not really a property list at all, 32+ bytes long"));
    EXPECT_TRUE(BlobStore::loadPayload(garbage).isEmpty());
}

TEST(BlobStore, RemoveIgnoresAbsentEmptyAndMissingPaths) {
    BlobStore blobs = openBlobs(QStringLiteral("blobs-remove"));
    blobs.remove(std::nullopt);
    blobs.remove(QString());
    blobs.remove(blobs.blobsDirectory() + QStringLiteral("/gone.clip"));
    // A clip without entries still saves successfully and yields a file, which gives remove
    // something real to delete before the repeated call below finds it gone.
    auto path = blobs.save({}, kHash);
    ASSERT_TRUE(path.hasValue());
    blobs.remove(*path);
    EXPECT_FALSE(QFile::exists(*path));
    blobs.remove(*path);
}

// A row may name anything; only files inside the blobs folder are ever deleted.
TEST(BlobStore, RemoveLeavesEverythingOutsideTheBlobsFolder) {
    BlobStore blobs = openBlobs(QStringLiteral("blobs-outside"));
    const QString elsewhere = TestEnvironment::makeFolder(QStringLiteral("blobs-elsewhere"));
    // The cases are the right file name in another folder, the database beside the blobs folder, a
    // path that begins with the blobs folder but leaves it through "..", and a file one level too
    // deep. The last two show that comparing the beginning of the path is not enough.
    const QString paths[] = {
        elsewhere + QStringLiteral("/") + kHash + QStringLiteral(".clip"),
        blobs.root() + QStringLiteral("/clip.db"),
        blobs.blobsDirectory() + QStringLiteral("/../clip.db"),
        blobs.blobsDirectory() + QStringLiteral("/sub/") + kHash + QStringLiteral(".clip"),
    };
    // The fourth path needs this folder, or writeRaw could not create its file.
    QDir().mkpath(blobs.blobsDirectory() + QStringLiteral("/sub"));
    for (const QString& path : paths) {
        writeRaw(path, "keep");
        blobs.remove(path);
        EXPECT_TRUE(QFile::exists(path)) << path.toStdString();
    }
}

TEST(BlobStore, LocalPathFindsAFileNamedElsewhereInTheBlobsFolder) {
    BlobStore blobs = openBlobs(QStringLiteral("blobs-local"));
    const QString own = blobs.blobsDirectory() + QStringLiteral("/") + kHash + QStringLiteral(".clip");
    // Pairs of stored path and expected result. Just the last path component counts: it is placed
    // in this store's folder wherever the stored path pointed. A name of ".." or nothing gives an
    // empty string, since joining it would name a folder. None of the files exist, so the mapping
    // cannot depend on finding them.
    const std::pair<QString, QString> cases[] = {
        {own, own},
        {blobs.blobsDirectory() + QStringLiteral("/./") + kHash + QStringLiteral(".clip"), own},
        {QStringLiteral("/home/old/.local/share/Larkspan/blobs/") + kHash + QStringLiteral(".clip"), own},
        {QStringLiteral("relative/") + kHash + QStringLiteral(".thumb.png"),
         blobs.blobsDirectory() + QStringLiteral("/") + kHash + QStringLiteral(".thumb.png")},
        {QStringLiteral("/old/blobs/.."), QString()},
        {QStringLiteral("/old/blobs/"), QString()},
        {QString(), QString()},
    };
    for (const auto& [stored, local] : cases)
        EXPECT_EQ(blobs.localPath(stored), local) << stored.toStdString();
}

// A write killed between writing and renaming left its temporary file for good.
TEST(BlobStore, SweepRemovesOnlyStaleTemporaryFilesOfItsOwnWrites) {
    BlobStore blobs = openBlobs(QStringLiteral("blobs-sweep"));
    const QString dir = blobs.blobsDirectory() + QLatin1Char('/');
    // The flag says whether the sweep must take the file. A match is a dot, a hashed final name,
    // another dot and six characters; "toolong7" has eight, and the notes file has no hash.
    const std::pair<QString, bool> cases[] = {
        {QStringLiteral(".") + kHash + QStringLiteral(".clip.Ab12Cd"), true},
        {QStringLiteral(".") + kHash + QStringLiteral(".thumb.png.x9Y8z7"), true},
        {kHash + QStringLiteral(".clip"), false},
        {QStringLiteral(".") + kHash + QStringLiteral(".clip.toolong7"), false},
        {QStringLiteral(".notes.txt.Ab12Cd"), false},
    };
    for (const auto& [name, swept] : cases) {
        writeRaw(dir + name, "partial");
        QFile file(dir + name);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        // Two minutes old, so the spared files are spared for their names and not for their age.
        ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-120), QFileDevice::FileModificationTime));
    }
    // One being written right now stays.
    const QString fresh = dir + QStringLiteral(".") + kHash + QStringLiteral(".thumb.png.Fresh1");
    writeRaw(fresh, "being written");
    // Two is the number of cases marked true. The fresh file matches the pattern as well and
    // survives by its age alone.
    EXPECT_EQ(blobs.sweepTemporaryFiles(), 2);
    for (const auto& [name, swept] : cases)
        EXPECT_EQ(QFile::exists(dir + name), !swept) << name.toStdString();
    EXPECT_TRUE(QFile::exists(fresh));
}

TEST(BlobStore, TotalBytesCountsPayloadsAndThumbnailsAndFollowsChanges) {
    BlobStore blobs = openBlobs(QStringLiteral("blobs-total"));
    EXPECT_EQ(blobs.totalBytes(), 0);
    ASSERT_TRUE(blobs.save({{QStringLiteral("t"), QByteArray(1000, 'x')}}, kHash).hasValue());
    auto thumb = blobs.saveThumbnail(QByteArray(300, 'p'), kHash);
    ASSERT_TRUE(thumb.hasValue());
    EXPECT_EQ(*thumb, blobs.blobsDirectory() + QLatin1Char('/') + kHash + QStringLiteral(".thumb.png"));
    EXPECT_EQ(blobs.totalBytes(), listedSize(blobs.blobsDirectory()));
    // The raw bytes are 1000 + 300 = 1300, and the payload file adds its own encoding on top.
    EXPECT_GT(blobs.totalBytes(), 1300);

    // Own writes and removals keep the figure without listing; other writers are seen too.
    const QString other = QString(kHash).replace('0', 'f');
    ASSERT_TRUE(blobs.save({{QStringLiteral("t"), QByteArray(5000, 'y')}}, other).hasValue());
    EXPECT_EQ(blobs.totalBytes(), listedSize(blobs.blobsDirectory()));
    blobs.remove(*thumb);
    EXPECT_EQ(blobs.totalBytes(), listedSize(blobs.blobsDirectory()));
    QThread::msleep(20); // a new modification time for the folder
    writeRaw(blobs.blobsDirectory() + QStringLiteral("/foreign"), QByteArray(777, 'f'));
    EXPECT_EQ(blobs.totalBytes(), listedSize(blobs.blobsDirectory()));
    QThread::msleep(20);
    QFile::remove(blobs.blobsDirectory() + QStringLiteral("/foreign"));
    EXPECT_EQ(blobs.totalBytes(), listedSize(blobs.blobsDirectory()));

    // With the folder gone the total must drop to 0 rather than repeat the last known figure.
    QDir(blobs.blobsDirectory()).removeRecursively();
    EXPECT_EQ(blobs.totalBytes(), 0);
}

TEST(BlobStore, SaveIntoAMissingFolderFailsWithTheFileError) {
    BlobStore blobs = openBlobs(QStringLiteral("blobs-gone"));
    ASSERT_TRUE(QDir(blobs.blobsDirectory()).removeRecursively());
    auto path = blobs.save({{QStringLiteral("t"), QByteArray("x")}}, kHash);
    ASSERT_FALSE(path.hasValue());
    // The message names the final path, not a temporary one, followed by the system's text for the
    // failure.
    const QString expected = QStringLiteral("无法写入文件“") + blobs.blobsDirectory() + QLatin1Char('/') +
                             kHash + QStringLiteral(".clip”：No such file or directory");
    EXPECT_EQ(path.error().description(), expected);
}
