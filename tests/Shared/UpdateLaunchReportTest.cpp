/*
 * Checks the launch-time half of replacing an installed app bundle: clearing what earlier installs
 * left in the temp folder, telling the waiting script that the new version has started, picking up
 * a failure text or a note, and putting back a bundle that was set aside. The tests build real
 * files, folders and links, call the function under test, then look at the disk again. Environment
 * variables carry the report path and the note; they belong to the whole process, so a test that
 * sets one has to see it gone before it ends.
 */
#include "Shared/UpdateLaunchReport.h"

#include "Shared/UpdateReplaceScript.h"
#include "support/Desktop.h"

#include "support/TestEnvironment.h"
#include "support/UpdateBundles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

namespace {

using namespace UpdateBundles;

TEST(UpdateLaunchReport, LeftoversOfEarlierInstallsAreSweptAndNothingElse) {
    const QString temp = TestEnvironment::makeFolder(QStringLiteral("sweep"));
    const QString id = QStringLiteral("0F0E0D0C-0B0A-4909-8807-060504030201");
    const QStringList ours{QStringLiteral("Larkspan-") + id + QStringLiteral(".dmg"),
                           QStringLiteral("LarkspanMount-") + id, QStringLiteral("LarkspanUpdate-") + id,
                           QStringLiteral("larkspan-update-") + id + QStringLiteral(".sh")};
    // Two of the four names become plain files and two become folders holding a whole bundle, so
    // the sweep has to remove trees as well as files.
    for (const QString& name : ours) {
        if (name.endsWith(QLatin1String(".dmg")) || name.endsWith(QLatin1String(".sh")))
            writeFile(temp + QLatin1Char('/') + name, "x");
        else
            makeBundle(temp + QLatin1Char('/') + name + QStringLiteral("/Larkspan.app"), "B");
    }
    // Look-alikes that are not ours: other names, and a link that leads to a folder to keep.
    const QString keep = TestEnvironment::makeFolder(QStringLiteral("sweep-keep"));
    writeFile(keep + QStringLiteral("/precious"), "p");
    // Swapping 0 for 1 gives another well-formed id, 1F1E1D1C-1B1A-4919-8817-161514131211, so only
    // the fact that this is a link tells it from a real staging folder. Deleting through it would
    // take the file in the kept folder.
    QFile::link(keep, temp + QStringLiteral("/LarkspanUpdate-") +
                          QString(id).replace(QLatin1Char('0'), QLatin1Char('1')));
    // These two start like ours but carry no id after the prefix, so a match on the prefix alone
    // would wrongly remove them.
    writeFile(temp + QStringLiteral("/Larkspan-notes.dmg"), "x");
    writeFile(temp + QStringLiteral("/LarkspanUpdate-x/file"), "x");

    // The staging folder of the install that started this process: its script waits there.
    const QString waiting =
        temp + QStringLiteral("/LarkspanUpdate-") + QString(id).replace(QLatin1Char('0'), QLatin1Char('2'));
    makeBundle(waiting + QStringLiteral("/Larkspan.app"), "B");
    // The variable names a file that does not exist yet. The sweep has to spare the folder around
    // that path, although its name, with the id 2F2E2D2C-2B2A-4929-8827-262524232221, has the same
    // form as the folders it deletes.
    qputenv(UpdateReplaceScript::launchReportVariable,
            QFile::encodeName(waiting + QStringLiteral("/launched")));
    UpdateLaunchReport::sweepLeftovers(temp);
    qunsetenv(UpdateReplaceScript::launchReportVariable);
    EXPECT_TRUE(QFileInfo::exists(waiting + QStringLiteral("/Larkspan.app/bin/larkspan")));
    for (const QString& name : ours)
        EXPECT_FALSE(QFileInfo::exists(temp + QLatin1Char('/') + name)) << name.toStdString();
    EXPECT_EQ(readFile(keep + QStringLiteral("/precious")), QByteArray("p"));
    EXPECT_TRUE(QFileInfo::exists(temp + QStringLiteral("/Larkspan-notes.dmg")));
    EXPECT_TRUE(QFileInfo::exists(temp + QStringLiteral("/LarkspanUpdate-x/file")));
}

// A missing marker gives an empty optional. Reading the marker also deletes it, so the same
// failure is not shown at a later launch, and the line break at its end is dropped from the text.
TEST(UpdateLaunchReport, FailureLeftForTheNextLaunchIsReadOnce) {
    const QString folder = TestEnvironment::makeFolder(QStringLiteral("marker"));
    const QString marker = folder + QStringLiteral("/failed");
    EXPECT_FALSE(UpdateLaunchReport::takeFailure(marker));
    writeFile(marker, "复制新版本失败，磁盘可能没有空间。旧版本保持不变。\n");
    EXPECT_EQ(UpdateLaunchReport::takeFailure(marker),
              QStringLiteral("复制新版本失败，磁盘可能没有空间。旧版本保持不变。"));
    EXPECT_FALSE(UpdateLaunchReport::takeFailure(marker));
    EXPECT_FALSE(QFileInfo::exists(marker));
}

TEST(UpdateLaunchReport, LaunchReportAndNoteTravelOnlyTheirOwnWay) {
    // The report goes only into the file the script waits for, in a staging folder of ours.
    const QString temp = TestEnvironment::makeFolder(QStringLiteral("report"));
    const QString staging = temp + QStringLiteral("/LarkspanUpdate-0F0E0D0C-0B0A-4909-8807-060504030201");
    QDir().mkpath(staging);
    const QString elsewhere = TestEnvironment::makeFolder(QStringLiteral("report-elsewhere"));
    // This file exists and is empty beforehand, so the row that names it shows that a report is
    // not added to a file deeper inside the staging folder.
    writeFile(staging + QStringLiteral("/kept/launched"), "");
    struct Row {
        const char* name;
        QString path;
        bool written;
    };
    const Row table[] = {
        {"the awaited file", staging + QStringLiteral("/launched"), true},
        {"another name", staging + QStringLiteral("/notes"), false},
        {"another folder", elsewhere + QStringLiteral("/launched"), false},
        {"a folder inside", staging + QStringLiteral("/kept/launched"), false},
        // The name checks out once ".." is taken away, but "up" leads elsewhere.
        {"up out of a link", staging + QStringLiteral("/up/../launched"), false},
        {"a link named as ours",
         temp + QStringLiteral("/LarkspanUpdate-1F0E0D0C-0B0A-4909-8807-060504030201/launched"), false},
        {"not absolute", QStringLiteral("LarkspanUpdate-0F0E0D0C-0B0A-4909-8807-060504030201/launched"),
         false},
    };
    // The link target has to be one level below the other folder: the system resolves "up/.." to
    // the parent of "inner", which is that folder, while cleaning the path as text gives the
    // staging folder itself.
    QDir().mkpath(elsewhere + QStringLiteral("/inner"));
    QFile::link(elsewhere + QStringLiteral("/inner"), staging + QStringLiteral("/up"));
    // The folder name passes as one of ours, but a report written through this link would land in
    // the other folder.
    QFile::link(elsewhere, temp + QStringLiteral("/LarkspanUpdate-1F0E0D0C-0B0A-4909-8807-060504030201"));
    for (const Row& row : table) {
        SCOPED_TRACE(row.name);
        qputenv(UpdateReplaceScript::launchReportVariable, QFile::encodeName(row.path));
        UpdateLaunchReport::reportLaunched();
        // The variable has to be gone after a refused path too, otherwise processes started later
        // would inherit it.
        EXPECT_FALSE(qEnvironmentVariableIsSet(UpdateReplaceScript::launchReportVariable));
        // A null QByteArray equals an empty one, so the same expectation covers a file that was
        // never created and the one that was empty from the start.
        EXPECT_EQ(readFile(row.path), row.written ? QByteArray("launched\n") : QByteArray());
    }
    // Only plain files are listed, so the subfolder "inner" does not count. The file "precious" is
    // created after this check because it would make the list non-empty.
    EXPECT_EQ(QDir(elsewhere).entryList(QDir::Files), QStringList());
    // An existing file, or a link in its place, is never written through.
    QFile::remove(staging + QStringLiteral("/launched"));
    writeFile(elsewhere + QStringLiteral("/precious"), "p");
    QFile::link(elsewhere + QStringLiteral("/precious"), staging + QStringLiteral("/launched"));
    qputenv(UpdateReplaceScript::launchReportVariable,
            QFile::encodeName(staging + QStringLiteral("/launched")));
    UpdateLaunchReport::reportLaunched();
    EXPECT_EQ(readFile(elsewhere + QStringLiteral("/precious")), QByteArray("p"));

    // The note arrives in the variable itself, not in a file. Taking it strips the final line
    // break and unsets the variable, which is why the second call finds nothing.
    qputenv(UpdateReplaceScript::launchNoteVariable, "新版本无法启动，已恢复旧版本。\n");
    EXPECT_EQ(UpdateLaunchReport::takeLaunchNote(), QStringLiteral("新版本无法启动，已恢复旧版本。"));
    EXPECT_FALSE(qEnvironmentVariableIsSet(UpdateReplaceScript::launchNoteVariable));
    EXPECT_FALSE(UpdateLaunchReport::takeLaunchNote());
}

// Each row lays out an applications folder, runs the recovery once and states what the target and
// the folder around it must then hold. A set-aside bundle replaces the target only if it is
// complete and a real folder, and the target is missing or broken and not the running one.
TEST(UpdateLaunchReport, BundleSetAsideByAnInstallCutShortIsRecovered) {
    const QString id1 = QStringLiteral("11111111-1111-4111-8111-111111111111");
    const QString id2 = QStringLiteral("22222222-2222-4222-8222-222222222222");
    struct Row {
        const char* name;
        std::function<void(const QString& apps)> make;
        bool runningFromTarget;
        QByteArray installed; // what the target holds afterwards; empty: nothing
        QStringList kept;     // other entries of the folder afterwards, besides the target
    };
    const Row table[] = {
        {"target missing",
         [&](const QString& a) { makeBundle(a + QStringLiteral("/.Larkspan.app.old-") + id1, "A"); },
         false,
         "A",
         {}},
        {"target missing, the latest of two",
         [&](const QString& a) {
             makeBundle(a + QStringLiteral("/.Larkspan.app.old-") + id1, "A");
             // The pause keeps the two bundles from sharing a timestamp, so "latest" has one
             // answer: A2 moves into the target and A stays under its set-aside name.
             QThread::msleep(50);
             makeBundle(a + QStringLiteral("/.Larkspan.app.old-") + id2, "A2");
         },
         false,
         "A2",
         {QStringLiteral(".Larkspan.app.old-") + id1}},
        {"target broken",
         [&](const QString& a) {
             makeBundle(a + QStringLiteral("/.Larkspan.app.old-") + id1, "A");
             // An Info.ini without a version, and no program beside it, makes the target broken.
             // It is moved aside under a "broken" name rather than deleted, and A takes its place.
             writeFile(a + QStringLiteral("/Larkspan.app/share/larkspan/Info.ini"), "x");
         },
         false,
         "A",
         {QStringLiteral(".Larkspan.app.broken-*")}},
        {"target whole",
         [&](const QString& a) {
             makeBundle(a + QStringLiteral("/.Larkspan.app.old-") + id1, "A");
             makeBundle(a + QStringLiteral("/Larkspan.app"), "B");
         },
         false,
         "B",
         {QStringLiteral(".Larkspan.app.old-") + id1}},
        {"target broken but running",
         [&](const QString& a) {
             makeBundle(a + QStringLiteral("/.Larkspan.app.old-") + id1, "A");
             // Same damage as above, but the process runs from this target, so nothing may be
             // moved.
             writeFile(a + QStringLiteral("/Larkspan.app/share/larkspan/Info.ini"), "x");
         },
         true,
         "",
         {QStringLiteral(".Larkspan.app.old-") + id1}},
        {"set-aside bundle incomplete",
         [&](const QString& a) {
             // Only the program file is there and Info.ini is missing, so this bundle must not be
             // installed even though no target exists.
             writeFile(a + QStringLiteral("/.Larkspan.app.old-") + id1 + QStringLiteral("/bin/larkspan"),
                       "x");
         },
         false,
         "",
         {QStringLiteral(".Larkspan.app.old-") + id1}},
        {"set-aside name is a link",
         [&](const QString& a) {
             makeBundle(a + QStringLiteral("/elsewhere"), "X");
             // The link leads to a complete bundle, so only the check for a link can refuse it.
             // Both the link and its destination have to stay.
             QFile::link(a + QStringLiteral("/elsewhere"), a + QStringLiteral("/.Larkspan.app.old-") + id1);
         },
         false,
         "",
         {QStringLiteral(".Larkspan.app.old-") + id1, QStringLiteral("elsewhere")}},
        {"a name not of ours",
         [&](const QString& a) { makeBundle(a + QStringLiteral("/Larkspan.app.old"), "X"); },
         false,
         "",
         {QStringLiteral("Larkspan.app.old")}},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.name);
        // A folder for each row keeps the bundles of one row out of the listing of the next.
        const QString apps =
            TestEnvironment::makeFolder(QStringLiteral("recover-") + QString::fromUtf8(row.name));
        row.make(apps);
        const QString target = apps + QStringLiteral("/Larkspan.app");
        const QString running = row.runningFromTarget ? target : QStringLiteral("/opt/other/Larkspan.app");
        const auto done = UpdateLaunchReport::recoverSetAside(target, running);
        const QByteArray info = readFile(target + QStringLiteral("/share/larkspan/Info.ini"));
        if (row.installed.isEmpty()) {
            // The streamed text is evaluated only when the expectation fails, that is when the
            // optional holds a value, so the dereference never meets an empty one.
            EXPECT_FALSE(done.has_value()) << done->toStdString();
            // Testing for the version key instead of an empty file lets this serve both a missing
            // target and the broken running one, which still holds "x".
            EXPECT_FALSE(info.contains("ShortVersionString="));
        } else {
            EXPECT_EQ(info, "[Bundle]\nShortVersionString=" + row.installed + "\n");
        }
        QStringList others = leftovers(apps, QStringLiteral("*"));
        others.removeAll(QStringLiteral("Larkspan.app"));
        // The sizes have to agree before the loop indexes the expected names by position. ASSERT
        // leaves the whole test on a mismatch, so later rows do not run.
        ASSERT_EQ(others.size(), row.kept.size()) << others.join(u' ').toStdString();
        // Names are compared in listing order, so the expected entries must be written in that
        // order. The wildcard pattern has to match the whole name; it is there for the "broken"
        // suffix, which the test does not know beforehand.
        for (int i = 0; i < others.size(); ++i)
            EXPECT_TRUE(QRegularExpression::fromWildcard(row.kept[i]).match(others[i]).hasMatch())
                << others[i].toStdString();
    }
}

} // namespace
