// Quitting ends Larkspan whatever is open, and outside text in its alerts shows as itself.
#include "Platform/Bundle.h"
#include "support/Desktop.h"
#include "support/PlainText.h"
#include "support/TestEnvironment.h"
#include "support/UpdateServer.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>

namespace {

// A visible Larkspan window of that title, with its geometry.
std::optional<QRect> windowTitled(const QString& title) {
    for (const auto& [id, geometry] : Desktop::larkspanWindows())
        if (QString::fromUtf8(Desktop::run("xdotool", {"getwindowname", id}).out).trimmed() == title)
            return geometry;
    return std::nullopt;
}

QJsonObject json(const QString& body) {
    return {{QStringLiteral("status"), 200},
            {QStringLiteral("type"), QStringLiteral("application/json")},
            {QStringLiteral("body"), body}};
}

class Quit : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_server = new UpdateServer(TestEnvironment::makeFolder(QStringLiteral("quit-server")),
                                    UpdateServer::Trust::signedByTestCA);
        ASSERT_TRUE(s_server->start());
    }
    static void TearDownTestSuite() { delete s_server; }

    void TearDown() override {
        if (m_larkspan && m_larkspan->isRunning()) {
            m_larkspan->signal(SIGKILL);
            m_larkspan->waitForExit(5000);
        }
    }

    // A fresh process whose feed is the local server, its temporary folder a private one.
    void launch(const QJsonObject& feed, bool guide = false, bool sameTemp = false) {
        if (!sameTemp)
            m_temp = TestEnvironment::makeFolder(QStringLiteral("quit-tmp-%1").arg(++s_count));
        s_server->setRoutes({{QStringLiteral("/version.json"), feed},
                             {QStringLiteral("/stalled.tar.gz"),
                              QJsonObject{{QStringLiteral("status"), 200},
                                          {QStringLiteral("body"), QStringLiteral("abc")},
                                          {QStringLiteral("then"), QStringLiteral("stall")},
                                          {QStringLiteral("stall"), 60},
                                          {QStringLiteral("claim"), 4096}}}});
        m_larkspan = std::make_unique<LarkspanProcess>();
        m_larkspan->setEnvironment(QStringLiteral("SSL_CERT_FILE"), s_server->caBundle());
        m_larkspan->setEnvironment(QStringLiteral("TMPDIR"), m_temp);
        if (guide)
            m_larkspan->allowFirstRunGuide();
        QFile::remove(settings());
        QDir().mkpath(QFileInfo(settings()).absolutePath());
        QFile conf(settings());
        ASSERT_TRUE(conf.open(QIODevice::WriteOnly));
        conf.write("[General]\nupdate.feedURL=" +
                   (s_server->base() + QStringLiteral("/version.json")).toUtf8() + "\n");
        conf.close();
        ASSERT_TRUE(m_larkspan->start());
        ASSERT_TRUE(Desktop::waitUntil([&] { return (m_icon = Desktop::dockedIcon()).has_value(); }, 15000))
            << m_larkspan->log().toStdString();
    }

    QString settings() const {
        return qEnvironmentVariable("XDG_CONFIG_HOME") + QLatin1Char('/') + Bundle::identifier() +
               QStringLiteral(".conf");
    }

    // Opens the status menu and takes the item that many steps up from its bottom.
    void chooseFromBottom(int steps) {
        QThread::msleep(300);
        // The menu: a Larkspan window taller than the icon, other than the windows of known titles.
        const auto menuOpen = [] {
            const QStringList titles{QStringLiteral("Larkspan"), QStringLiteral("Larkspan 设置"),
                                     QStringLiteral("Larkspan 使用说明"),
                                     QStringLiteral("正在更新 Larkspan")};
            for (const auto& [id, geometry] : Desktop::larkspanWindows())
                if (geometry.height() > 150 &&
                    !titles.contains(
                        QString::fromUtf8(Desktop::run("xdotool", {"getwindowname", id}).out).trimmed()))
                    return true;
            return false;
        };
        for (int attempt = 0; attempt < 3 && !menuOpen(); ++attempt) {
            Desktop::run("xdotool", {"mousemove", QString::number(m_icon->center().x()),
                                     QString::number(m_icon->center().y()), "click", "1"});
            Desktop::waitUntil(menuOpen, 3000);
        }
        QThread::msleep(200);
        QStringList keys{"key", "--delay", "80"};
        for (int i = 0; i < steps; ++i)
            keys << "Up";
        keys << "Return";
        Desktop::run("xdotool", keys);
    }

    // The time from the signal to the end, in milliseconds; -1 when it did not end. The deadline
    // tells a lost quit from a slow one on a loaded machine; the figures are printed.
    qint64 endWith(int signo) {
        const qint64 start = Desktop::nowMs();
        m_larkspan->signal(signo);
        if (!m_larkspan->waitForExit(15000)) {
            // Where it waits, for the record.
            const auto stacks = Desktop::run(
                "gdb", {"-p", QString::number(m_larkspan->pid()), "-batch", "-ex", "thread apply all bt 15"},
                60000);
            std::printf("%s\n", stacks.out.constData());
            return -1;
        }
        return Desktop::nowMs() - start;
    }

    static inline UpdateServer* s_server = nullptr;
    static inline int s_count = 0;
    std::unique_ptr<LarkspanProcess> m_larkspan;
    std::optional<QRect> m_icon;
    QString m_temp;
};

struct Open {
    const char* name;
    QString feed;   // the manifest the feed answers, or empty for a 404
    int menuSteps;  // the status-menu item that opens it, 0 for none
    bool guide;     // the first-run guide opens on its own
    QString window; // the title of what is open
    int signo;
};

const QString newer =
    QStringLiteral(R"({"version":"99.0","downloadURL":"https://127.0.0.1:9/x.tar.gz","notes":"新功能"})");
const QString same = QStringLiteral(R"({"version":"0.0.0","downloadURL":"https://127.0.0.1:9/x.tar.gz"})");

class QuitWithOpen : public Quit, public ::testing::WithParamInterface<Open> {};

TEST_P(QuitWithOpen, SignalEndsLarkspanAtOnce) {
    const Open& row = GetParam();
    launch(row.feed.isEmpty()
               ? QJsonObject{{QStringLiteral("status"), 404}, {QStringLiteral("body"), QStringLiteral("no")}}
               : json(row.feed),
           row.guide);
    if (row.menuSteps)
        chooseFromBottom(row.menuSteps);
    ASSERT_TRUE(Desktop::waitUntil([&] { return windowTitled(row.window).has_value(); }, 30000))
        << row.window.toStdString() << "\n"
        << m_larkspan->log().toStdString();
    QThread::msleep(300);
    const qint64 took = endWith(row.signo);
    std::printf("%s: ended %lld ms after the signal\n", row.name, static_cast<long long>(took));
    ASSERT_GE(took, 0) << "still running with " << row.window.toStdString() << " open";
    EXPECT_EQ(m_larkspan->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(m_larkspan->exitCode(), 0) << m_larkspan->log().toStdString();
    if (row.guide) {
        QFile conf(settings());
        ASSERT_TRUE(conf.open(QIODevice::ReadOnly));
        EXPECT_FALSE(conf.readAll().contains("onboarding.completed=true"))
            << "a guide cut short counts as finished";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, QuitWithOpen,
    ::testing::Values(Open{"offer", newer, 5, false, QStringLiteral("Larkspan"), SIGTERM},
                      Open{"offerInterrupted", newer, 5, false, QStringLiteral("Larkspan"), SIGINT},
                      Open{"upToDate", same, 5, false, QStringLiteral("Larkspan"), SIGTERM},
                      Open{"checkFailed", QString(), 5, false, QStringLiteral("Larkspan"), SIGTERM},
                      Open{"clearHistoryQuestion", same, 2, false, QStringLiteral("Larkspan"), SIGTERM},
                      Open{"settingsWindow", same, 4, false, QStringLiteral("Larkspan 设置"), SIGTERM},
                      Open{"firstRunGuide", same, 0, true, QStringLiteral("Larkspan 使用说明"), SIGTERM}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Quit, EscapeDismissesTheOfferAndTheMenuQuitStillQuits) {
    launch(json(newer));
    chooseFromBottom(5);
    ASSERT_TRUE(
        Desktop::waitUntil([&] { return windowTitled(QStringLiteral("Larkspan")).has_value(); }, 30000));
    QThread::msleep(300);
    Desktop::run("xdotool", {"key", "Escape"});
    EXPECT_TRUE(
        Desktop::waitUntil([&] { return !windowTitled(QStringLiteral("Larkspan")).has_value(); }, 5000));
    EXPECT_TRUE(m_larkspan->isRunning());

    // With the settings window open, the menu's quit.
    chooseFromBottom(4);
    ASSERT_TRUE(
        Desktop::waitUntil([&] { return windowTitled(QStringLiteral("Larkspan 设置")).has_value(); }, 10000));
    const qint64 start = Desktop::nowMs();
    chooseFromBottom(1);
    ASSERT_TRUE(m_larkspan->waitForExit(5000)) << "the menu's quit was lost";
    std::printf("menu quit: ended %lld ms after the choice\n",
                static_cast<long long>(Desktop::nowMs() - start));
    EXPECT_EQ(m_larkspan->exitCode(), 0);
}

TEST_F(Quit, SignalDuringADownloadEndsLarkspanAndTheNextLaunchSweepsThePartialImage) {
    const QString manifest =
        QStringLiteral(R"({"version":"99.0","downloadURL":"%1/stalled.tar.gz","sha256":"00","size":4096})")
            .arg(s_server->base());
    launch(json(manifest));
    chooseFromBottom(5);
    ASSERT_TRUE(
        Desktop::waitUntil([&] { return windowTitled(QStringLiteral("Larkspan")).has_value(); }, 30000));
    QThread::msleep(300);
    Desktop::run("xdotool", {"key", "Return"}); // 下载并安装
    ASSERT_TRUE(Desktop::waitUntil(
        [&] { return windowTitled(QStringLiteral("正在更新 Larkspan")).has_value(); }, 10000));
    ASSERT_TRUE(Desktop::waitUntil(
        [&] { return !QDir(m_temp).entryList({QStringLiteral("Larkspan-*.dmg")}).isEmpty(); }, 10000));
    const qint64 took = endWith(SIGTERM);
    std::printf("installer panel: ended %lld ms after the signal\n", static_cast<long long>(took));
    ASSERT_GE(took, 0) << "still running with the installer's panel open";

    launch(json(same), false, true);
    // The partial image of the process before is gone.
    EXPECT_TRUE(Desktop::waitUntil(
        [&] { return QDir(m_temp).entryList({QStringLiteral("Larkspan-*.dmg")}).isEmpty(); }, 5000));
}

struct HostileURL {
    const char* name;
    QString url;
};

TEST_F(Quit, InvalidDownloadAddressIsShownAsItsLiteralText) {
    const QString picture =
        PlainText::redPicture(TestEnvironment::makeFolder(QStringLiteral("quit-picture")));
    const HostileURL table[] = {
        {"bold and a picture",
         QStringLiteral("<b>粗体</b> <img src='%1' width=200 height=100>").arg(picture)},
        {"endless picture", QStringLiteral("<img src='/dev/zero'>")},
        {"plain http", QStringLiteral("http://127.0.0.1:9/x.tar.gz")},
    };
    for (const HostileURL& row : table) {
        SCOPED_TRACE(row.name);
        QJsonObject manifest{{QStringLiteral("version"), QStringLiteral("99.0")},
                             {QStringLiteral("downloadURL"), row.url}};
        launch(json(QString::fromUtf8(QJsonDocument(manifest).toJson(QJsonDocument::Compact))));
        chooseFromBottom(5);
        ASSERT_TRUE(
            Desktop::waitUntil([&] { return windowTitled(QStringLiteral("Larkspan")).has_value(); }, 30000));
        QThread::msleep(300);
        Desktop::run("xdotool", {"key", "Return"}); // 下载并安装
        std::optional<QRect> alert;
        // The offer goes, and "安装包地址无效" comes in its place.
        QThread::msleep(800);
        ASSERT_TRUE(Desktop::waitUntil(
            [&] { return (alert = windowTitled(QStringLiteral("Larkspan"))).has_value(); }, 5000));
        QThread::msleep(500);
        const QString shot = Desktop::shotPath(
            QStringLiteral("invalid-address-%1.png").arg(QString::fromUtf8(row.name).replace(' ', '-')));
        const QImage screen = Desktop::grabScreen(shot);
        std::printf("screenshot: %s\n", qPrintable(shot));
        EXPECT_FALSE(PlainText::contains(screen.copy(*alert), PlainText::red))
            << "a picture was read from disk";
        EXPECT_TRUE(m_larkspan->isRunning()) << m_larkspan->log().toStdString();
        EXPECT_LT(alert->height(), 400);
        ASSERT_GE(endWith(SIGTERM), 0);
    }
}

} // namespace
