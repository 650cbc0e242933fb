#include "Shared/AppPaths.h"
#include "Shared/LaunchAtLogin.h"
#include "support/Desktop.h"
#include "support/TestEnvironment.h"
#include "support/UpdateServer.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QSettings>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString buildDir() {
    return QFileInfo(QFileInfo(LarkspanProcess::binary()).absolutePath()).absolutePath();
}

void setVersion(const QString& bundle, const QString& version) {
    QSettings info(bundle + QStringLiteral("/share/larkspan/Info.ini"), QSettings::IniFormat);
    info.setValue(QStringLiteral("Bundle/ShortVersionString"), version);
}

QString versionOf(const QString& bundle) {
    return QSettings(bundle + QStringLiteral("/share/larkspan/Info.ini"), QSettings::IniFormat)
        .value(QStringLiteral("Bundle/ShortVersionString"))
        .toString();
}

// The process, other than the one given, that runs the bundle's executable.
qint64 runningFrom(const QString& executable, qint64 except) {
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        if (!ok || pid == except)
            continue;
        if (QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget() == executable)
            return pid;
    }
    return 0;
}

void writeFeedSetting(const QString& feed) {
    const QString conf = qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/ink.moro.larkspan.conf");
    QFile::remove(conf);
    QFile file(conf);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[General]\nonboarding.completed=true\nupdate.feedURL=" + feed.toUtf8() + "\n");
}

class UpdateEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        m_server = std::make_unique<UpdateServer>(TestEnvironment::makeFolder(QStringLiteral("server")),
                                                  UpdateServer::Trust::signedByTestCA);
        ASSERT_TRUE(m_server->start());
        m_apps = TestEnvironment::home() + QStringLiteral("/Applications");
        m_target = m_apps + QStringLiteral("/Larkspan.app");
    }

    void TearDown() override {
        for (const QString& bundle : {m_target, m_running})
            if (const qint64 pid = runningFrom(bundle + QStringLiteral("/bin/larkspan"), 0))
                ::kill(pid_t(pid), SIGKILL);
        if (m_mounted)
            Desktop::run(QStringLiteral("umount"), {QStringLiteral("-l"), m_apps});
    }

    // Installs version 1.0.0 with cmake (into the applications folder unless told where), and
    // publishes 2.0.0 made from the same tree, after spoil has had its way with the release folder.
    void installAndPublish(const std::function<void(const QString& release)>& spoil = {},
                           const QString& where = {}) {
        m_running = where.isEmpty() ? m_target : where;
        const auto install = Desktop::run(
            QStringLiteral("cmake"),
            {QStringLiteral("--install"), buildDir(), QStringLiteral("--prefix"), m_running}, 120000);
        ASSERT_EQ(install.exitCode, 0) << install.err.constData();
        ASSERT_TRUE(QFileInfo(m_running + QStringLiteral("/bin/larkspan")).isExecutable());
        ASSERT_TRUE(
            QFileInfo::exists(m_running + QStringLiteral("/share/applications/ink.moro.larkspan.desktop")));
        setVersion(m_running, QStringLiteral("1.0.0"));

        const QString release = TestEnvironment::makeFolder(QStringLiteral("release-%1").arg(++m_round));
        ASSERT_EQ(Desktop::run(QStringLiteral("cp"), {QStringLiteral("-a"), m_running, release}).exitCode, 0);
        setVersion(release + QStringLiteral("/Larkspan.app"), QStringLiteral("2.0.0"));
        QFile marker(release + QStringLiteral("/Larkspan.app/share/larkspan/release-b"));
        ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
        marker.close();
        if (spoil)
            spoil(release);
        const QString archive = release + QStringLiteral("/Larkspan-2.0.0.tar.gz");
        const QStringList contents = QDir(release).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        ASSERT_EQ(Desktop::run(QStringLiteral("tar"),
                               QStringList{QStringLiteral("-czf"), archive, QStringLiteral("-C"), release} +
                                   contents,
                               120000)
                      .exitCode,
                  0);
        QFile data(archive);
        ASSERT_TRUE(data.open(QIODevice::ReadOnly));
        QCryptographicHash sha(QCryptographicHash::Sha256);
        sha.addData(&data);
        const QString manifest =
            QStringLiteral(
                R"({"version":"2.0.0","downloadURL":"%1/Larkspan-2.0.0.tar.gz","sha256":"%2","size":%3})")
                .arg(m_server->base(), QString::fromLatin1(sha.result().toHex()))
                .arg(data.size());
        m_server->setRoutes(
            {{QStringLiteral("/version.json"),
              QJsonObject{{QStringLiteral("status"), 200},
                          {QStringLiteral("type"), QStringLiteral("application/json")},
                          {QStringLiteral("body"), manifest}}},
             {QStringLiteral("/Larkspan-2.0.0.tar.gz"), QJsonObject{{QStringLiteral("file"), archive}}}});
        writeFeedSetting(m_server->base() + QStringLiteral("/version.json"));
    }

    // Starts the installed 1.0.0 and waits for its silent check to find 2.0.0.
    std::unique_ptr<LarkspanProcess> startOld() {
        auto old = std::make_unique<LarkspanProcess>();
        old->setProgram(m_running + QStringLiteral("/bin/larkspan"));
        old->setEnvironment(QStringLiteral("SSL_CERT_FILE"), m_server->caBundle());
        // Its own temporary folder: a Larkspan starting anywhere else sweeps update leftovers from
        // its temporary folder, and in a shared one that would be this download in progress.
        m_temp = TestEnvironment::makeFolder(QStringLiteral("tmp-%1").arg(m_round));
        old->setEnvironment(QStringLiteral("TMPDIR"), m_temp);
        EXPECT_TRUE(old->start());
        EXPECT_TRUE(old->waitForLog(QStringLiteral("[Larkspan] 检查更新：当前 1.0.0，清单 2.0.0"), 30000))
            << old->log().toStdString();
        return old;
    }

    // Accepts the offer with Return; answers the offer's window.
    QString acceptOffer() {
        // The offer: Larkspan's one window larger than the tray icon (the guide is done).
        QString window;
        Desktop::waitUntil(
            [&] {
                for (const auto& [id, geometry] : Desktop::larkspanWindows())
                    if (geometry.height() > 64)
                        window = id;
                return !window.isEmpty();
            },
            10000);
        EXPECT_FALSE(window.isEmpty()) << "no offer alert";
        QThread::msleep(300);
        Desktop::grabScreen(Desktop::shotPath(QStringLiteral("offer-%1.png").arg(m_round)));
        Desktop::run(QStringLiteral("xdotool"),
                     {QStringLiteral("windowactivate"), QStringLiteral("--sync"), window});
        Desktop::run(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Return")});
        return window;
    }

    // Starts the installed 1.0.0, accepts the offer of 2.0.0 and waits for the old process to end.
    qint64 runAndAcceptOffer() {
        const auto old = startOld();
        const qint64 pid = old->pid();
        acceptOffer();
        if (!old->waitForExit(60000)) {
            // What it shows instead: an alert of a failed installation, or the panel still at work.
            const QString shot = Desktop::shotPath(QStringLiteral("not-ended-%1.png").arg(m_round));
            Desktop::grabScreen(shot);
            ADD_FAILURE()
                << "the old Larkspan did not end; screenshot " << shot.toStdString() << "; temporary folder: "
                << QDir(m_temp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).join(u' ').toStdString()
                << "\n"
                << old->log().toStdString();
        }
        EXPECT_EQ(old->exitCode(), 0) << old->log().toStdString();
        return pid;
    }

    QStringList temporaryFiles() const {
        return QDir(m_temp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }

    std::unique_ptr<UpdateServer> m_server;
    QString m_apps;
    QString m_target;  // where the update installs: the applications folder's bundle
    QString m_running; // where 1.0.0 runs from
    QString m_temp;
    bool m_mounted = false;
    int m_round = 0;
};

TEST_F(UpdateEndToEnd, OfferAcceptedInstallsTheNewBundleAndStartsIt) {
    installAndPublish();
    const qint64 old = runAndAcceptOffer();
    const QString exe = m_target + QStringLiteral("/bin/larkspan");
    qint64 fresh = 0;
    ASSERT_TRUE(Desktop::waitUntil([&] { return (fresh = runningFrom(exe, old)) != 0; }, 40000))
        << "the new Larkspan did not start";
    EXPECT_EQ(versionOf(m_target), QStringLiteral("2.0.0"));
    EXPECT_TRUE(QFileInfo::exists(m_target + QStringLiteral("/share/larkspan/release-b")));
    // The old bundle is kept, set aside, while the new one is watched: minutes after its report,
    // unless it quits cleanly before.
    const auto apps = [&] {
        return QDir(m_apps).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    };
    const auto reported = [&] {
        for (const QString& staging : QDir(m_temp).entryList({QStringLiteral("LarkspanUpdate-*")}, QDir::Dirs))
            if (QFileInfo(m_temp + QLatin1Char('/') + staging + QStringLiteral("/launched")).size() > 0)
                return true;
        return false;
    };
    ASSERT_TRUE(Desktop::waitUntil(reported, 60000)) << "the new Larkspan did not report its launch";
    QThread::msleep(3000);
    ASSERT_EQ(apps().size(), 2) << apps().join(u' ').toStdString();
    EXPECT_TRUE(apps().last().startsWith(QStringLiteral(".Larkspan.app.old-")) ||
                apps().first().startsWith(QStringLiteral(".Larkspan.app.old-")))
        << apps().join(u' ').toStdString();
    EXPECT_EQ(runningFrom(exe, old), fresh) << "the new Larkspan did not keep running";
    // A clean quit (the session's end sends SIGTERM) keeps the new version and ends the watch.
    ::kill(pid_t(fresh), SIGTERM);
    EXPECT_TRUE(
        Desktop::waitUntil([&] { return apps() == QStringList{QStringLiteral("Larkspan.app")}; }, 20000))
        << apps().join(u' ').toStdString();
    EXPECT_EQ(versionOf(m_target), QStringLiteral("2.0.0"));
    // Nothing of the update is left in the temporary folder: image, staging folder, script.
    EXPECT_TRUE(Desktop::waitUntil([&] { return temporaryFiles().isEmpty(); }, 20000))
        << temporaryFiles().join(u' ').toStdString();
}

TEST_F(UpdateEndToEnd, NewBuildThatFailsAfterThreeSecondsIsRolledBack) {
    // What an earlier test installed here is not this test's old bundle.
    QDir(m_target).removeRecursively();
    // The new build starts the real Larkspan, and fails with an error 3 s later.
    installAndPublish([](const QString& release) {
        const QString bin = release + QStringLiteral("/Larkspan.app/bin/");
        ASSERT_TRUE(QFile::rename(bin + QStringLiteral("larkspan"), bin + QStringLiteral("larkspan-real")));
        QFile wrapper(bin + QStringLiteral("larkspan"));
        ASSERT_TRUE(wrapper.open(QIODevice::WriteOnly));
        wrapper.write("#!/bin/sh\n\"$(dirname \"$0\")/larkspan-real\" \"$@\" &\n/bin/sleep 3\nkill $!\nwait "
                      "$!\nexit 1\n");
        wrapper.close();
        ASSERT_TRUE(
            wrapper.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    });
    const qint64 old = runAndAcceptOffer();
    const QString exe = m_target + QStringLiteral("/bin/larkspan");
    // The old Larkspan is back: its bundle in place, running, and nothing of the new one left.
    qint64 back = 0;
    ASSERT_TRUE(Desktop::waitUntil(
        [&] {
            back = runningFrom(exe, old);
            return back != 0 && versionOf(m_target) == QStringLiteral("1.0.0");
        },
        90000))
        << "the old Larkspan did not come back; "
        << QDir(m_apps)
               .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)
               .join(u' ')
               .toStdString();
    EXPECT_FALSE(QFileInfo::exists(m_target + QStringLiteral("/share/larkspan/release-b")));
    EXPECT_FALSE(QFileInfo::exists(m_target + QStringLiteral("/bin/larkspan-real")));
    EXPECT_EQ(QDir(m_apps).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{QStringLiteral("Larkspan.app")});
    // Its launch shows why: the alert of the failed update, from the restarted process.
    std::optional<QString> alert;
    ASSERT_TRUE(Desktop::waitUntil(
        [&] {
            for (const auto& [id, geometry] : Desktop::larkspanWindows())
                if (geometry.height() > 64 &&
                    Desktop::run(QStringLiteral("xdotool"), {QStringLiteral("getwindowpid"), id})
                            .out.trimmed() == QByteArray::number(back))
                    alert = id;
            return alert.has_value();
        },
        30000))
        << "no note of the failed update";
    QThread::msleep(500);
    const QString shot = Desktop::shotPath(QStringLiteral("rolled-back.png"));
    Desktop::grabScreen(shot);
    std::printf("screenshot: %s\n", qPrintable(shot));
    EXPECT_TRUE(Desktop::waitUntil([&] { return runningFrom(exe, old) == back; }, 3000));
    // The note is shown once: the file the script left is taken with it.
    EXPECT_FALSE(QFileInfo::exists(
        QStringLiteral("%1/ink.moro.larkspan.update-failed").arg(qEnvironmentVariable("XDG_CONFIG_HOME"))));
    EXPECT_TRUE(Desktop::waitUntil([&] { return temporaryFiles().isEmpty(); }, 20000))
        << temporaryFiles().join(u' ').toStdString();
}

TEST_F(UpdateEndToEnd, FailedCopyKeepsTheOldBundleAndReopensIt) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to mount a small file system for the full disk";
    // A folder just large enough for one bundle: the copy of the new one runs out of space.
    const auto size =
        Desktop::run(QStringLiteral("du"), {QStringLiteral("-sk"), buildDir() + QStringLiteral("/bin")});
    const qint64 kb = QString::fromUtf8(size.out).split(QLatin1Char('\t')).value(0).toLongLong() + 2048;
    QDir().mkpath(m_apps);
    ASSERT_EQ(Desktop::run(QStringLiteral("mount"),
                           {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                            QStringLiteral("size=%1k").arg(kb), QStringLiteral("tmpfs"), m_apps})
                  .exitCode,
              0);
    m_mounted = true;
    installAndPublish();
    const qint64 old = runAndAcceptOffer();
    const QString exe = m_target + QStringLiteral("/bin/larkspan");
    ASSERT_TRUE(Desktop::waitUntil([&] { return runningFrom(exe, old) != 0; }, 40000))
        << "the old Larkspan was not reopened";
    EXPECT_EQ(versionOf(m_target), QStringLiteral("1.0.0"));
    EXPECT_FALSE(QFileInfo::exists(m_target + QStringLiteral("/share/larkspan/release-b")));
    EXPECT_EQ(QDir(m_apps).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{QStringLiteral("Larkspan.app")});
}

} // namespace

namespace {

// The alert that took the place of the offer: a Larkspan window of that title, larger than the icon.
std::optional<QString> alertOtherThan(const QString& offer) {
    for (const auto& [id, geometry] : Desktop::larkspanWindows())
        if (id != offer && geometry.height() > 64 &&
            QString::fromUtf8(
                Desktop::run(QStringLiteral("xdotool"), {QStringLiteral("getwindowname"), id}).out)
                    .trimmed() == QStringLiteral("Larkspan"))
            return id;
    return std::nullopt;
}

QString database() {
    return AppPaths::applicationSupport() + QStringLiteral("/clip.db");
}

QString sql(const QString& query) {
    const auto result =
        Desktop::run(QStringLiteral("sqlite3"),
                     {QStringLiteral("-cmd"), QStringLiteral(".timeout 5000"), database(), query});
    return QString::fromUtf8(result.out).trimmed();
}

bool makeLink(const QString& target, const QString& link) {
    return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()) == 0;
}

struct Hostile {
    const char* name;
    std::function<void(const QString& release)> spoil;
};

class HostileBundle : public UpdateEndToEnd, public ::testing::WithParamInterface<Hostile> {};

TEST_P(HostileBundle, IsRefusedAndTheOldLarkspanKeepsRecording) {
    installAndPublish(GetParam().spoil);
    const auto old = startOld();
    const QString offer = acceptOffer();
    std::optional<QString> alert;
    ASSERT_TRUE(Desktop::waitUntil([&] { return (alert = alertOtherThan(offer)).has_value(); }, 60000))
        << "no refusal shown\n"
        << old->log().toStdString();
    QThread::msleep(300);
    const QString shot =
        Desktop::shotPath(QStringLiteral("refused-%1.png").arg(QString::fromUtf8(GetParam().name)));
    Desktop::grabScreen(shot);
    std::printf("screenshot: %s\n", qPrintable(shot));
    EXPECT_TRUE(old->isRunning()) << old->log().toStdString();

    // The installed bundle is untouched, and nothing of the refused one is left anywhere.
    EXPECT_EQ(versionOf(m_target), QStringLiteral("1.0.0"));
    EXPECT_FALSE(QFileInfo::exists(m_target + QStringLiteral("/share/larkspan/release-b")));
    EXPECT_EQ(QDir(m_apps).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{QStringLiteral("Larkspan.app")});
    EXPECT_TRUE(Desktop::waitUntil([&] { return temporaryFiles().isEmpty(); }, 10000))
        << temporaryFiles().join(u' ').toStdString();

    // The old Larkspan goes on recording copies, with the alert still open.
    const QString text = QStringLiteral("copied after a refused update %1").arg(GetParam().name);
    EXPECT_TRUE(Desktop::waitUntil(
        [&] {
            Desktop::run(QStringLiteral("xclip"), {QStringLiteral("-selection"), QStringLiteral("clipboard")},
                         10000, text.toUtf8());
            return Desktop::waitUntil(
                [&] {
                    return sql(QStringLiteral("select count(*) from clip_item where preview = '%1'")
                                   .arg(text)) == QStringLiteral("1");
                },
                2000);
        },
        20000))
        << sql(QStringLiteral("select preview from clip_item")).toStdString();

    // The alert is answered, and the old Larkspan still ends cleanly.
    Desktop::run(QStringLiteral("xdotool"),
                 {QStringLiteral("windowactivate"), QStringLiteral("--sync"), *alert});
    Desktop::run(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Return")});
    EXPECT_TRUE(Desktop::waitUntil([&] { return !alertOtherThan(offer).has_value(); }, 5000));
    EXPECT_TRUE(old->isRunning());
    old->signal(SIGTERM);
    ASSERT_TRUE(old->waitForExit(15000));
    EXPECT_EQ(old->exitCode(), 0) << old->log().toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostileBundle,
    ::testing::Values(
        // bin leads out of the bundle, to a complete-looking bin beside it.
        Hostile{"binLeadsOutside",
                [](const QString& release) {
                    const QString app = release + QStringLiteral("/Larkspan.app");
                    ASSERT_TRUE(QDir().mkpath(release + QStringLiteral("/payload")));
                    ASSERT_TRUE(QDir().rename(app + QStringLiteral("/bin"),
                                              release + QStringLiteral("/payload/bin")));
                    ASSERT_TRUE(makeLink(QStringLiteral("../payload/bin"), app + QStringLiteral("/bin")));
                }},
        Hostile{
            "executableNotExecutable",
            [](const QString& release) {
                ASSERT_EQ(
                    ::chmod(
                        QFile::encodeName(release + QStringLiteral("/Larkspan.app/bin/larkspan")).constData(),
                        0644),
                    0);
            }},
        Hostile{"withoutInfo",
                [](const QString& release) {
                    ASSERT_TRUE(
                        QFile::remove(release + QStringLiteral("/Larkspan.app/share/larkspan/Info.ini")));
                }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateEndToEnd, LoginItemFollowsTheBundleTheUpdateMovedIntoApplications) {
    // 1.0.0 runs from outside the applications folder, with launch at login switched on there.
    const QString elsewhere =
        TestEnvironment::makeFolder(QStringLiteral("Downloads")) + QStringLiteral("/Larkspan.app");
    installAndPublish({}, elsewhere);
    const QString entry = LaunchAtLogin::entryPath();
    QDir().mkpath(QFileInfo(entry).absolutePath());
    {
        QFile file(entry);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("[Desktop Entry]\nType=Application\nName=Larkspan\nExec=" +
                   LaunchAtLogin::execLine(elsewhere + QStringLiteral("/bin/larkspan"))->toUtf8() + "\n");
    }
    const qint64 old = runAndAcceptOffer();
    const QString exe = m_target + QStringLiteral("/bin/larkspan");
    ASSERT_TRUE(Desktop::waitUntil([&] { return runningFrom(exe, old) != 0; }, 40000))
        << "the new Larkspan did not start";
    EXPECT_EQ(versionOf(m_target), QStringLiteral("2.0.0"));

    // The entry now starts the bundle in the applications folder, and is otherwise as it was.
    const auto lines = [&] {
        QFile file(entry);
        return file.open(QIODevice::ReadOnly)
                   ? QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts)
                   : QStringList();
    };
    const QStringList wanted{QStringLiteral("[Desktop Entry]"), QStringLiteral("Type=Application"),
                             QStringLiteral("Name=Larkspan"),
                             QStringLiteral("Exec=") + *LaunchAtLogin::execLine(exe)};
    EXPECT_TRUE(Desktop::waitUntil([&] { return lines() == wanted; }, 20000))
        << lines().join(u'\n').toStdString();
    // The copy it ran from is not the update's to remove.
    EXPECT_EQ(versionOf(elsewhere), QStringLiteral("1.0.0"));
    // Once the new Larkspan quits cleanly, the replace script is done (it removes itself last): it
    // no longer watches the new process.
    const qint64 fresh = runningFrom(exe, old);
    ASSERT_NE(fresh, 0) << "the new Larkspan did not keep running";
    ::kill(pid_t(fresh), SIGTERM);
    EXPECT_TRUE(Desktop::waitUntil([&] { return temporaryFiles().isEmpty(); }, 20000))
        << temporaryFiles().join(u' ').toStdString();
}

} // namespace
