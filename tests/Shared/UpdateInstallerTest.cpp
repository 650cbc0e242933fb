/*
 * Takes UpdateInstaller from download to replaced bundle against a local HTTPS server. For each
 * test the fixture builds a bundle "B", its archive and its digest in a new folder. The helper
 * install serves one route, runs an installer until it reports an outcome and returns what was
 * observed on the way. The tests then look at the disk: which bundle is in place, and whether
 * archives or unpacking folders were left behind. The server is shared by the suite, so each run
 * sets its own route first.
 */
#include "Shared/UpdateInstaller.h"

#include "Platform/TlsTrust.h"
#include "Shared/ByteCountText.h"

#include "support/Desktop.h"
#include "support/PlainText.h"
#include "support/TestEnvironment.h"
#include "support/UpdateBundles.h"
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
using namespace UpdateBundles;

class InstallerFlow : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_server = new UpdateServer(TestEnvironment::makeFolder(QStringLiteral("server")),
                                    UpdateServer::Trust::signedByTestCA);
        ASSERT_TRUE(s_server->start());
        qputenv("SSL_CERT_FILE", s_server->caBundle().toLocal8Bit());
        // Exactly the test authority must have been read; otherwise each download would end at the
        // handshake.
        ASSERT_EQ(TlsTrust::environmentAuthorityCount(), 1);
    }
    static void TearDownTestSuite() { delete s_server; }

    void SetUp() override {
        // A new folder per test keeps one test's files, and the detached script it may have
        // started, away from the next.
        m_root = TestEnvironment::makeFolder(QStringLiteral("flow-%1").arg(++s_count));
        m_temp = m_root + QStringLiteral("/tmp");
        QDir().mkpath(m_temp);
        // The letter is the bundle's version and tells the new bundle from the installed "A".
        makeBundle(m_root + QStringLiteral("/b/Larkspan.app"), "B");
        m_archive = tarOf(m_root + QStringLiteral("/b"), QStringLiteral("Larkspan.app"),
                          m_root + QStringLiteral("/B.tar.gz"));
        m_sha = QString::fromLatin1(
            QCryptographicHash::hash(readFile(m_archive), QCryptographicHash::Sha256).toHex());
    }

    // An empty outcome means the installer did not finish in time, so callers check it before the
    // rest. The first label is the text shown right after the start; the others follow in order of
    // change.
    struct Run {
        std::optional<UpdateInstaller::Outcome> outcome;
        bool terminated = false;
        QList<int> barValues;
        QStringList labels;
    };

    // When the run is cancelled: not at all, from inside a progress update, before events are
    // handled, or through the panel's close box.
    enum class Cancel { never, atFirstProgress, atOnce, closeBoxAtFirstProgress };

    // The size is what the manifest claims and acts as a limit on the download; without one,
    // downloadCeiling takes over.
    Run install(const QJsonObject& route, std::optional<QString> sha, const QString& apps,
                Cancel cancel = Cancel::never, std::optional<qint64> size = 4096,
                int transferTimeoutMs = 60000, qint64 downloadCeiling = UpdateInstaller::maxDownloadBytes) {
        s_server->setRoutes({{QStringLiteral("/B.tar.gz"), route}});
        UpdateManifest manifest{
            QStringLiteral("2.0"), {}, {}, s_server->base() + QStringLiteral("/B.tar.gz"), {}, sha, size};
        // Declared before the installer, because the callbacks write into it and it has to outlive
        // them.
        Run run;
        // The process to wait for has already ended, so the script can go ahead at once.
        // Terminating only sets a flag, since really quitting would end the test program.
        UpdateInstaller::Environment env{m_temp,
                                         m_root + QStringLiteral("/a/Larkspan.app"),
                                         apps,
                                         endedPid(),
                                         [&run] { run.terminated = true; },
                                         QString(),
                                         transferTimeoutMs,
                                         downloadCeiling};
        // The stand-in reports at once and runs for 3 s.
        env.settle = std::chrono::seconds(1);
        UpdateInstaller installer(manifest, QUrl(manifest.downloadURL), env);
        // Set before the start, and checks that an outcome is reported no more than once, also
        // after a cancel.
        installer.onFinish = [&run](const UpdateInstaller::Outcome& o) {
            EXPECT_FALSE(run.outcome.has_value()) << "finished twice";
            run.outcome = o;
        };
        installer.start();
        // No event has been handled yet, so the download cannot have begun.
        if (cancel == Cancel::atOnce) {
            installer.cancelTapped();
            // The authorities read on a worker arrive after the cancel, to an installer still there.
            QThreadPool::globalInstance()->waitForDone();
            QCoreApplication::processEvents();
        }
        auto* bar = installer.panel()->findChild<QProgressBar*>();
        auto* label = installer.panel()->findChild<QLabel*>();
        // Cancelling from here calls back into the installer while it is updating its own bar, so
        // it has to cope with being stopped inside a progress report.
        QObject::connect(bar, &QProgressBar::valueChanged, [&](int v) {
            run.barValues << v;
            if (cancel == Cancel::atFirstProgress)
                installer.cancelTapped();
            if (cancel == Cancel::closeBoxAtFirstProgress)
                installer.panel()->close();
        });
        QObject::connect(label, &QLabel::windowTitleChanged, [] {});
        run.labels << label->text();
        // Labels are polled while waiting, so a text that appears and goes between two polls is
        // not recorded, and a repeated text is added only once.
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

// With noLength the server states no length, so the installer has no total to measure progress
// against.
QJsonObject fileRoute(const QString& path, bool noLength = false) {
    return {{QStringLiteral("status"), 200},
            {QStringLiteral("type"), QStringLiteral("application/gzip")},
            {QStringLiteral("file"), path},
            {QStringLiteral("nolength"), noLength}};
}

TEST_F(InstallerFlow, VerifiedDownloadIsStagedAndTheScriptReplacesTheBundle) {
    const QString apps = m_root + QStringLiteral("/Applications");
    makeBundle(apps + QStringLiteral("/Larkspan.app"), "A");
    // The started bundle leaves its letter in this file. The variable has to be set before the
    // installation, so that the detached script and the program it starts inherit it.
    qputenv("LARKSPAN_TEST_MARKER", (m_root + QStringLiteral("/marker")).toLocal8Bit());
    // The digest is passed in upper case to show that letter case does not matter.
    const Run run = install(fileRoute(m_archive), m_sha.toUpper(), apps);
    ASSERT_TRUE(run.outcome);
    EXPECT_EQ(run.outcome->kind, UpdateInstaller::Outcome::Kind::installed)
        << run.outcome->message.toStdString();
    // The application is asked to quit on success, to make way for the script.
    EXPECT_TRUE(run.terminated);
    EXPECT_TRUE(run.labels.contains(QStringLiteral("正在安装…")));
    EXPECT_TRUE(run.labels.first().startsWith(QStringLiteral("正在下载 2.0…")));
    // The detached script finds the old process gone, swaps the bundles and starts the new one.
    EXPECT_TRUE(
        Desktop::waitUntil([&] { return readFile(m_root + QStringLiteral("/marker")) == "B"; }, 20000));
    // The old bundle goes once the new one has been seen running.
    EXPECT_TRUE(Desktop::waitUntil(
        [&] { return leftovers(apps, QStringLiteral("*")) == QStringList{QStringLiteral("Larkspan.app")}; },
        10000))
        << leftovers(apps, QStringLiteral("*")).join(QLatin1Char(' ')).toStdString();
    // The verified archive and the unpacking folder must be gone as well, not just the old bundle.
    EXPECT_TRUE(leftovers(m_temp, QStringLiteral("Larkspan-*.dmg")).isEmpty());
    EXPECT_TRUE(leftovers(m_temp, QStringLiteral("LarkspanMount-*")).isEmpty());
}

TEST_F(InstallerFlow, BadDownloadsFailWithTheirMessageAndInstallNothing) {
    const QString apps = m_root + QStringLiteral("/Applications");
    makeBundle(apps + QStringLiteral("/Larkspan.app"), "A");
    const QString root = m_root;
    // The archive is sound but its folder lacks the .app ending, so no application is found in it.
    makeBundle(root + QStringLiteral("/noapp/Larkspan"), "X");
    const QString noApp = tarOf(root + QStringLiteral("/noapp"), QStringLiteral("Larkspan"),
                                root + QStringLiteral("/noapp.tar.gz"));
    const QString evil = root + QStringLiteral("/evil.tar");
    // Python's tarfile writes the name just as given. Unpacked literally,
    // "Larkspan.app/../../escaped" would land one level above the unpacking folder.
    Desktop::run(QStringLiteral("python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import "
                                 "tarfile,io,sys\nt=tarfile.open(sys.argv[1],'w')\ni=tarfile.TarInfo('"
                                 "Larkspan.app/../../escaped')\n"
                                 "i.size=1\nt.addfile(i,io.BytesIO(b'x'))\nt.close()"),
                  evil});
    // Both archives get their correct digest, so they pass the checksum and fail only on their
    // contents.
    const QString noAppSha =
        QString::fromLatin1(QCryptographicHash::hash(readFile(noApp), QCryptographicHash::Sha256).toHex());
    const QString evilSha =
        QString::fromLatin1(QCryptographicHash::hash(readFile(evil), QCryptographicHash::Sha256).toHex());

    struct Case {
        const char* name;
        QJsonObject route;
        std::optional<QString> sha;
        QString apps;
        QString message;
    };
    const QString checksum = QStringLiteral("下载回来的安装包校验不通过，可能没下完整");
    // A missing digest and an empty one are refused just like a wrong one, so nothing is installed
    // unchecked. The 404 page ends in the same text. Folders cannot be created under /proc,
    // whoever runs the test, which makes that target unwritable.
    const Case cases[] = {
        {"wrongDigest", fileRoute(m_archive), QString(64, QLatin1Char('0')), apps, checksum},
        {"noDigest", fileRoute(m_archive), std::nullopt, apps, checksum},
        {"emptyDigest", fileRoute(m_archive), QString(), apps, checksum},
        {"errorPage",
         {{QStringLiteral("status"), 404}, {QStringLiteral("body"), QStringLiteral("nope")}},
         m_sha,
         apps,
         checksum},
        {"noApp", fileRoute(noApp), noAppSha, apps, QStringLiteral("安装包里没有找到应用")},
        {"traversal", fileRoute(evil), evilSha, apps, QStringLiteral("打不开下载回来的磁盘映像")},
        {"unwritableTarget", fileRoute(m_archive), m_sha, QStringLiteral("/proc/larkspan-test/Applications"),
         QStringLiteral("没有权限写入 "
                        "/proc/larkspan-test/"
                        "Applications。可以改好这个文件夹的权限后再更新，或到下载页手动下载，解开后把 "
                        "Larkspan.app 放进这个文件夹。")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The manifest gives the file's own size.
        const QString file = c.route.value(QStringLiteral("file")).toString();
        const Run run =
            install(c.route, c.sha, c.apps, Cancel::never, file.isEmpty() ? 4096 : QFileInfo(file).size());
        ASSERT_TRUE(run.outcome);
        EXPECT_EQ(run.outcome->kind, UpdateInstaller::Outcome::Kind::failed)
            << run.outcome->message.toStdString();
        EXPECT_EQ(run.outcome->message, c.message);
        // The running application must stay open when the update fails.
        EXPECT_FALSE(run.terminated);
        EXPECT_TRUE(leftovers(m_temp, QStringLiteral("Larkspan-*.dmg")).isEmpty());
        EXPECT_TRUE(leftovers(m_temp, QStringLiteral("larkspan-update-*")).isEmpty());
        // This reads the folder set up above, also in the case whose own target is under /proc:
        // the old version must still be there.
        EXPECT_EQ(readFile(apps + QStringLiteral("/Larkspan.app/share/larkspan/Info.ini")),
                  QByteArray("[Bundle]\nShortVersionString=A\n"));
    }
    // These are the two folders above a possible unpacking place, where the escaping entry would
    // have appeared.
    EXPECT_FALSE(QFileInfo::exists(m_temp + QStringLiteral("/escaped")));
    EXPECT_FALSE(QFileInfo::exists(m_root + QStringLiteral("/escaped")));
}

TEST_F(InstallerFlow, NoLengthLeavesTheBarAtZeroAndCancelEndsQuietly) {
    const QString apps = m_root + QStringLiteral("/Applications");
    qputenv("LARKSPAN_TEST_MARKER", (m_root + QStringLiteral("/marker")).toLocal8Bit());
    // No bundle was put into this folder beforehand, so the run also shows an installation with
    // nothing to replace.
    const Run noLength = install(fileRoute(m_archive, true), m_sha, apps);
    ASSERT_TRUE(noLength.outcome);
    EXPECT_EQ(noLength.outcome->kind, UpdateInstaller::Outcome::Kind::installed);
    // Only the install phase touches the bar (it turns indeterminate).
    EXPECT_TRUE(
        std::all_of(noLength.barValues.begin(), noLength.barValues.end(), [](int v) { return v <= 0; }));
    EXPECT_EQ(noLength.labels.first(), QStringLiteral("正在下载 2.0…"));

    // A large download cancelled at its first progress: no failure, and nothing left behind.
    const QString big = m_root + QStringLiteral("/big.tar.gz");
    writeFile(big, QByteArray(8 << 20, 'x'));
    // The digest belongs to the other archive, so a download that ran to its end would fail the
    // checksum. The outcome "cancelled" therefore shows that the stop came first. The size matches
    // the 8 MiB file, which keeps the size limit from stepping in.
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
    // Starts from an ordinary successful archive response and adds the misbehaviour as extra
    // fields.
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
        // Only the beginning is compared. An empty text matches any message, so the dropped
        // connection is held only to the general checks in the loop.
        QString messageStart;
        int timeoutMs = 20000;
        // The ceiling itself is the same code at any size; a smaller one keeps the test from
        // pushing half a gigabyte through TLS.
        qint64 ceiling = qint64(4) << 20;
    };
    // An endless body can end only through a limit: the manifest's 4096 bytes, or without a size
    // the ceiling of 4 << 20, which is 4,194,304 bytes. The stalled body pauses for 20 seconds
    // against a timeout of 2, so the timeout comes first, and its text names those 2 seconds. The
    // redirect is refused because it leaves https.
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
        // The checksum text would hide the real cause, so these failures need a message of their
        // own.
        EXPECT_NE(run.outcome->message, QStringLiteral("下载回来的安装包校验不通过，可能没下完整"));
        EXPECT_TRUE(leftovers(m_temp, QStringLiteral("Larkspan-*.dmg")).isEmpty());
        // The text never claims fewer bytes than arrived.
        for (const QString& label : run.labels)
            EXPECT_FALSE(label.contains(QStringLiteral("5 字节"))) << label.toStdString();
        // The installed bundle must still be version A after each of these failures.
        EXPECT_TRUE(readFile(apps + QStringLiteral("/Larkspan.app/share/larkspan/Info.ini")).contains("=A"));
    }
}

TEST_F(InstallerFlow, PanelShowsAHostileVersionAsPlainText) {
    // The hostile strings get the path of a red picture, so a label that interpreted markup would
    // show red.
    const QString picture = PlainText::redPicture(m_root);
    for (const PlainText::Hostile& hostile : PlainText::hostileStrings(picture)) {
        SCOPED_TRACE(hostile.name);
        s_server->setRoutes({{QStringLiteral("/B.tar.gz"), fileRoute(m_archive)}});
        // The hostile text takes the place of the version, which the panel puts into its label.
        UpdateManifest manifest{hostile.text, {},    {},  s_server->base() + QStringLiteral("/B.tar.gz"),
                                {},           m_sha, 4096};
        UpdateInstaller::Environment env{m_temp, m_root + QStringLiteral("/a/Larkspan.app"),
                                         m_root + QStringLiteral("/apps"), endedPid(), [] {}};
        UpdateInstaller installer(manifest, QUrl(manifest.downloadURL), env);
        installer.start();
        auto* label = installer.panel()->findChild<QLabel*>();
        const QString literal = QStringLiteral("正在下载 ") + hostile.text + QStringLiteral("…");
        // The text alone proves little, since a label returns the same string when it renders it
        // as markup. The format and the picture taken below settle it.
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        EXPECT_EQ(label->text(), literal);
        EXPECT_FALSE(PlainText::contains(installer.panel()->grab().toImage(), PlainText::red));
        // Ends the run before the installer goes out of scope; the outcome does not matter here.
        installer.cancelTapped();
    }
}

} // namespace
