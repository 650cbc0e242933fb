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
#include <gtest/gtest.h>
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
        if (const qint64 pid = runningFrom(m_target + QStringLiteral("/bin/larkspan"), 0))
            ::kill(pid_t(pid), SIGKILL);
        if (m_mounted)
            Desktop::run(QStringLiteral("umount"), {QStringLiteral("-l"), m_apps});
    }

    // Installs version 1.0.0 with cmake, and publishes 2.0.0 made from the same tree.
    void installAndPublish() {
        const auto install = Desktop::run(
            QStringLiteral("cmake"),
            {QStringLiteral("--install"), buildDir(), QStringLiteral("--prefix"), m_target}, 120000);
        ASSERT_EQ(install.exitCode, 0) << install.err.constData();
        ASSERT_TRUE(QFileInfo(m_target + QStringLiteral("/bin/larkspan")).isExecutable());
        ASSERT_TRUE(
            QFileInfo::exists(m_target + QStringLiteral("/share/applications/ink.moro.larkspan.desktop")));
        setVersion(m_target, QStringLiteral("1.0.0"));

        const QString release = TestEnvironment::makeFolder(QStringLiteral("release-%1").arg(++m_round));
        ASSERT_EQ(Desktop::run(QStringLiteral("cp"), {QStringLiteral("-a"), m_target, release}).exitCode, 0);
        setVersion(release + QStringLiteral("/Larkspan.app"), QStringLiteral("2.0.0"));
        QFile marker(release + QStringLiteral("/Larkspan.app/share/larkspan/release-b"));
        ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
        marker.close();
        const QString archive = release + QStringLiteral("/Larkspan-2.0.0.tar.gz");
        ASSERT_EQ(Desktop::run(QStringLiteral("tar"),
                               {QStringLiteral("-czf"), archive, QStringLiteral("-C"), release,
                                QStringLiteral("Larkspan.app")},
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

    // Starts the installed 1.0.0, waits for its silent check to offer 2.0.0 and accepts.
    qint64 runAndAcceptOffer() {
        LarkspanProcess a;
        a.setProgram(m_target + QStringLiteral("/bin/larkspan"));
        a.setEnvironment(QStringLiteral("SSL_CERT_FILE"), m_server->caBundle());
        // Its own temporary folder: a Larkspan starting anywhere else sweeps update leftovers from
        // its temporary folder, and in a shared one that would be this download in progress.
        m_temp = TestEnvironment::makeFolder(QStringLiteral("tmp-%1").arg(m_round));
        a.setEnvironment(QStringLiteral("TMPDIR"), m_temp);
        EXPECT_TRUE(a.start());
        EXPECT_TRUE(a.waitForLog(QStringLiteral("[Larkspan] 检查更新：当前 1.0.0，清单 2.0.0"), 30000))
            << a.log().toStdString();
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
        Desktop::grabScreen(TestEnvironment::home() + QStringLiteral("/offer-%1.png").arg(m_round));
        Desktop::run(QStringLiteral("xdotool"),
                     {QStringLiteral("windowactivate"), QStringLiteral("--sync"), window});
        Desktop::run(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Return")});
        if (!a.waitForExit(60000)) {
            // What it shows instead: an alert of a failed installation, or the panel still at work.
            const QString shot = Desktop::shotPath(QStringLiteral("not-ended-%1.png").arg(m_round));
            Desktop::grabScreen(shot);
            ADD_FAILURE()
                << "the old Larkspan did not end; screenshot " << shot.toStdString() << "; temporary folder: "
                << QDir(m_temp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).join(u' ').toStdString()
                << "\n"
                << a.log().toStdString();
        }
        EXPECT_EQ(a.exitCode(), 0) << a.log().toStdString();
        return a.pid();
    }

    std::unique_ptr<UpdateServer> m_server;
    QString m_apps;
    QString m_target;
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
    // The old bundle is kept until the new one has run for a moment, then removed.
    const auto apps = [&] {
        return QDir(m_apps).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    };
    EXPECT_TRUE(
        Desktop::waitUntil([&] { return apps() == QStringList{QStringLiteral("Larkspan.app")}; }, 20000))
        << apps().join(u' ').toStdString();
    EXPECT_EQ(runningFrom(exe, old), fresh) << "the new Larkspan did not keep running";
    // Nothing of the update is left in the temporary folder: image, staging folder, script.
    const auto temp = [&] {
        return QDir(m_temp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    };
    EXPECT_TRUE(Desktop::waitUntil([&] { return temp().isEmpty(); }, 20000))
        << temp().join(u' ').toStdString();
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
