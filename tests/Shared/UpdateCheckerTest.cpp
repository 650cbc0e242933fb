/*
 * Runs UpdateChecker against a local HTTPS server and checks which alerts, stored values and
 * installers follow. A test sets the server's routes, builds a Harness pointing at the feed, and
 * waits for checkFinished. The Harness answers alerts with a preset number and records alerts,
 * opened addresses, activations and installers. The server is shared by the whole suite, so routes
 * have to be set before the check that should see them.
 */
#include "Shared/UpdateChecker.h"

#include "Platform/TlsTrust.h"
#include "Platform/UserDefaults.h"
#include "Shared/AppSettings.h"
#include "Shared/UpdateInstaller.h"
#include "support/Desktop.h"
#include "support/TestEnvironment.h"
#include "support/UpdateServer.h"

#include <QJsonObject>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

QJsonObject route(int status, const QString& type, const QString& body) {
    return {{QStringLiteral("status"), status}, {QStringLiteral("type"), type}, {QStringLiteral("body"), body}};
}

// A checker over private defaults whose alerts are answered by the test.
struct Harness {
    explicit Harness(const QString& feed, const QString& currentVersion = QStringLiteral("1.0")) {
        // Numbers the defaults domains, so the last notified version stored by one harness is not
        // seen by the next.
        static int count = 0;
        defaults = std::make_unique<UserDefaults>(QStringLiteral("update-test-%1").arg(++count));
        defaults->set(QStringLiteral("update.feedURL"), feed);
        settings = std::make_unique<AppSettings>(*defaults, false);
        // The callbacks capture this, so a Harness has to stay at the address where it was built.
        // They read answer when an alert comes up, so a test can change it after construction.
        UpdateChecker::Environment env{currentVersion, QStringLiteral("Test OS 1"),
                                       [this](const UpdateChecker::Alert& alert) {
                                           alerts << alert;
                                           return answer;
                                       },
                                       [this](const QUrl& url) { opened << url; },
                                       [this] { ++activations; },
                                       [this](const UpdateManifest& m, const QUrl& url) {
                                           ++installersMade;
                                           // The counter was raised first, so the folders start at
                                           // inst1. Only the download folder is filled in: no test
                                           // here gets as far as replacing a bundle.
                                           UpdateInstaller::Environment e{TestEnvironment::makeFolder(QStringLiteral("inst%1").arg(installersMade)),
                                                                          {}, {}, 0, {}};
                                           return std::make_unique<UpdateInstaller>(m, url, e);
                                       }};
        checker = std::make_unique<UpdateChecker>(*settings, *defaults, std::move(env));
    }

    void check(bool interactive) {
        // The spy is attached before the check starts; wait then runs the event loop until the
        // next signal, for at most 20 seconds. A timeout is recorded, but the calling test goes
        // on.
        QSignalSpy done(checker.get(), &UpdateChecker::checkFinished);
        checker->check(interactive);
        EXPECT_TRUE(done.wait(20000));
    }

    // Each of these three is built from the ones before it, and destruction runs the other way:
    // the checker goes before the settings and defaults it was given.
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<AppSettings> settings;
    std::unique_ptr<UpdateChecker> checker;
    QList<UpdateChecker::Alert> alerts;
    QList<QUrl> opened;
    // Tests set 0 to take the first action of an alert: the website after a failed check, the
    // installation after an offer.
    int answer = 2;
    int activations = 0;
    int installersMade = 0;
};

class UpdateCheck : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Started once for the suite and deleted after its last test.
        s_server = new UpdateServer(TestEnvironment::makeFolder(QStringLiteral("trusted")), UpdateServer::Trust::signedByTestCA);
        ASSERT_TRUE(s_server->start());
        // The private CA bundle is the only extra trust the requests get.
        qputenv("SSL_CERT_FILE", s_server->caBundle().toLocal8Bit());
        // Confirms that the bundle named in the environment was read; without it the checks would
        // fail at the handshake instead of at what they test.
        ASSERT_EQ(TlsTrust::environmentAuthorityCount(), 1);
    }
    static void TearDownTestSuite() { delete s_server; }

    static QString feed() { return s_server->base() + QStringLiteral("/version.json"); }
    static inline UpdateServer* s_server = nullptr;
};

TEST_F(UpdateCheck, InteractiveAnswersShowTheirTexts) {
    const QString manifest = QStringLiteral(R"({"version":"2.0","downloadURL":"https://x/a.tar.gz","notes":"新功能","size":2048})");
    struct Case {
        const char* name;
        QJsonObject route;
        QString title;
        QString text;
    };
    // The "html" and "bom" bodies hold a valid manifest, so the content type or the leading mark
    // alone causes the refusal. "same" shows that 1.0.0 equals 1.0 and that notes and size may be
    // absent, while a size given as a string is a bad manifest.
    const Case cases[] = {
        {"newer", route(200, QStringLiteral("application/json"), manifest), QStringLiteral("有新版本 2.0"),
         QStringLiteral("当前版本 1.0。\n\n新功能\n\n安装包 2.0 kB")},
        {"same", route(200, QStringLiteral("application/json"), QStringLiteral(R"({"version":"1.0.0","downloadURL":"u"})")),
         QStringLiteral("已是最新版本"), QStringLiteral("当前 1.0，没有更新的版本。")},
        {"html", route(200, QStringLiteral("text/html; charset=utf-8"), manifest), QStringLiteral("检查更新失败"),
         UpdateChecker::message(UpdateError::of(UpdateError::Case::feedIsHTML))},
        {"bom", route(200, QStringLiteral("application/json"), QStringLiteral("\uFEFF") + manifest), QStringLiteral("检查更新失败"),
         UpdateChecker::message(UpdateError::of(UpdateError::Case::feedIsHTML))},
        {"empty", route(200, QStringLiteral("application/json"), QString()), QStringLiteral("检查更新失败"),
         UpdateChecker::message(UpdateError::of(UpdateError::Case::feedIsHTML))},
        {"missingField", route(200, QStringLiteral("application/json"), QStringLiteral(R"({"version":"2.0"})")),
         QStringLiteral("检查更新失败"), UpdateChecker::message(UpdateError::of(UpdateError::Case::badManifest))},
        {"wrongType", route(200, QStringLiteral("application/json"), QStringLiteral(R"({"version":"2.0","downloadURL":"u","size":"1"})")),
         QStringLiteral("检查更新失败"), UpdateChecker::message(UpdateError::of(UpdateError::Case::badManifest))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        s_server->setRoutes({{QStringLiteral("/version.json"), c.route}});
        // A new harness per case starts with no alerts and no recorded check.
        Harness h(feed());
        h.check(true);
        ASSERT_EQ(h.alerts.size(), 1);
        EXPECT_EQ(h.alerts[0].title, c.title);
        EXPECT_EQ(h.alerts[0].text, c.text);
        EXPECT_EQ(h.activations, 1);
        // The time of the check is stored for failures too.
        EXPECT_TRUE(h.settings->lastUpdateCheck().has_value());
        EXPECT_FALSE(h.checker->isChecking());
    }
    // The body is a valid manifest each time, so the status alone must cause the failure. That
    // includes 304, which is no success here.
    for (int status : {304, 401, 403, 404, 500}) {
        s_server->setRoutes({{QStringLiteral("/version.json"), route(status, QStringLiteral("application/json"), manifest)}});
        Harness h(feed());
        h.answer = 0;
        h.check(true);
        ASSERT_EQ(h.alerts.size(), 1);
        EXPECT_EQ(h.alerts[0].title, QStringLiteral("检查更新失败"));
        EXPECT_EQ(h.alerts[0].style, UpdateChecker::Alert::Style::warning);
        EXPECT_EQ(h.alerts[0].text, UpdateChecker::message(UpdateError::badStatus(status))) << status;
        EXPECT_EQ(h.opened, QList<QUrl>{UpdateChecker::websiteURL});
    }
    // The agent text is built from the harness's version and system name; the server appends it to
    // the request after a tab.
    EXPECT_TRUE(s_server->requests().last().endsWith(QStringLiteral("\tLarkspan/1.0 (Linux Test OS 1)")));
}

TEST_F(UpdateCheck, SilentCheckOffersAVersionOnceAndOnlyLogsFailures) {
    s_server->setRoutes({{QStringLiteral("/version.json"),
                          route(200, QStringLiteral("application/json"), QStringLiteral(R"({"version":"1.10","downloadURL":"u"})"))}});
    // Parts compare as numbers: 10 is greater than 9, although "1.10" sorts before "1.9" as text.
    Harness h(feed(), QStringLiteral("1.9"));
    h.check(false);
    // The first check stored 1.10 as notified, so this one stays quiet.
    h.check(false);
    ASSERT_EQ(h.alerts.size(), 1);
    EXPECT_EQ(h.alerts[0].title, QStringLiteral("有新版本 1.10"));
    EXPECT_EQ(h.defaults->string(QStringLiteral("update.lastNotified")), QStringLiteral("1.10"));
    // An interactive check offers the version again in spite of that record. It is also the only
    // one of the three that activates the application.
    h.check(true);
    EXPECT_EQ(h.alerts.size(), 2);
    EXPECT_EQ(h.activations, 1);

    s_server->setRoutes({{QStringLiteral("/version.json"), route(404, QStringLiteral("text/plain"), QStringLiteral("x"))}});
    // Has to exist before the failing check, whose only visible trace is a log line.
    LogCapture log;
    Harness failing(feed());
    failing.check(false);
    EXPECT_TRUE(failing.alerts.isEmpty());
    EXPECT_TRUE(failing.settings->lastUpdateCheck().has_value());
    EXPECT_TRUE(log.contains(QStringLiteral("[Larkspan] 静默检查更新失败：服务器返回 HTTP 404")));
}

TEST_F(UpdateCheck, OverlappingChecksAndInstallsRunOnce) {
    // The manifest carries no digest, and its download is a megabyte without a stated length,
    // delayed so that the first installer is still busy during the second offer.
    s_server->setRoutes({{QStringLiteral("/version.json"),
                          route(200, QStringLiteral("application/json"),
                                QStringLiteral(R"({"version":"2","downloadURL":"%1/slow"})").arg(s_server->base()))},
                         {QStringLiteral("/slow"), QJsonObject{{QStringLiteral("status"), 200},
                                                               {QStringLiteral("body"), QString(1 << 20, QLatin1Char('x'))},
                                                               {QStringLiteral("nolength"), true},
                                                               {QStringLiteral("delay"), 4}}}});
    Harness h(feed());
    h.answer = 0;
    // One spy covers both calls, since only the first of them starts a check.
    QSignalSpy done(h.checker.get(), &UpdateChecker::checkFinished);
    h.checker->check(true);
    h.checker->check(true); // ignored: a check runs
    ASSERT_TRUE(done.wait(20000));
    EXPECT_EQ(h.alerts.size(), 1);
    EXPECT_EQ(h.installersMade, 1);
    ASSERT_NE(h.checker->installer(), nullptr);
    // A second accepted offer while the first installs does not start another installer (the
    // download's body is held back for 4 s meanwhile).
    ASSERT_FALSE(h.checker->installer()->isFinished());
    // Answer 0 accepts this offer as well, so only the running installer keeps the count at 1.
    h.check(true);
    EXPECT_EQ(h.installersMade, 1);
    // The download without a digest ends in the checksum text.
    ASSERT_TRUE(Desktop::waitUntil([&] { return h.checker->installer() == nullptr; }, 20000));
    EXPECT_EQ(h.alerts.last().title, QStringLiteral("更新没有完成"));
    EXPECT_EQ(h.alerts.last().text, QStringLiteral("下载回来的安装包校验不通过，可能没下完整"));

    // An offer whose address does not parse.
    s_server->setRoutes({{QStringLiteral("/version.json"),
                          route(200, QStringLiteral("application/json"), QStringLiteral(R"({"version":"2","downloadURL":"::no"})"))}});
    Harness bad(feed());
    bad.answer = 0;
    bad.check(true);
    // The offer comes first; accepting it brings up the second alert, and no installer is made.
    ASSERT_EQ(bad.alerts.size(), 2);
    EXPECT_EQ(bad.alerts[1].title, QStringLiteral("安装包地址无效"));
    EXPECT_EQ(bad.alerts[1].text, QStringLiteral("::no"));
    EXPECT_EQ(bad.installersMade, 0);
}

TEST_F(UpdateCheck, TlsIsNeverIgnored) {
    // Its certificate is not signed by the authority in the suite's bundle, so the handshake must
    // fail.
    UpdateServer selfSigned(TestEnvironment::makeFolder(QStringLiteral("self")), UpdateServer::Trust::selfSigned);
    ASSERT_TRUE(selfSigned.start());
    selfSigned.setRoutes({{QStringLiteral("/version.json"),
                           route(200, QStringLiteral("application/json"), QStringLiteral(R"({"version":"9","downloadURL":"u"})"))}});
    Harness h(selfSigned.base() + QStringLiteral("/version.json"));
    h.check(true);
    ASSERT_EQ(h.alerts.size(), 1);
    EXPECT_EQ(h.alerts[0].title, QStringLiteral("检查更新失败"));
    // The connection ended before a request was sent, so the server never saw the path.
    EXPECT_TRUE(selfSigned.requests().isEmpty());

    // Without "update.feedURL" as an https address, the built-in feed is used: the manifest
    // names the download and its digest, and never travels unauthenticated.
    UserDefaults defaults(QStringLiteral("update-feed-test"));
    EXPECT_EQ(UpdateChecker::feedURL(defaults), UpdateChecker::defaultFeedURL);
    struct Feed {
        QString setting;
        QUrl used;
    };
    const QString local = QStringLiteral("https://127.0.0.1:8443/version.json");
    const Feed table[] = {
        {QStringLiteral("not an address"), UpdateChecker::defaultFeedURL},
        {QStringLiteral("file:///tmp/version.json"), UpdateChecker::defaultFeedURL},
        {QStringLiteral("http://127.0.0.1:8080/version.json"), UpdateChecker::defaultFeedURL},
        {QStringLiteral("ftp://mirror/version.json"), UpdateChecker::defaultFeedURL},
        {QStringLiteral("https:///version.json"), UpdateChecker::defaultFeedURL},
        {local, QUrl(local)},
    };
    for (const Feed& row : table) {
        defaults.set(QStringLiteral("update.feedURL"), row.setting);
        EXPECT_EQ(UpdateChecker::feedURL(defaults), row.used) << row.setting.toStdString();
    }
}

} // namespace
