#include "Shared/UpdateInstaller.h"

#include "Platform/TlsTrust.h"

#include "support/Desktop.h"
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

#include <QThreadPool>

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

// A bundle whose "larkspan" only writes its name into $LARKSPAN_TEST_MARKER.
void makeBundle(const QString& path, const QByteArray& name) {
    writeFile(path + QStringLiteral("/bin/larkspan"), "#!/bin/sh\nprintf " + name + " > \"$LARKSPAN_TEST_MARKER\"\n", executable);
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

TEST(UpdateInstaller, ScriptWaitsThenReplacesTheBundleEvenWithHostilePaths) {
    const QString script = UpdateInstaller::replaceScript(4242, QStringLiteral("/tmp/S/Larkspan.app"), QStringLiteral("/A/Larkspan.app"));
    EXPECT_TRUE(script.startsWith(QStringLiteral(
        "#!/bin/sh\n# 等旧进程退出，最多 30 秒\ni=0\nwhile /bin/kill -0 4242 2>/dev/null; do\n"
        "    [ \"$i\" -ge 150 ] && break\n    /bin/sleep 0.2\n    i=$((i+1))\ndone\n")));
    EXPECT_FALSE(script.endsWith(QLatin1Char('\n')));
    EXPECT_FALSE(script.contains(QStringLiteral("rm -rf '/A/Larkspan.app'")));

    struct Case {
        const char* name;
        bool oldInstalled;
        bool copyFails;
    };
    const Case cases[] = {{"replace", true, false}, {"freshInstall", false, false}, {"copyFails", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString root = TestEnvironment::makeFolder(QStringLiteral("script-") + QLatin1String(c.name));
        // Quotes, command substitution, globs, a newline and CJK in every path.
        const QString hostile = QStringLiteral("it's $(touch evil) `touch evil2` *\n新 ");
        const QString apps = root + QStringLiteral("/apps ") + hostile;
        const QString target = apps + QStringLiteral("/Larkspan.app");
        const QString staging = root + QStringLiteral("/LarkspanUpdate-") + hostile;
        const QString staged = staging + QStringLiteral("/Larkspan.app");
        if (c.oldInstalled)
            makeBundle(target, "A");
        else
            QDir().mkpath(apps);
        if (!c.copyFails)
            makeBundle(staged, "B");
        else
            QDir().mkpath(staging);
        const QString marker = root + QStringLiteral("/marker");
        const QString scriptPath = root + QStringLiteral("/update.sh");
        writeFile(scriptPath, UpdateInstaller::replaceScript(endedPid(), staged, target).toUtf8());

        QProcess sh;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LARKSPAN_TEST_MARKER"), marker);
        sh.setProcessEnvironment(env);
        sh.setWorkingDirectory(root);
        sh.start(QStringLiteral("/bin/sh"), {scriptPath});
        ASSERT_TRUE(sh.waitForFinished(20000));

        const QByteArray expected = c.copyFails ? "A" : "B";
        EXPECT_EQ(readFile(marker), expected);
        EXPECT_EQ(readFile(target + QStringLiteral("/share/larkspan/Info.ini")).contains("=" + expected), true);
        EXPECT_EQ(leftovers(apps, QStringLiteral("*")), QStringList{QStringLiteral("Larkspan.app")});
        EXPECT_FALSE(QFileInfo::exists(staging));
        EXPECT_TRUE(leftovers(root, QStringLiteral("evil*")).isEmpty());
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

    enum class Cancel { never, atFirstProgress, atOnce };

    Run install(const QJsonObject& route, std::optional<QString> sha, const QString& apps, Cancel cancel = Cancel::never) {
        s_server->setRoutes({{QStringLiteral("/B.tar.gz"), route}});
        UpdateManifest manifest{QStringLiteral("2.0"), {}, {}, s_server->base() + QStringLiteral("/B.tar.gz"), {}, sha, 4096};
        Run run;
        UpdateInstaller::Environment env{m_temp, m_root + QStringLiteral("/a/Larkspan.app"), apps, endedPid(),
                                         [&run] { run.terminated = true; }};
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
        });
        QObject::connect(label, &QLabel::windowTitleChanged, [] {});
        run.labels << label->text();
        Desktop::waitUntil([&] {
            if (label->text() != run.labels.last())
                run.labels << label->text();
            return run.outcome.has_value();
        }, 30000);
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
    EXPECT_EQ(leftovers(apps, QStringLiteral("*")), QStringList{QStringLiteral("Larkspan.app")});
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
        const Run run = install(c.route, c.sha, c.apps);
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
    const Run cancelled = install(fileRoute(big), m_sha, apps, Cancel::atFirstProgress);
    ASSERT_TRUE(cancelled.outcome);
    EXPECT_EQ(cancelled.outcome->kind, UpdateInstaller::Outcome::Kind::cancelled);
    EXPECT_FALSE(cancelled.terminated);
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

} // namespace
