#include "Shared/UpdateInstaller.h"

#include "Platform/TlsTrust.h"
#include "Shared/ByteCountText.h"

#include "support/Desktop.h"
#include "support/PlainText.h"
#include "support/TestEnvironment.h"
#include "support/UpdateServer.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QLabel>
#include <QProcess>
#include <QProgressBar>
#include <QSignalSpy>

#include <QRegularExpression>
#include <QThread>
#include <QThreadPool>

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

namespace {

void writeFile(const QString& path, const QByteArray& data, QFileDevice::Permissions permissions = {}) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(data);
    file.close();
    if (permissions)
        file.setPermissions(permissions);
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

constexpr auto executable = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;

// What the stand-in for Larkspan does once it has started.
enum class Acts {
    reports,          // reports its launch when asked, and keeps running for 3 s
    exitsAfterReport, // reports, then fails with status 3
    quitsAfterReport, // reports, then quits as a person quits it (status 0)
    hangs,            // never reports, and keeps running for 30 s
};

// A bundle whose "larkspan" writes its name into $LARKSPAN_TEST_MARKER, and the note handed to it
// into the file of that name and ".note", then acts.
void makeBundle(const QString& path, const QByteArray& name, Acts acts = Acts::reports) {
    const QByteArray report =
        "[ -n \"$LARKSPAN_UPDATE_REPORT\" ] && printf launched > \"$LARKSPAN_UPDATE_REPORT\"\n";
    QByteArray then;
    switch (acts) {
    case Acts::reports:
        then = report + "exec /bin/sleep 3\n";
        break;
    case Acts::exitsAfterReport:
        then = report + "exit 3\n";
        break;
    case Acts::quitsAfterReport:
        then = report + "exit 0\n";
        break;
    case Acts::hangs:
        then = "exec /bin/sleep 30\n";
        break;
    }
    writeFile(path + QStringLiteral("/bin/larkspan"),
              "#!/bin/sh\nprintf " + name +
                  " > \"$LARKSPAN_TEST_MARKER\"\n"
                  "[ -n \"$LARKSPAN_UPDATE_FAILURE\" ] && printf '%s' \"$LARKSPAN_UPDATE_FAILURE\" > "
                  "\"$LARKSPAN_TEST_MARKER.note\"\n" +
                  then,
              executable);
    writeFile(path + QStringLiteral("/share/larkspan/Info.ini"), "[Bundle]\nShortVersionString=" + name + "\n");
}

// The pid of a process that has already ended, so a script's wait loop ends at once.
qint64 endedPid() {
    QProcess p;
    p.start(QStringLiteral("/bin/true"));
    p.waitForFinished();
    return p.processId() > 0 ? p.processId() : 999999;
}

QString tarOf(const QString& folder, const QString& item, const QString& archive) {
    const auto r = Desktop::run(QStringLiteral("tar"), {QStringLiteral("-czf"), archive, QStringLiteral("-C"), folder, item});
    EXPECT_EQ(r.exitCode, 0) << r.err.constData();
    return archive;
}

QStringList leftovers(const QString& folder, const QString& pattern) {
    return QDir(folder).entryList({pattern}, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

TEST(UpdateInstaller, InstallTargetIsAlwaysAnAppInTheApplicationsFolder) {
    const QString apps = QStringLiteral("/home/u/Applications");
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
        EXPECT_EQ(UpdateInstaller::installTarget(QString::fromUtf8(running), apps), QString::fromUtf8(target)) << running;
}

TEST(UpdateInstaller, ScriptWaitsForTheOldProcessByPidAndStartTime) {
    const UpdateInstaller::Replacement r{4242,
                                         987654,
                                         QStringLiteral("/tmp/S/Larkspan.app"),
                                         QStringLiteral("/A/Larkspan.app"),
                                         QStringLiteral("/D/Larkspan.app/bin/larkspan"),
                                         QStringLiteral("/C/failed"),
                                         QStringLiteral("ID")};
    const QString script = UpdateInstaller::replaceScript(r);
    EXPECT_TRUE(script.startsWith(QStringLiteral("#!/bin/sh\n# 等旧进程退出，最多 30 秒\n")));
    EXPECT_TRUE(script.contains(QStringLiteral("/proc/4242/stat")));
    EXPECT_TRUE(script.contains(QStringLiteral("= 987654 ]")));
    EXPECT_TRUE(script.contains(
        QStringLiteral("    [ \"$i\" -ge 150 ] && break\n    /bin/sleep 0.2\n    i=$((i+1))\ndone\n")));
    EXPECT_FALSE(script.endsWith(QLatin1Char('\n')));
    // The installed bundle is moved, never removed.
    EXPECT_FALSE(script.contains(QStringLiteral("rm -rf '/A/Larkspan.app'")));
    // Only this run's side names.
    EXPECT_FALSE(script.contains(QStringLiteral("'/A/Larkspan.app.new'")));
    EXPECT_TRUE(script.contains(QStringLiteral("'/A/.Larkspan.app.new-ID'")));
}

TEST(UpdateInstaller, ScriptReplacesTheBundleOnlyOnceTheNewOneStartsEvenWithHostilePaths) {
    struct Case {
        const char* name;
        bool oldInstalled;
        enum { good, missing, cannotStart, exitsAfterReport, quitsAfterReport, hangs } staged;
        bool reusedPid;
        QByteArray running;
        QByteArray installed;
        const char* failure;
        // The note cannot be written (a full disk): it reaches the restarted Larkspan all the same.
        bool noteUnwritable = false;
    };
    const Case cases[] = {
        {"replace", true, Case::good, false, "B", "B", nullptr},
        {"freshInstall", false, Case::good, false, "B", "B", nullptr},
        {"pidReusedByAnotherProcess", true, Case::good, true, "B", "B", nullptr},
        {"copyFails", true, Case::missing, false, "A", "A", "复制新版本失败"},
        {"newCannotStart", true, Case::cannotStart, false, "A", "A", "新版本无法启动"},
        {"freshInstallCannotStart", false, Case::cannotStart, false, "outside", "", "新版本无法启动"},
        {"newFailsSoonAfterItsReport", true, Case::exitsAfterReport, false, "A", "A", "新版本启动后意外退出"},
        {"newQuitAfterItsReport", true, Case::quitsAfterReport, false, "B", "B", nullptr},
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
        makeBundle(outside, "outside");
        if (c.oldInstalled)
            makeBundle(target, "A");
        else
            QDir().mkpath(apps);
        if (c.staged == Case::missing) {
            QDir().mkpath(staging);
        } else {
            makeBundle(staged, "B",
                       c.staged == Case::exitsAfterReport   ? Acts::exitsAfterReport
                       : c.staged == Case::quitsAfterReport ? Acts::quitsAfterReport
                       : c.staged == Case::hangs            ? Acts::hangs
                                                            : Acts::reports);
            if (c.staged == Case::cannotStart)
                writeFile(staged + QStringLiteral("/bin/larkspan"),
                          "\x7f"
                          "ELF broken",
                          executable);
        }
        const QString marker = root + QStringLiteral("/marker");
        const QString failed = c.noteUnwritable ? QStringLiteral("/proc/larkspan-test/failed")
                                                : root + QStringLiteral("/failed ") + hostile;
        const QString scriptPath = root + QStringLiteral("/update.sh");
        // A live process of another start time stands for a pid the system gave to someone else.
        QProcess sleeper;
        qint64 pid = endedPid();
        std::optional<quint64> start = 1;
        if (c.reusedPid) {
            sleeper.start(QStringLiteral("/bin/sleep"), {QStringLiteral("60")});
            ASSERT_TRUE(sleeper.waitForStarted());
            pid = sleeper.processId();
        }
        const QString running = c.oldInstalled ? target : outside;
        UpdateInstaller::Replacement replacement{pid,
                                                 start,
                                                 staged,
                                                 target,
                                                 running + QStringLiteral("/bin/larkspan"),
                                                 failed,
                                                 QStringLiteral("0123")};
        replacement.launchDeadline = std::chrono::seconds(2);
        replacement.settle = std::chrono::seconds(1);
        writeFile(scriptPath, UpdateInstaller::replaceScript(replacement).toUtf8());

        QProcess sh;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LARKSPAN_TEST_MARKER"), marker);
        sh.setProcessEnvironment(env);
        sh.setWorkingDirectory(root);
        sh.start(QStringLiteral("/bin/sh"), {scriptPath});
        ASSERT_TRUE(sh.waitForFinished(20000));
        sleeper.kill();
        sleeper.waitForFinished();

        EXPECT_TRUE(Desktop::waitUntil([&] { return readFile(marker) == c.running; }, 5000))
            << readFile(marker).constData();
        if (c.installed.isEmpty())
            EXPECT_FALSE(QFileInfo::exists(target));
        else
            EXPECT_TRUE(
                readFile(target + QStringLiteral("/share/larkspan/Info.ini")).contains("=" + c.installed));
        EXPECT_EQ(leftovers(apps, QStringLiteral("*")),
                  c.installed.isEmpty() ? QStringList{} : QStringList{QStringLiteral("Larkspan.app")});
        EXPECT_FALSE(QFileInfo::exists(staging));
        EXPECT_FALSE(QFileInfo::exists(scriptPath)) << "the script stays behind";
        EXPECT_TRUE(leftovers(root, QStringLiteral("evil*")).isEmpty());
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

TEST(UpdateInstaller, SideNamesAndForeignTargetsAreNeverRemoved) {
    const QString root = TestEnvironment::makeFolder(QStringLiteral("foreign"));
    const QString apps = root + QStringLiteral("/Applications");
    // Someone else's things under the names an older installer used.
    writeFile(apps + QStringLiteral("/Larkspan.app.new/keep"), "new");
    writeFile(apps + QStringLiteral("/Larkspan.app.old/keep"), "old");
    makeBundle(apps + QStringLiteral("/Larkspan.app"), "A");
    makeBundle(root + QStringLiteral("/S/Larkspan.app"), "B");
    const QString script = root + QStringLiteral("/update.sh");
    qputenv("LARKSPAN_TEST_MARKER", (root + QStringLiteral("/marker")).toLocal8Bit());
    writeFile(script, UpdateInstaller::replaceScript({endedPid(), 1, root + QStringLiteral("/S/Larkspan.app"),
                                                      apps + QStringLiteral("/Larkspan.app"),
                                                      QStringLiteral("/bin/false"),
                                                      root + QStringLiteral("/failed"), QStringLiteral("77")})
                          .toUtf8());
    QProcess sh;
    sh.start(QStringLiteral("/bin/sh"), {script});
    ASSERT_TRUE(sh.waitForFinished(20000));
    EXPECT_EQ(readFile(apps + QStringLiteral("/Larkspan.app.new/keep")), QByteArray("new"));
    EXPECT_EQ(readFile(apps + QStringLiteral("/Larkspan.app.old/keep")), QByteArray("old"));
    EXPECT_TRUE(readFile(apps + QStringLiteral("/Larkspan.app/share/larkspan/Info.ini")).contains("=B"));

    // A target name taken by something that is not an installed Larkspan stops the install.
    struct Taken {
        const char* name;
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
        const auto failure = UpdateInstaller::checkTarget(target);
        EXPECT_EQ(failure.has_value(), row.refused);
        if (failure)
            EXPECT_TRUE(failureDescription(*failure).contains(target));
    }
}

TEST(UpdateInstaller, LeftoversOfEarlierInstallsAreSweptAndNothingElse) {
    const QString temp = TestEnvironment::makeFolder(QStringLiteral("sweep"));
    const QString id = QStringLiteral("0F0E0D0C-0B0A-4909-8807-060504030201");
    const QStringList ours{QStringLiteral("Larkspan-") + id + QStringLiteral(".dmg"),
                           QStringLiteral("LarkspanMount-") + id, QStringLiteral("LarkspanUpdate-") + id,
                           QStringLiteral("larkspan-update-") + id + QStringLiteral(".sh")};
    for (const QString& name : ours) {
        if (name.endsWith(QLatin1String(".dmg")) || name.endsWith(QLatin1String(".sh")))
            writeFile(temp + QLatin1Char('/') + name, "x");
        else
            makeBundle(temp + QLatin1Char('/') + name + QStringLiteral("/Larkspan.app"), "B");
    }
    // Look-alikes that are not ours: other names, and a link that leads to a folder to keep.
    const QString keep = TestEnvironment::makeFolder(QStringLiteral("sweep-keep"));
    writeFile(keep + QStringLiteral("/precious"), "p");
    QFile::link(keep, temp + QStringLiteral("/LarkspanUpdate-") +
                          QString(id).replace(QLatin1Char('0'), QLatin1Char('1')));
    writeFile(temp + QStringLiteral("/Larkspan-notes.dmg"), "x");
    writeFile(temp + QStringLiteral("/LarkspanUpdate-x/file"), "x");

    // The staging folder of the install that started this process: its script waits there.
    const QString waiting =
        temp + QStringLiteral("/LarkspanUpdate-") + QString(id).replace(QLatin1Char('0'), QLatin1Char('2'));
    makeBundle(waiting + QStringLiteral("/Larkspan.app"), "B");
    qputenv(UpdateInstaller::launchReportVariable, QFile::encodeName(waiting + QStringLiteral("/launched")));
    UpdateInstaller::sweepLeftovers(temp);
    qunsetenv(UpdateInstaller::launchReportVariable);
    EXPECT_TRUE(QFileInfo::exists(waiting + QStringLiteral("/Larkspan.app/bin/larkspan")));
    for (const QString& name : ours)
        EXPECT_FALSE(QFileInfo::exists(temp + QLatin1Char('/') + name)) << name.toStdString();
    EXPECT_EQ(readFile(keep + QStringLiteral("/precious")), QByteArray("p"));
    EXPECT_TRUE(QFileInfo::exists(temp + QStringLiteral("/Larkspan-notes.dmg")));
    EXPECT_TRUE(QFileInfo::exists(temp + QStringLiteral("/LarkspanUpdate-x/file")));
}

TEST(UpdateInstaller, FailureLeftForTheNextLaunchIsReadOnce) {
    const QString folder = TestEnvironment::makeFolder(QStringLiteral("marker"));
    const QString marker = folder + QStringLiteral("/failed");
    EXPECT_FALSE(UpdateInstaller::takeFailure(marker));
    writeFile(marker, "复制新版本失败，磁盘可能没有空间。旧版本保持不变。\n");
    EXPECT_EQ(UpdateInstaller::takeFailure(marker),
              QStringLiteral("复制新版本失败，磁盘可能没有空间。旧版本保持不变。"));
    EXPECT_FALSE(UpdateInstaller::takeFailure(marker));
    EXPECT_FALSE(QFileInfo::exists(marker));
}

TEST(UpdateInstaller, LaunchReportAndNoteTravelOnlyTheirOwnWay) {
    // The report goes only into the file the script waits for, in a staging folder of ours.
    const QString temp = TestEnvironment::makeFolder(QStringLiteral("report"));
    const QString staging = temp + QStringLiteral("/LarkspanUpdate-0F0E0D0C-0B0A-4909-8807-060504030201");
    QDir().mkpath(staging);
    const QString elsewhere = TestEnvironment::makeFolder(QStringLiteral("report-elsewhere"));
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
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.name);
        qputenv(UpdateInstaller::launchReportVariable, QFile::encodeName(row.path));
        UpdateInstaller::reportLaunched();
        EXPECT_FALSE(qEnvironmentVariableIsSet(UpdateInstaller::launchReportVariable));
        EXPECT_EQ(readFile(row.path), row.written ? QByteArray("launched\n") : QByteArray());
    }
    // An existing file, or a link in its place, is never written through.
    QFile::remove(staging + QStringLiteral("/launched"));
    writeFile(elsewhere + QStringLiteral("/precious"), "p");
    QFile::link(elsewhere + QStringLiteral("/precious"), staging + QStringLiteral("/launched"));
    qputenv(UpdateInstaller::launchReportVariable, QFile::encodeName(staging + QStringLiteral("/launched")));
    UpdateInstaller::reportLaunched();
    EXPECT_EQ(readFile(elsewhere + QStringLiteral("/precious")), QByteArray("p"));

    qputenv(UpdateInstaller::launchNoteVariable, "新版本无法启动，已恢复旧版本。\n");
    EXPECT_EQ(UpdateInstaller::takeLaunchNote(), QStringLiteral("新版本无法启动，已恢复旧版本。"));
    EXPECT_FALSE(qEnvironmentVariableIsSet(UpdateInstaller::launchNoteVariable));
    EXPECT_FALSE(UpdateInstaller::takeLaunchNote());
}

TEST(UpdateInstaller, BundleSetAsideByAnInstallCutShortIsRecovered) {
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
             QThread::msleep(50);
             makeBundle(a + QStringLiteral("/.Larkspan.app.old-") + id2, "A2");
         },
         false,
         "A2",
         {QStringLiteral(".Larkspan.app.old-") + id1}},
        {"target broken",
         [&](const QString& a) {
             makeBundle(a + QStringLiteral("/.Larkspan.app.old-") + id1, "A");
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
             writeFile(a + QStringLiteral("/Larkspan.app/share/larkspan/Info.ini"), "x");
         },
         true,
         "",
         {QStringLiteral(".Larkspan.app.old-") + id1}},
        {"set-aside bundle incomplete",
         [&](const QString& a) {
             writeFile(a + QStringLiteral("/.Larkspan.app.old-") + id1 + QStringLiteral("/bin/larkspan"),
                       "x");
         },
         false,
         "",
         {QStringLiteral(".Larkspan.app.old-") + id1}},
        {"set-aside name is a link",
         [&](const QString& a) {
             makeBundle(a + QStringLiteral("/elsewhere"), "X");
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
        const QString apps =
            TestEnvironment::makeFolder(QStringLiteral("recover-") + QString::fromUtf8(row.name));
        row.make(apps);
        const QString target = apps + QStringLiteral("/Larkspan.app");
        const QString running = row.runningFromTarget ? target : QStringLiteral("/opt/other/Larkspan.app");
        const auto done = UpdateInstaller::recoverSetAside(target, running);
        const QByteArray info = readFile(target + QStringLiteral("/share/larkspan/Info.ini"));
        if (row.installed.isEmpty()) {
            EXPECT_FALSE(done.has_value()) << done->toStdString();
            EXPECT_FALSE(info.contains("ShortVersionString="));
        } else {
            EXPECT_EQ(info, "[Bundle]\nShortVersionString=" + row.installed + "\n");
        }
        QStringList others = leftovers(apps, QStringLiteral("*"));
        others.removeAll(QStringLiteral("Larkspan.app"));
        ASSERT_EQ(others.size(), row.kept.size()) << others.join(u' ').toStdString();
        for (int i = 0; i < others.size(); ++i)
            EXPECT_TRUE(QRegularExpression::fromWildcard(row.kept[i]).match(others[i]).hasMatch())
                << others[i].toStdString();
    }
}

TEST(UpdateInstaller, StagesOnlyARealBundle) {
    const QString root = TestEnvironment::makeFolder(QStringLiteral("stage"));
    const QString temp = root + QStringLiteral("/tmp");
    QDir().mkpath(temp);
    makeBundle(root + QStringLiteral("/good/Larkspan.app"), "B");
    const QString good = tarOf(root + QStringLiteral("/good"), QStringLiteral("Larkspan.app"), root + QStringLiteral("/good.tar.gz"));
    writeFile(root + QStringLiteral("/noapp/Larkspan/bin/larkspan"), "x", executable);
    const QString noApp = tarOf(root + QStringLiteral("/noapp"), QStringLiteral("Larkspan"), root + QStringLiteral("/noapp.tar.gz"));
    writeFile(root + QStringLiteral("/empty/Larkspan.app/README"), "x");
    const QString emptyApp = tarOf(root + QStringLiteral("/empty"), QStringLiteral("Larkspan.app"), root + QStringLiteral("/empty.tar.gz"));
    writeFile(root + QStringLiteral("/page.html"), "<html>502</html>");

    const auto staged = UpdateInstaller::stageApp(good, temp);
    ASSERT_TRUE(std::holds_alternative<QString>(staged));
    const QString path = std::get<QString>(staged);
    EXPECT_TRUE(QFileInfo(path + QStringLiteral("/bin/larkspan")).isExecutable());
    EXPECT_TRUE(QFileInfo(path).absolutePath().contains(QStringLiteral("/LarkspanUpdate-")));
    EXPECT_EQ(QFileInfo(QFileInfo(path).absolutePath()).permissions() & 0x0077, QFileDevice::Permissions());
    EXPECT_TRUE(leftovers(temp, QStringLiteral("LarkspanMount-*")).isEmpty());

    const auto kindOf = [&](const QString& image) {
        const auto result = UpdateInstaller::stageApp(image, temp);
        const auto* failure = std::get_if<UpdateFailure>(&result);
        return failure ? failureDescription(*failure) : QStringLiteral("staged");
    };
    EXPECT_EQ(kindOf(noApp), QStringLiteral("安装包里没有找到应用"));
    EXPECT_EQ(kindOf(emptyApp), QStringLiteral("安装包里没有找到应用"));
    EXPECT_EQ(kindOf(root + QStringLiteral("/page.html")), QStringLiteral("打不开下载回来的磁盘映像"));
    EXPECT_TRUE(leftovers(temp, QStringLiteral("LarkspanMount-*")).isEmpty());

    // Bundles that would leave the installed one broken.
    struct Broken {
        const char* name;
        std::function<void(const QString&)> make;
        QString reason;
    };
    const Broken broken[] = {
        {"bin is a link to another bundle",
         [](const QString& f) {
             makeBundle(f + QStringLiteral("/Other.app"), "X");
             makeBundle(f + QStringLiteral("/Larkspan.app"), "B");
             QDir(f + QStringLiteral("/Larkspan.app/bin")).removeRecursively();
             QFile::link(QStringLiteral("../Other.app/bin"), f + QStringLiteral("/Larkspan.app/bin"));
         },
         QStringLiteral("有链接指向包外")},
        {"a link up and out",
         [](const QString& f) {
             makeBundle(f + QStringLiteral("/Larkspan.app"), "B");
             QFile::link(QStringLiteral(".."), f + QStringLiteral("/Larkspan.app/up"));
         },
         QStringLiteral("有链接指向包外")},
        {"no Info.ini",
         [](const QString& f) {
             makeBundle(f + QStringLiteral("/Larkspan.app"), "B");
             QFile::remove(f + QStringLiteral("/Larkspan.app/share/larkspan/Info.ini"));
         },
         QStringLiteral("没有 share/larkspan/Info.ini")},
        {"executable not executable",
         [](const QString& f) {
             makeBundle(f + QStringLiteral("/Larkspan.app"), "B");
             QFile(f + QStringLiteral("/Larkspan.app/bin/larkspan"))
                 .setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
         },
         QStringLiteral("bin/larkspan 不可执行")},
        {"executable is a folder",
         [](const QString& f) {
             makeBundle(f + QStringLiteral("/Larkspan.app"), "B");
             QFile::remove(f + QStringLiteral("/Larkspan.app/bin/larkspan"));
             QDir().mkpath(f + QStringLiteral("/Larkspan.app/bin/larkspan"));
         },
         QStringLiteral("没有 bin/larkspan 文件")},
    };
    int n = 0;
    for (const Broken& row : broken) {
        SCOPED_TRACE(row.name);
        const QString folder = root + QStringLiteral("/broken-%1").arg(++n);
        row.make(folder);
        const QString image = QStringLiteral("%1/broken-%2.tar.gz").arg(root).arg(n);
        ASSERT_EQ(
            Desktop::run(QStringLiteral("tar"), {QStringLiteral("-czf"), image, QStringLiteral("-C"), folder,
                                                 QStringLiteral("Larkspan.app"), QStringLiteral("Other.app"),
                                                 QStringLiteral("--ignore-failed-read")})
                        .exitCode == 0 ||
                QFileInfo::exists(image),
            true);
        // The user sees the one text; the log says what was wrong.
        LogCapture log;
        EXPECT_EQ(kindOf(image), QStringLiteral("安装包里没有找到应用"));
        EXPECT_TRUE(std::any_of(log.lines().begin(), log.lines().end(), [&](const QString& line) {
            return line.startsWith(QStringLiteral("[Larkspan] 安装包被拒绝：Larkspan.app：") + row.reason);
        })) << log.lines().join(u'\n').toStdString();
    }
    for (const QString& image : {noApp, emptyApp}) {
        LogCapture log;
        kindOf(image);
        EXPECT_EQ(log.lines().size(), 1);
        EXPECT_TRUE(log.lines().value(0).startsWith(QStringLiteral("[Larkspan] 安装包被拒绝：")));
    }
    EXPECT_TRUE(leftovers(temp, QStringLiteral("LarkspanUpdate-*")).size() == 1)
        << "a refused bundle left its staging folder";
}

// Downloads over HTTPS from a local server trusted through a private CA bundle.
class InstallerFlow : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_server = new UpdateServer(TestEnvironment::makeFolder(QStringLiteral("server")), UpdateServer::Trust::signedByTestCA);
        ASSERT_TRUE(s_server->start());
        qputenv("SSL_CERT_FILE", s_server->caBundle().toLocal8Bit());
        ASSERT_EQ(TlsTrust::environmentAuthorityCount(), 1);
    }
    static void TearDownTestSuite() { delete s_server; }

    void SetUp() override {
        m_root = TestEnvironment::makeFolder(QStringLiteral("flow-%1").arg(++s_count));
        m_temp = m_root + QStringLiteral("/tmp");
        QDir().mkpath(m_temp);
        makeBundle(m_root + QStringLiteral("/b/Larkspan.app"), "B");
        m_archive = tarOf(m_root + QStringLiteral("/b"), QStringLiteral("Larkspan.app"), m_root + QStringLiteral("/B.tar.gz"));
        m_sha = QString::fromLatin1(QCryptographicHash::hash(readFile(m_archive), QCryptographicHash::Sha256).toHex());
    }

    struct Run {
        std::optional<UpdateInstaller::Outcome> outcome;
        bool terminated = false;
        QList<int> barValues;
        QStringList labels;
    };

    enum class Cancel { never, atFirstProgress, atOnce, closeBoxAtFirstProgress };

    Run install(const QJsonObject& route, std::optional<QString> sha, const QString& apps,
                Cancel cancel = Cancel::never, std::optional<qint64> size = 4096,
                int transferTimeoutMs = 60000,
                qint64 downloadCeiling = UpdateInstaller::maxDownloadBytes) {
        s_server->setRoutes({{QStringLiteral("/B.tar.gz"), route}});
        UpdateManifest manifest{
            QStringLiteral("2.0"), {}, {}, s_server->base() + QStringLiteral("/B.tar.gz"), {}, sha, size};
        Run run;
        UpdateInstaller::Environment env{
            m_temp,           m_root + QStringLiteral("/a/Larkspan.app"), apps,
            endedPid(),       [&run] { run.terminated = true; },          QString(),
            transferTimeoutMs, downloadCeiling};
        // The stand-in reports at once and runs for 3 s.
        env.settle = std::chrono::seconds(1);
        UpdateInstaller installer(manifest, QUrl(manifest.downloadURL), env);
        installer.onFinish = [&run](const UpdateInstaller::Outcome& o) {
            EXPECT_FALSE(run.outcome.has_value()) << "finished twice";
            run.outcome = o;
        };
        installer.start();
        if (cancel == Cancel::atOnce) {
            installer.cancelTapped();
            // The authorities read on a worker arrive after the cancel, to an installer still there.
            QThreadPool::globalInstance()->waitForDone();
            QCoreApplication::processEvents();
        }
        auto* bar = installer.panel()->findChild<QProgressBar*>();
        auto* label = installer.panel()->findChild<QLabel*>();
        QObject::connect(bar, &QProgressBar::valueChanged, [&](int v) {
            run.barValues << v;
            if (cancel == Cancel::atFirstProgress)
                installer.cancelTapped();
            if (cancel == Cancel::closeBoxAtFirstProgress)
                installer.panel()->close();
        });
        QObject::connect(label, &QLabel::windowTitleChanged, [] {});
        run.labels << label->text();
        Desktop::waitUntil(
            [&] {
                if (label->text() != run.labels.last())
                    run.labels << label->text();
                return run.outcome.has_value();
            },
            60000);
        return run;
    }

    static inline UpdateServer* s_server = nullptr;
    static inline int s_count = 0;
    QString m_root, m_temp, m_archive, m_sha;
};

QJsonObject fileRoute(const QString& path, bool noLength = false) {
    return {{QStringLiteral("status"), 200}, {QStringLiteral("type"), QStringLiteral("application/gzip")},
            {QStringLiteral("file"), path}, {QStringLiteral("nolength"), noLength}};
}

TEST_F(InstallerFlow, VerifiedDownloadIsStagedAndTheScriptReplacesTheBundle) {
    const QString apps = m_root + QStringLiteral("/Applications");
    makeBundle(apps + QStringLiteral("/Larkspan.app"), "A");
    qputenv("LARKSPAN_TEST_MARKER", (m_root + QStringLiteral("/marker")).toLocal8Bit());
    const Run run = install(fileRoute(m_archive), m_sha.toUpper(), apps);
    ASSERT_TRUE(run.outcome);
    EXPECT_EQ(run.outcome->kind, UpdateInstaller::Outcome::Kind::installed) << run.outcome->message.toStdString();
    EXPECT_TRUE(run.terminated);
    EXPECT_TRUE(run.labels.contains(QStringLiteral("正在安装…")));
    EXPECT_TRUE(run.labels.first().startsWith(QStringLiteral("正在下载 2.0…")));
    // The detached script finds the old process gone, swaps the bundles and starts the new one.
    EXPECT_TRUE(Desktop::waitUntil([&] { return readFile(m_root + QStringLiteral("/marker")) == "B"; }, 20000));
    // The old bundle goes once the new one has been seen running.
    EXPECT_TRUE(Desktop::waitUntil([&] { return leftovers(apps, QStringLiteral("*")) == QStringList{QStringLiteral("Larkspan.app")}; }, 10000))
        << leftovers(apps, QStringLiteral("*")).join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(leftovers(m_temp, QStringLiteral("Larkspan-*.dmg")).isEmpty());
    EXPECT_TRUE(leftovers(m_temp, QStringLiteral("LarkspanMount-*")).isEmpty());
}

TEST_F(InstallerFlow, BadDownloadsFailWithTheirMessageAndInstallNothing) {
    const QString apps = m_root + QStringLiteral("/Applications");
    makeBundle(apps + QStringLiteral("/Larkspan.app"), "A");
    const QString root = m_root;
    makeBundle(root + QStringLiteral("/noapp/Larkspan"), "X");
    const QString noApp = tarOf(root + QStringLiteral("/noapp"), QStringLiteral("Larkspan"), root + QStringLiteral("/noapp.tar.gz"));
    const QString evil = root + QStringLiteral("/evil.tar");
    Desktop::run(QStringLiteral("python3"), {QStringLiteral("-c"),
        QStringLiteral("import tarfile,io,sys\nt=tarfile.open(sys.argv[1],'w')\ni=tarfile.TarInfo('Larkspan.app/../../escaped')\n"
                       "i.size=1\nt.addfile(i,io.BytesIO(b'x'))\nt.close()"), evil});
    const QString noAppSha = QString::fromLatin1(QCryptographicHash::hash(readFile(noApp), QCryptographicHash::Sha256).toHex());
    const QString evilSha = QString::fromLatin1(QCryptographicHash::hash(readFile(evil), QCryptographicHash::Sha256).toHex());

    struct Case {
        const char* name;
        QJsonObject route;
        std::optional<QString> sha;
        QString apps;
        QString message;
    };
    const QString checksum = QStringLiteral("下载回来的安装包校验不通过，可能没下完整");
    const Case cases[] = {
        {"wrongDigest", fileRoute(m_archive), QString(64, QLatin1Char('0')), apps, checksum},
        {"noDigest", fileRoute(m_archive), std::nullopt, apps, checksum},
        {"emptyDigest", fileRoute(m_archive), QString(), apps, checksum},
        {"errorPage", {{QStringLiteral("status"), 404}, {QStringLiteral("body"), QStringLiteral("nope")}}, m_sha, apps, checksum},
        {"noApp", fileRoute(noApp), noAppSha, apps, QStringLiteral("安装包里没有找到应用")},
        {"traversal", fileRoute(evil), evilSha, apps, QStringLiteral("打不开下载回来的磁盘映像")},
        {"unwritableTarget", fileRoute(m_archive), m_sha, QStringLiteral("/proc/larkspan-test/Applications"),
         QStringLiteral("没有权限写入 /proc/larkspan-test/Applications。可以到下载页手动下载，再把 Larkspan 拖进「应用程序」。")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The manifest gives the file's own size.
        const QString file = c.route.value(QStringLiteral("file")).toString();
        const Run run =
            install(c.route, c.sha, c.apps, Cancel::never, file.isEmpty() ? 4096 : QFileInfo(file).size());
        ASSERT_TRUE(run.outcome);
        EXPECT_EQ(run.outcome->kind, UpdateInstaller::Outcome::Kind::failed) << run.outcome->message.toStdString();
        EXPECT_EQ(run.outcome->message, c.message);
        EXPECT_FALSE(run.terminated);
        EXPECT_TRUE(leftovers(m_temp, QStringLiteral("Larkspan-*.dmg")).isEmpty());
        EXPECT_TRUE(leftovers(m_temp, QStringLiteral("larkspan-update-*")).isEmpty());
        EXPECT_EQ(readFile(apps + QStringLiteral("/Larkspan.app/share/larkspan/Info.ini")), QByteArray("[Bundle]\nShortVersionString=A\n"));
    }
    EXPECT_FALSE(QFileInfo::exists(m_temp + QStringLiteral("/escaped")));
    EXPECT_FALSE(QFileInfo::exists(m_root + QStringLiteral("/escaped")));
}

TEST_F(InstallerFlow, NoLengthLeavesTheBarAtZeroAndCancelEndsQuietly) {
    const QString apps = m_root + QStringLiteral("/Applications");
    qputenv("LARKSPAN_TEST_MARKER", (m_root + QStringLiteral("/marker")).toLocal8Bit());
    const Run noLength = install(fileRoute(m_archive, true), m_sha, apps);
    ASSERT_TRUE(noLength.outcome);
    EXPECT_EQ(noLength.outcome->kind, UpdateInstaller::Outcome::Kind::installed);
    // Only the install phase touches the bar (it turns indeterminate).
    EXPECT_TRUE(std::all_of(noLength.barValues.begin(), noLength.barValues.end(), [](int v) { return v <= 0; }));
    EXPECT_EQ(noLength.labels.first(), QStringLiteral("正在下载 2.0…"));

    // A large download cancelled at its first progress: no failure, and nothing left behind.
    const QString big = m_root + QStringLiteral("/big.tar.gz");
    writeFile(big, QByteArray(8 << 20, 'x'));
    const Run cancelled = install(fileRoute(big), m_sha, apps, Cancel::atFirstProgress, 8 << 20);
    ASSERT_TRUE(cancelled.outcome);
    EXPECT_EQ(cancelled.outcome->kind, UpdateInstaller::Outcome::Kind::cancelled);
    EXPECT_FALSE(cancelled.terminated);
    EXPECT_TRUE(leftovers(m_temp, QStringLiteral("Larkspan-*.dmg")).isEmpty());

    // The panel's close box cancels as "取消" does: the download stops and nothing is installed.
    const Run closed = install(fileRoute(big), m_sha, apps, Cancel::closeBoxAtFirstProgress, 8 << 20);
    ASSERT_TRUE(closed.outcome);
    EXPECT_EQ(closed.outcome->kind, UpdateInstaller::Outcome::Kind::cancelled);
    EXPECT_FALSE(closed.terminated);
    EXPECT_TRUE(leftovers(m_temp, QStringLiteral("Larkspan-*.dmg")).isEmpty());

    // Cancelled before the download began: it never begins.
    const qsizetype requestsBefore = s_server->requests().size();
    const Run early = install(fileRoute(m_archive), m_sha, apps, Cancel::atOnce);
    ASSERT_TRUE(early.outcome);
    EXPECT_EQ(early.outcome->kind, UpdateInstaller::Outcome::Kind::cancelled);
    EXPECT_FALSE(early.terminated);
    EXPECT_EQ(s_server->requests().size(), requestsBefore);
    EXPECT_TRUE(leftovers(m_temp, QStringLiteral("Larkspan-*.dmg")).isEmpty());
}

TEST_F(InstallerFlow, HostileDownloadsStopAtTheirLimitWithWhatHappened) {
    const QString apps = m_root + QStringLiteral("/Applications");
    makeBundle(apps + QStringLiteral("/Larkspan.app"), "A");
    const auto hostile = [](std::initializer_list<std::pair<const char*, QJsonValue>> fields) {
        QJsonObject route{{QStringLiteral("status"), 200},
                          {QStringLiteral("type"), QStringLiteral("application/gzip")}};
        for (const auto& [key, value] : fields)
            route.insert(QLatin1String(key), value);
        return route;
    };
    struct Case {
        const char* name;
        QJsonObject route;
        std::optional<qint64> size;
        QString messageStart;
        int timeoutMs = 20000;
        // The ceiling itself is the same code at any size; a smaller one keeps the test from
        // pushing half a gigabyte through TLS.
        qint64 ceiling = qint64(4) << 20;
    };
    const Case cases[] = {
        {"endless body beyond the manifest's size", hostile({{"endless", true}}), 4096,
         QStringLiteral("下载的安装包比清单写明的 ") + byteCountText(4096) + QStringLiteral(" 大，已停止")},
        {"endless body without a size", hostile({{"endless", true}}), std::nullopt,
         QStringLiteral("下载的安装包超过了 ") + byteCountText(qint64(4) << 20) +
             QStringLiteral(" 的上限，已停止")},
        {"claimed length beyond the size", hostile({{"endless", true}, {"claim", 100000000}}), 4096,
         QStringLiteral("下载的安装包比清单写明的 ") + byteCountText(4096) + QStringLiteral(" 大，已停止")},
        {"connection dropped after the headers",
         hostile({{"body", QStringLiteral("abc")}, {"then", QStringLiteral("drop")}, {"claim", 4000}}), 4096,
         QString()},
        {"body that stalls",
         hostile({{"body", QStringLiteral("abc")},
                  {"then", QStringLiteral("stall")},
                  {"stall", 20},
                  {"claim", 4000}}),
         4096, QStringLiteral("下载超时：2 秒没有收到数据"), 2000},
        {"redirect to http",
         QJsonObject{{QStringLiteral("status"), 302},
                     {QStringLiteral("location"), QStringLiteral("http://127.0.0.1:9/B.tar.gz")}},
         4096, QStringLiteral("下载地址被转到了不加密的 http 地址，已拒绝：")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Run run = install(c.route, m_sha, apps, Cancel::never, c.size, c.timeoutMs, c.ceiling);
        ASSERT_TRUE(run.outcome);
        EXPECT_EQ(run.outcome->kind, UpdateInstaller::Outcome::Kind::failed);
        EXPECT_TRUE(run.outcome->message.startsWith(c.messageStart)) << run.outcome->message.toStdString();
        EXPECT_FALSE(run.outcome->message.isEmpty());
        std::printf("%s: %s\n", c.name, qPrintable(run.outcome->message));
        EXPECT_NE(run.outcome->message, QStringLiteral("下载回来的安装包校验不通过，可能没下完整"));
        EXPECT_TRUE(leftovers(m_temp, QStringLiteral("Larkspan-*.dmg")).isEmpty());
        // The text never claims fewer bytes than arrived.
        for (const QString& label : run.labels)
            EXPECT_FALSE(label.contains(QStringLiteral("5 字节"))) << label.toStdString();
        EXPECT_TRUE(readFile(apps + QStringLiteral("/Larkspan.app/share/larkspan/Info.ini")).contains("=A"));
    }
}

TEST_F(InstallerFlow, PanelShowsAHostileVersionAsPlainText) {
    const QString picture = PlainText::redPicture(m_root);
    for (const PlainText::Hostile& hostile : PlainText::hostileStrings(picture)) {
        SCOPED_TRACE(hostile.name);
        s_server->setRoutes({{QStringLiteral("/B.tar.gz"), fileRoute(m_archive)}});
        UpdateManifest manifest{hostile.text, {},    {},  s_server->base() + QStringLiteral("/B.tar.gz"),
                                {},           m_sha, 4096};
        UpdateInstaller::Environment env{m_temp, m_root + QStringLiteral("/a/Larkspan.app"),
                                         m_root + QStringLiteral("/apps"), endedPid(), [] {}};
        UpdateInstaller installer(manifest, QUrl(manifest.downloadURL), env);
        installer.start();
        auto* label = installer.panel()->findChild<QLabel*>();
        const QString literal = QStringLiteral("正在下载 ") + hostile.text + QStringLiteral("…");
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        EXPECT_EQ(label->text(), literal);
        EXPECT_FALSE(PlainText::contains(installer.panel()->grab().toImage(), PlainText::red));
        installer.cancelTapped();
    }
}

} // namespace
