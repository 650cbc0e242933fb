/*
 * Checks where an update gets installed and runs the shell script that swaps the installed
 * Larkspan.app for a staged one. One test only reads the generated text; the others write it to
 * disk, run it with /bin/sh on throwaway bundles and inspect what remains. LARKSPAN_TEST_MARKER
 * must be in the shell's environment before the start, because the launched bundles inherit it and
 * report through that file. Afterwards the marker tells which build ran, Info.ini in the target
 * which build is installed, and the failure file with its ".note" twin why an update was undone.
 */
#include "Shared/UpdateReplaceScript.h"

#include "support/Desktop.h"

#include "support/TestEnvironment.h"
#include "support/UpdateBundles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

namespace {

using namespace UpdateBundles;

// A running path is kept as the target when it names an .app below the Applications folder, at any
// depth and under any name; otherwise the answer falls back to Larkspan.app directly inside that
// folder.
TEST(UpdateReplaceScript, InstallTargetIsAlwaysAnAppInTheApplicationsFolder) {
    const QString apps = QStringLiteral("/home/u/Applications");
    // Two rows guard against comparing plain text prefixes. "/home/u/Applications-old" begins with
    // the folder's name but is a sibling of it, and "/home/u/Applications/../Larkspan.app" really
    // lies in /home/u. Both must fall back to the default target, as must a build folder inside
    // Applications that is no .app.
    const std::pair<const char*, const char*> cases[] = {
        {"/home/u/Applications/Larkspan.app", "/home/u/Applications/Larkspan.app"},
        {"/home/u/Applications/Tools/Larkspan.app", "/home/u/Applications/Tools/Larkspan.app"},
        {"/home/u/Applications/Larkspan 2.app", "/home/u/Applications/Larkspan 2.app"},
        {"/home/u/Downloads/Larkspan.app", "/home/u/Applications/Larkspan.app"},
        {"/home/u/Applications-old/Larkspan.app", "/home/u/Applications/Larkspan.app"},
        {"/home/u/Applications", "/home/u/Applications/Larkspan.app"},
        {"/home/u/src/larkspan/build", "/home/u/Applications/Larkspan.app"},
        {"/home/u/Applications/build", "/home/u/Applications/Larkspan.app"},
        {"/home/u/Applications/../Larkspan.app", "/home/u/Applications/Larkspan.app"},
    };
    for (const auto& [running, target] : cases)
        EXPECT_EQ(UpdateReplaceScript::installTarget(QString::fromUtf8(running), apps),
                  QString::fromUtf8(target))
            << running;
}

// Looks at the script's text without running it. The pid alone would not identify the old process,
// since the system can hand the number out again, so the start time has to appear in the wait
// condition as well.
TEST(UpdateReplaceScript, ScriptWaitsForTheOldProcessByPidAndStartTime) {
    const UpdateReplaceScript::Replacement r{4242,
                                             987654,
                                             QStringLiteral("/tmp/S/Larkspan.app"),
                                             QStringLiteral("/A/Larkspan.app"),
                                             QStringLiteral("/D/Larkspan.app/bin/larkspan"),
                                             QStringLiteral("/C/failed"),
                                             QStringLiteral("ID")};
    const QString script = UpdateReplaceScript::text(r);
    EXPECT_TRUE(script.startsWith(QStringLiteral("#!/bin/sh\n# 等旧进程退出，最多 30 秒\n")));
    EXPECT_TRUE(script.contains(QStringLiteral("/proc/4242/stat")));
    EXPECT_TRUE(script.contains(QStringLiteral("= 987654 ]")));
    // The limit in the script's heading follows from this loop: 150 rounds of 0.2 s make 30 s. The
    // check stands before the sleep, so at i = 150 exactly 150 sleeps have passed.
    EXPECT_TRUE(script.contains(
        QStringLiteral("    [ \"$i\" -ge 150 ] && break\n    /bin/sleep 0.2\n    i=$((i+1))\ndone\n")));
    EXPECT_FALSE(script.endsWith(QLatin1Char('\n')));
    // The installed bundle is moved, never removed.
    EXPECT_FALSE(script.contains(QStringLiteral("rm -rf '/A/Larkspan.app'")));
    // Only this run's side names.
    EXPECT_FALSE(script.contains(QStringLiteral("'/A/Larkspan.app.new'")));
    // The copy is prepared beside the target, under a hidden name made from the bundle name and
    // the run's id: "Larkspan.app" with "ID" gives ".Larkspan.app.new-ID". Staying in the same
    // folder lets the final step be a rename.
    EXPECT_TRUE(script.contains(QStringLiteral("'/A/.Larkspan.app.new-ID'")));
}

// Runs the real script once per row, each in a folder of its own, and compares four things: the
// build that reports itself last, the build left in the target, the failure texts and the
// leftovers. A failed update has to end with the earlier copy running again.
TEST(UpdateReplaceScript, ScriptReplacesTheBundleOnlyOnceTheNewOneStartsEvenWithHostilePaths) {
    struct Case {
        const char* name;
        // When false the target does not exist and the user runs a copy from a Downloads folder,
        // so a failure must restart that copy and leave the target absent.
        bool oldInstalled;
        // What the staged bundle does: a missing one fails in the copy step, cannotStart fails at
        // launch, and the others differ in how they behave around their launch report.
        enum { good, missing, cannotStart, exitsAfterReport, quitsAfterReport, crashesLate, hangs } staged;
        bool reusedPid;
        // Content the marker must reach: "A" for the old build, "B" for the new one, "outside" for
        // the copy in Downloads.
        QByteArray running;
        // Letter expected in the target's Info.ini; empty means that nothing may be installed
        // there.
        QByteArray installed;
        // Start of the expected failure text, or nullptr when the update has to succeed.
        const char* failure;
        // The note cannot be written (a full disk): it reaches the restarted Larkspan all the same.
        bool noteUnwritable = false;
        // How long the new one is watched after its report.
        int watch = 1;
    };
    const Case cases[] = {
        {"replace", true, Case::good, false, "B", "B", nullptr},
        {"freshInstall", false, Case::good, false, "B", "B", nullptr},
        {"pidReusedByAnotherProcess", true, Case::good, true, "B", "B", nullptr},
        {"copyFails", true, Case::missing, false, "A", "A", "复制新版本失败"},
        {"newCannotStart", true, Case::cannotStart, false, "A", "A", "新版本无法启动"},
        {"freshInstallCannotStart", false, Case::cannotStart, false, "outside", "", "新版本无法启动"},
        {"newFailsSoonAfterItsReport", true, Case::exitsAfterReport, false, "A", "A", "新版本启动后意外退出"},
        // A clean quit ends the watch at once, however long it would have lasted.
        {"newQuitAfterItsReport", true, Case::quitsAfterReport, false, "B", "B", nullptr, false, 60},
        // Reported, ran a while, then crashed before the watch was over.
        {"newCrashesLateWithinTheWatch", true, Case::crashesLate, false, "A", "A", "新版本启动后意外退出",
         false, 5},
        {"freshInstallCrashesLate", false, Case::crashesLate, false, "outside", "", "新版本启动后意外退出",
         false, 5},
        {"newHangsWithoutReport", true, Case::hangs, false, "A", "A", "新版本启动后没有响应"},
        {"noteCannotBeWritten", true, Case::cannotStart, false, "A", "A", "新版本无法启动", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString root = TestEnvironment::makeFolder(QStringLiteral("script-") + QLatin1String(c.name));
        // Quotes, command substitution, globs, a newline and CJK in every path.
        const QString hostile = QStringLiteral("it's $(touch evil) `touch evil2` *\n新 ");
        const QString apps = root + QStringLiteral("/apps ") + hostile;
        const QString target = apps + QStringLiteral("/Larkspan.app");
        const QString staging = root + QStringLiteral("/LarkspanUpdate-") + hostile;
        const QString staged = staging + QStringLiteral("/Larkspan.app");
        const QString outside =
            root + QStringLiteral("/Downloads ") + hostile + QStringLiteral("/Larkspan.app");
        // Made in each row, but started again only where no old build is installed. In the other
        // rows "outside" in the marker would show that the wrong copy was launched.
        makeBundle(outside, "outside");
        // Without an old build the parent folder still has to exist, as only the bundle itself is
        // absent.
        if (c.oldInstalled)
            makeBundle(target, "A");
        else
            QDir().mkpath(apps);
        // The staging folder exists but holds no bundle, so the copy is the first step that can
        // fail.
        if (c.staged == Case::missing) {
            QDir().mkpath(staging);
        } else {
            // cannotStart and good both get the reporting bundle here; the first has its
            // executable overwritten just below.
            makeBundle(staged, "B",
                       c.staged == Case::exitsAfterReport   ? Acts::exitsAfterReport
                       : c.staged == Case::quitsAfterReport ? Acts::quitsAfterReport
                       : c.staged == Case::crashesLate      ? Acts::crashesLate
                       : c.staged == Case::hangs            ? Acts::hangs
                                                            : Acts::reports);
            // The file keeps its execute bit and the ELF signature but has no usable content, so
            // it passes as an executable and fails at launch. The literal is split because "\x7fE"
            // would be read as one longer hex escape.
            if (c.staged == Case::cannotStart)
                writeFile(staged + QStringLiteral("/bin/larkspan"),
                          "\x7f"
                          "ELF broken",
                          executable);
        }
        const QString marker = root + QStringLiteral("/marker");
        // /proc takes no new folders or files, not even from root, so the write fails whoever runs
        // the test.
        const QString failed = c.noteUnwritable ? QStringLiteral("/proc/larkspan-test/failed")
                                                : root + QStringLiteral("/failed ") + hostile;
        const QString scriptPath = root + QStringLiteral("/update.sh");
        // A live process of another start time stands for a pid the system gave to someone else.
        QProcess sleeper;
        // With the pid of an ended process the script has nothing to wait for and goes straight on
        // to the swap.
        qint64 pid = endedPid();
        // Linux counts a process's start in clock ticks since boot, so a sleeper started now has a
        // far larger value than 1 and cannot match.
        std::optional<quint64> start = 1;
        if (c.reusedPid) {
            // The sleeper outlives the whole run. A script comparing only the pid would wait its
            // full 30 s and miss the 20 s limit below.
            sleeper.start(QStringLiteral("/bin/sleep"), {QStringLiteral("60")});
            ASSERT_TRUE(sleeper.waitForStarted());
            pid = sleeper.processId();
        }
        // The copy the user was running, whose executable is handed over as the one to relaunch
        // after a failure.
        const QString running = c.oldInstalled ? target : outside;
        UpdateReplaceScript::Replacement replacement{pid,
                                                     start,
                                                     staged,
                                                     target,
                                                     running + QStringLiteral("/bin/larkspan"),
                                                     failed,
                                                     QStringLiteral("0123")};
        // Shortened so that the row with a hanging build gives up after 2 s.
        replacement.launchDeadline = std::chrono::seconds(2);
        // The quitting row asks for 60 s, three times the limit on the shell below, so it passes
        // only if the clean exit cuts the watch short.
        replacement.settle = std::chrono::seconds(c.watch);
        writeFile(scriptPath, UpdateReplaceScript::text(replacement).toUtf8());

        QProcess sh;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LARKSPAN_TEST_MARKER"), marker);
        sh.setProcessEnvironment(env);
        // A path that escaped its quotes would run "touch evil" in the working directory. Making
        // that the row's root puts the file where the check for "evil*" looks.
        sh.setWorkingDirectory(root);
        sh.start(QStringLiteral("/bin/sh"), {scriptPath});
        ASSERT_TRUE(sh.waitForFinished(20000));
        // Both calls do nothing in rows that never started the sleeper.
        sleeper.kill();
        sleeper.waitForFinished();

        // Polled rather than read once, because the relaunched build may write its marker after
        // the script has ended. In rollback rows the new build may have written "B" first, so the
        // last value counts.
        EXPECT_TRUE(Desktop::waitUntil([&] { return readFile(marker) == c.running; }, 5000))
            << readFile(marker).constData();
        if (c.installed.isEmpty())
            EXPECT_FALSE(QFileInfo::exists(target));
        else
            EXPECT_TRUE(
                readFile(target + QStringLiteral("/share/larkspan/Info.ini")).contains("=" + c.installed));
        // The bundle has to be the sole entry left: a side copy or a set-aside old build would
        // show up here.
        EXPECT_EQ(leftovers(apps, QStringLiteral("*")),
                  c.installed.isEmpty() ? QStringList{} : QStringList{QStringLiteral("Larkspan.app")});
        // The staging folder goes away after failed updates too, so a refused build does not
        // linger.
        EXPECT_FALSE(QFileInfo::exists(staging));
        EXPECT_FALSE(QFileInfo::exists(scriptPath)) << "the script stays behind";
        EXPECT_TRUE(leftovers(root, QStringLiteral("evil*")).isEmpty());
        // Just the beginning is compared, which leaves room for details after the fixed text.
        // Successful rows must not create the file at all.
        if (c.failure && !c.noteUnwritable)
            EXPECT_TRUE(QString::fromUtf8(readFile(failed)).startsWith(QString::fromUtf8(c.failure)))
                << readFile(failed).constData();
        else
            EXPECT_FALSE(QFileInfo::exists(failed));
        // The restarted Larkspan is told why in its environment, whether the file was written or not.
        const QString note = marker + QStringLiteral(".note");
        if (c.failure && c.running != "B")
            EXPECT_TRUE(QString::fromUtf8(readFile(note)).startsWith(QString::fromUtf8(c.failure)))
                << readFile(note).constData();
        else
            EXPECT_FALSE(QFileInfo::exists(note));
    }
}

// The watch a release gives a new build, as it is: a build that reports its launch and crashes
// 15 s later is no working Larkspan, and the old one comes back with the note.
TEST(UpdateReplaceScript, NewBuildCrashingFifteenSecondsAfterItsReportIsRolledBackByDefault) {
    const QString root = TestEnvironment::makeFolder(QStringLiteral("late-crash"));
    const QString target = root + QStringLiteral("/apps/Larkspan.app");
    const QString staged = root + QStringLiteral("/LarkspanUpdate-X/Larkspan.app");
    makeBundle(target, "A");
    // The last argument sets the delay of the crash, 15 s after the launch report.
    makeBundle(staged, "B", Acts::crashesLate, 15);
    const QString marker = root + QStringLiteral("/marker");
    const QString failed = root + QStringLiteral("/failed");
    // launchDeadline and settle keep their defaults here, unlike in the table above. The rollback
    // can therefore happen only if the default watch lasts longer than 15 s; shortening it below
    // that fails this test.
    const UpdateReplaceScript::Replacement replacement{
        endedPid(),          1, staged, target, target + QStringLiteral("/bin/larkspan"), failed,
        QStringLiteral("15")};
    const QString script = root + QStringLiteral("/update.sh");
    writeFile(script, UpdateReplaceScript::text(replacement).toUtf8());
    QProcess sh;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LARKSPAN_TEST_MARKER"), marker);
    sh.setProcessEnvironment(env);
    sh.start(QStringLiteral("/bin/sh"), {script});
    // Needs at least the 15 s before the crash in real time, so the limit is wider than the 20 s
    // used elsewhere.
    ASSERT_TRUE(sh.waitForFinished(60000));
    EXPECT_TRUE(Desktop::waitUntil([&] { return readFile(marker) == "A"; }, 5000))
        << readFile(marker).constData();
    // The marker shows that the old build runs again; this shows that it is also back in its
    // place.
    EXPECT_TRUE(readFile(target + QStringLiteral("/share/larkspan/Info.ini")).contains("=A"));
    EXPECT_EQ(leftovers(root + QStringLiteral("/apps"), QStringLiteral("*")),
              QStringList{QStringLiteral("Larkspan.app")});
    EXPECT_TRUE(QString::fromUtf8(readFile(failed)).startsWith(QStringLiteral("新版本启动后意外退出")))
        << readFile(failed).constData();
    EXPECT_TRUE(QString::fromUtf8(readFile(marker + QStringLiteral(".note")))
                    .startsWith(QStringLiteral("新版本启动后意外退出")));
}

// Runs a successful update next to folders that are not the script's own, then tries checkTarget
// on different things sitting under the target name.
TEST(UpdateReplaceScript, SideNamesAndForeignTargetsAreNeverRemoved) {
    const QString root = TestEnvironment::makeFolder(QStringLiteral("foreign"));
    const QString apps = root + QStringLiteral("/Applications");
    // Someone else's things under the names an older installer used.
    writeFile(apps + QStringLiteral("/Larkspan.app.new/keep"), "new");
    writeFile(apps + QStringLiteral("/Larkspan.app.old/keep"), "old");
    makeBundle(apps + QStringLiteral("/Larkspan.app"), "A");
    makeBundle(root + QStringLiteral("/S/Larkspan.app"), "B");
    const QString script = root + QStringLiteral("/update.sh");
    // Set on the test process itself, since sh gets no environment of its own here and inherits
    // this one.
    qputenv("LARKSPAN_TEST_MARKER", (root + QStringLiteral("/marker")).toLocal8Bit());
    // The id 77 gives this run side names that differ from the ".new" and ".old" folders above.
    // /bin/false takes the place of the old executable, so a relaunch after a failure would start
    // nothing.
    writeFile(script,
              UpdateReplaceScript::text({endedPid(), 1, root + QStringLiteral("/S/Larkspan.app"),
                                         apps + QStringLiteral("/Larkspan.app"), QStringLiteral("/bin/false"),
                                         root + QStringLiteral("/failed"), QStringLiteral("77")})
                  .toUtf8());
    QProcess sh;
    sh.start(QStringLiteral("/bin/sh"), {script});
    ASSERT_TRUE(sh.waitForFinished(20000));
    EXPECT_EQ(readFile(apps + QStringLiteral("/Larkspan.app.new/keep")), QByteArray("new"));
    EXPECT_EQ(readFile(apps + QStringLiteral("/Larkspan.app.old/keep")), QByteArray("old"));
    // Proves that the update went through. Otherwise the untouched folders could just mean that
    // the script had stopped early.
    EXPECT_TRUE(readFile(apps + QStringLiteral("/Larkspan.app/share/larkspan/Info.ini")).contains("=B"));

    // A target name taken by something that is not an installed Larkspan stops the install.
    struct Taken {
        const char* name;
        // Puts the row's object at the given target path; the "absent" row leaves the path empty.
        std::function<void(const QString&)> make;
        bool refused;
    };
    const Taken table[] = {
        {"absent", [](const QString&) {}, false},
        {"installed bundle", [](const QString& p) { makeBundle(p, "A"); }, false},
        {"regular file", [](const QString& p) { writeFile(p, "mine"); }, true},
        {"other folder", [](const QString& p) { writeFile(p + QStringLiteral("/notes.txt"), "mine"); }, true},
        {"link to a bundle",
         [root](const QString& p) {
             // The link leads to a complete bundle that would be accepted if it stood at the
             // target itself, so the refusal must come from the link.
             makeBundle(root + QStringLiteral("/elsewhere/Larkspan.app"), "A");
             QFile::link(root + QStringLiteral("/elsewhere/Larkspan.app"), p);
         },
         true},
    };
    for (const Taken& row : table) {
        SCOPED_TRACE(row.name);
        const QString target =
            TestEnvironment::makeFolder(QStringLiteral("taken-") + QString::fromUtf8(row.name)) +
            QStringLiteral("/Larkspan.app");
        row.make(target);
        const auto failure = UpdateReplaceScript::checkTarget(target);
        // A value from checkTarget is the refusal, and an empty result lets the install go on.
        EXPECT_EQ(failure.has_value(), row.refused);
        // The message has to name the path, so that the user can find what is in the way.
        if (failure)
            EXPECT_TRUE(failureDescription(*failure).contains(target));
    }
}

} // namespace
