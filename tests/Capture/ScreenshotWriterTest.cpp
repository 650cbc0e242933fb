/*
 * Exercises ScreenshotWriter against real folders: how a file stem is built from a time, which
 * name a save ends up with, and what it reports when it cannot save. Each save test prepares a
 * folder, calls savePNG, then checks both the returned path or error and what is on disk. The
 * probe passed to savePNG decides which stage is tested: the real exists check lets taken names be
 * seen beforehand, while noLook calls every name free, so a collision can only be noticed when the
 * file is put in place. The tests share one fixed time and its expected stem, so paths can be
 * spelled out exactly.
 */
#include "Capture/ScreenshotWriter.h"

#include "support/TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QTimeZone>

#include <csignal>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// The hour is past noon and the minute and second have one digit, so a 12-hour clock or missing
// zero padding would change the stem.
const QDateTime evening(QDate(2026, 12, 17), QTime(21, 5, 3));
const QString eveningStem = QStringLiteral("截屏 2026-12-17 21.05.03");

// A file that cannot be opened reads as empty, just like an empty file, so callers compare against
// non-empty text.
QByteArray read(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// ASSERT_TRUE needs a void function and returns only from this helper; the calling test carries on
// after a failure here.
void write(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Everything in the folder, hidden files included.
QStringList entries(const QString& folder) {
    // On Unix, QDir::System also lists dangling links, which would otherwise be left out.
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                  QDir::Name);
}

const ScreenshotWriter::Probe noLook = [](const QString&) { return false; };

} // namespace

TEST(ScreenshotWriterTest, StemUsesGregorianDigitsAndTheTwentyFourHourClockInAnyLocale) {
    // The default locale is shared by the whole process, so it is put back after the loop.
    // EXPECT_EQ does not return on a mismatch, so the restore is still reached.
    const QLocale before;
    for (const char* name : {"ar_EG", "th_TH", "en_US", "zh_CN"}) {
        QLocale::setDefault(QLocale(QString::fromLatin1(name)));
        EXPECT_EQ(ScreenshotWriter::stem(evening), eveningStem) << name;
    }
    QLocale::setDefault(before);
    // Midnight must give 00, where a 12-hour clock would give 12, and the month and day need
    // padding too.
    EXPECT_EQ(ScreenshotWriter::stem(QDateTime(QDate(2027, 1, 2), QTime(0, 0, 9))),
              QStringLiteral("截屏 2027-01-02 00.00.09"));
}

// The first name that nothing holds, in the order stem.png, stem-2.png, stem-3.png, …; what
// held a name is left exactly as it was.
TEST(ScreenshotWriterTest, TakesTheFirstFreeNameAndLeavesTakenOnesAlone) {
    struct Row {
        QStringList present;
        QString expected;
    };
    // The fourth row has a gap: only -2 is present, so the plain name is still free and must be
    // chosen over -3.
    const QList<Row> rows = {
        {{}, QStringLiteral(".png")},
        {{QStringLiteral(".png")}, QStringLiteral("-2.png")},
        {{QStringLiteral(".png"), QStringLiteral("-2.png")}, QStringLiteral("-3.png")},
        {{QStringLiteral("-2.png")}, QStringLiteral(".png")},
        {{QStringLiteral(".png"), QStringLiteral("-2.png"), QStringLiteral("-3.png"), QStringLiteral("-4.png")},
         QStringLiteral("-5.png")},
    };
    int n = 0;
    for (const Row& row : rows) {
        const QString folder = TestEnvironment::makeFolder(QStringLiteral("names-%1").arg(n++));
        // Each file holds its own suffix as content, so a later overwrite shows up as a mismatch.
        for (const QString& suffix : row.present)
            write(folder + QLatin1Char('/') + eveningStem + suffix, suffix.toUtf8());
        const auto saved = ScreenshotWriter::savePNG("picture", folder, evening, &ScreenshotWriter::exists);
        ASSERT_TRUE(saved) << saved.error().description().toStdString();
        EXPECT_EQ(*saved, folder + QLatin1Char('/') + eveningStem + row.expected);
        EXPECT_EQ(read(*saved), "picture");
        for (const QString& suffix : row.present)
            EXPECT_EQ(read(folder + QLatin1Char('/') + eveningStem + suffix), suffix.toUtf8());
        // The listing includes hidden files, so a leftover would raise the count; the last row,
        // with four files present, must end with exactly five.
        EXPECT_EQ(entries(folder).size(), row.present.size() + 1) << "no temporary file is left";
    }
}

// Another process creates the name after the look said it was free: the writer must not
// replace that file, and goes on to the next counter.
TEST(ScreenshotWriterTest, NameTakenBetweenTheCheckAndTheWriteIsNotReplaced) {
    const QString folder = TestEnvironment::makeFolder(QStringLiteral("race"));
    // Creating the files up front while noLook denies them gives the same situation as a race,
    // without depending on timing.
    write(folder + QLatin1Char('/') + eveningStem + QStringLiteral(".png"), "theirs");
    write(folder + QLatin1Char('/') + eveningStem + QStringLiteral("-2.png"), "theirs too");

    const auto saved = ScreenshotWriter::savePNG("ours", folder, evening, noLook);
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, folder + QLatin1Char('/') + eveningStem + QStringLiteral("-3.png"));
    EXPECT_EQ(read(*saved), "ours");
    EXPECT_EQ(read(folder + QLatin1Char('/') + eveningStem + QStringLiteral(".png")), "theirs");
    EXPECT_EQ(read(folder + QLatin1Char('/') + eveningStem + QStringLiteral("-2.png")), "theirs too");
}

TEST(ScreenshotWriterTest, DanglingLinkHoldsItsNameAndIsNotFollowed) {
    const QString folder = TestEnvironment::makeFolder(QStringLiteral("link"));
    // The target's folder exists but x.png does not, so a writer that followed the link could
    // create the file there and be caught below.
    const QString outside = TestEnvironment::makeFolder(QStringLiteral("link-target")) + QStringLiteral("/x.png");
    const QString link = folder + QLatin1Char('/') + eveningStem + QStringLiteral(".png");
    ASSERT_TRUE(QFile::link(outside, link));

    const auto saved = ScreenshotWriter::savePNG("picture", folder, evening, noLook);
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, folder + QLatin1Char('/') + eveningStem + QStringLiteral("-2.png"));
    EXPECT_FALSE(QFile::exists(outside));
    EXPECT_EQ(QFile::symLinkTarget(link), outside);
}

TEST(ScreenshotWriterTest, CreatesMissingFoldersAndRefusesAFileInTheirPlace) {
    const QString root = TestEnvironment::makeFolder(QStringLiteral("folders"));
    // Both a and b are missing, so one call has to create two levels.
    const auto nested = ScreenshotWriter::savePNG("picture", root + QStringLiteral("/a/b"), evening, noLook);
    ASSERT_TRUE(nested);
    EXPECT_EQ(read(root + QStringLiteral("/a/b/") + eveningStem + QStringLiteral(".png")), "picture");

    write(root + QStringLiteral("/file"), "not a folder");
    const auto refused = ScreenshotWriter::savePNG("picture", root + QStringLiteral("/file"), evening, noLook);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().action, QStringLiteral("无法创建文件夹"));
    EXPECT_EQ(refused.error().path, root + QStringLiteral("/file"));
    // Only the presence of a reason is checked, so its wording is left open.
    EXPECT_FALSE(refused.error().reason.isEmpty());
    EXPECT_EQ(read(root + QStringLiteral("/file")), "not a folder");
}

// A folder in which nothing can be created is named as a folder, not as a file.
TEST(ScreenshotWriterTest, AFolderThatCannotBeWrittenIsReportedAsTheFolder) {
    QString folder = TestEnvironment::makeFolder(QStringLiteral("read-only"));
    // Without the write bit the folder can still be listed and entered, so it passes as an
    // existing folder and the failure comes from creating a file in it.
    ASSERT_TRUE(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
    // Permission bits do not stop root; procfs refuses new files to everyone.
    if (::geteuid() == 0)
        folder = QStringLiteral("/proc/self");
    const auto saved = ScreenshotWriter::savePNG("picture", folder, evening, noLook);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().action, QStringLiteral("无法写入文件夹"));
    EXPECT_EQ(saved.error().path, folder);
    EXPECT_FALSE(saved.error().reason.isEmpty());
}

// A write that fails half-way (here: the file-size limit, as a full disk would) leaves
// neither the final name nor the temporary file behind.
TEST(ScreenshotWriterTest, FailedWriteLeavesNoFileUnderAnyName) {
    const QString folder = TestEnvironment::makeFolder(QStringLiteral("full"));
    // By default SIGXFSZ ends the process; when it is ignored, the write past the limit fails with
    // an error instead.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    // Copying keeps the hard limit, so the soft limit can be raised again afterwards without
    // privileges.
    rlimit small = before;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // 65536 bytes against a limit of 4096 means the start of the data fits and the failure comes
    // partway.
    const auto saved = ScreenshotWriter::savePNG(QByteArray(64 * 1024, 'x'), folder, evening, noLook);
    // The limit covers every file the process writes, so it is lifted before the results are
    // checked.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
    std::signal(SIGXFSZ, previous);

    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().action, QStringLiteral("无法写入文件"));
    // The folder itself accepts new files here, so the error names the file, unlike the read-only
    // case.
    EXPECT_EQ(saved.error().path, folder + QLatin1Char('/') + eveningStem + QStringLiteral(".png"));
    EXPECT_TRUE(entries(folder).isEmpty()) << entries(folder).join(u' ').toStdString();
}
