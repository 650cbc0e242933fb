// Quitting ends Larkspan whatever is open, and outside text in its alerts shows as itself.
#include "Platform/Bundle.h"
#include "support/Desktop.h"
#include "support/PlainText.h"
#include "support/QuitScenes.h"
#include "support/TestEnvironment.h"
#include "support/UpdateServer.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>

namespace {

using QuitScenes::windowTitled;

QJsonObject json(const QString& body) {
    return {{QStringLiteral("status"), 200},
            {QStringLiteral("type"), QStringLiteral("application/json")},
            {QStringLiteral("body"), body}};
}

const QString newer =
    QStringLiteral(R"({"version":"99.0","downloadURL":"https://127.0.0.1:9/x.tar.gz","notes":"新功能"})");
const QString same = QStringLiteral(R"({"version":"0.0.0","downloadURL":"https://127.0.0.1:9/x.tar.gz"})");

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

    // A fresh process whose feed answers the manifest, its temporary folder a private one.
    // Each test asks for the offer from the menu; the check at launch stays off. It would offer the
    // version again 8 s after the launch, and on a loaded machine a test is still at work then:
    // that modal offer holds the status menu shut, and nothing can be chosen from it.
    void launch(const QJsonObject& feed, bool sameTemp = false) {
        if (!sameTemp)
            m_temp = TestEnvironment::makeFolder(QStringLiteral("quit-tmp-%1").arg(++s_count));
        s_server->setRoutes({{QStringLiteral("/version.json"), feed},
                             {QStringLiteral("/stalled.tar.gz"), QuitScenes::stallingDownload()}});
        m_larkspan = std::make_unique<LarkspanProcess>();
        ASSERT_EQ(QuitScenes::launch(*m_larkspan, *s_server, m_temp, &m_icon, false, {}, true,
                                     "update.autoCheck=false\n"),
                  QString());
    }

    // Opens the status menu and takes the item that many steps up from its bottom.
    void chooseFromBottom(int steps) { ASSERT_EQ(QuitScenes::choose(*m_icon, steps), QString()); }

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
    QuitScenes::Scene scene;
    int signo;
};

class QuitWithOpen : public Quit, public ::testing::WithParamInterface<Open> {};

TEST_P(QuitWithOpen, SignalEndsLarkspanAtOnceAndLosesNoHistory) {
    const QuitScenes::Scene& scene = GetParam().scene;
    const QString scratch = TestEnvironment::makeFolder(QStringLiteral("scene-%1").arg(scene.name));
    m_larkspan = std::make_unique<LarkspanProcess>();
    ASSERT_EQ(QuitScenes::open(*m_larkspan, *s_server, scene, scratch), QString());
    // A copy the history records with the window open (there is no history behind the fatal
    // alert): the quit must not lose it.
    const bool hasHistory = scene.way != QuitScenes::Way::blockedStore;
    const QString copied = QStringLiteral("kept through a quit with %1 open").arg(scene.name);
    if (hasHistory) {
        ASSERT_EQ(QuitScenes::recordCopy(copied), QString()) << m_larkspan->log().toStdString();
    }
    QThread::msleep(300);
    Desktop::grabScreen(Desktop::shotPath(QStringLiteral("quit-with-%1.png").arg(scene.name)));
    const qint64 took = endWith(GetParam().signo);
    std::printf("%s: ended %lld ms after the signal\n", scene.name, static_cast<long long>(took));
    ASSERT_GE(took, 0) << "still running with " << scene.window.toStdString() << " open";
    EXPECT_EQ(m_larkspan->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(m_larkspan->exitCode(), 0) << m_larkspan->log().toStdString();
    if (scene.way == QuitScenes::Way::firstRun) {
        QFile conf(QuitScenes::settingsPath());
        ASSERT_TRUE(conf.open(QIODevice::ReadOnly));
        EXPECT_FALSE(conf.readAll().contains("onboarding.completed=true"))
            << "a guide cut short counts as finished";
    }
    if (!hasHistory) {
        // What stood in the store's place is left as it was.
        QFile file(QuitScenes::blockedStore(scratch));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), QByteArray("not a folder"));
        return;
    }
    // The history is whole, with the copy made before the quit.
    EXPECT_EQ(QuitScenes::sql(QStringLiteral("pragma integrity_check")), QStringLiteral("ok"));
    EXPECT_EQ(QuitScenes::sql("select count(*) from clip_item where preview = '" + copied + "'"),
              QStringLiteral("1"));
    if (scene.way == QuitScenes::Way::rowMenu) {
        EXPECT_EQ(
            QuitScenes::sql(QStringLiteral("select count(*) from clip_item where preview = '截图 360×220'")),
            QStringLiteral("1"));
    }
    if (scene.way == QuitScenes::Way::download) {
        // The partial image is not left behind.
        EXPECT_EQ(QDir(scratch + QStringLiteral("/tmp")).entryList({QStringLiteral("Larkspan-*.dmg")}),
                  QStringList());
    }
}

std::vector<Open> table() {
    std::vector<Open> rows;
    for (const QuitScenes::Scene& scene : QuitScenes::all())
        rows.push_back({scene, SIGTERM});
    QuitScenes::Scene interrupted = QuitScenes::all().first();
    interrupted.name = "offerInterrupted";
    rows.push_back({interrupted, SIGINT});
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Table, QuitWithOpen, ::testing::ValuesIn(table()),
                         [](const auto& info) { return std::string(info.param.scene.name); });

TEST_F(Quit, EscapeDismissesTheOfferAndTheMenuQuitStillQuits) {
    launch(json(newer));
    ASSERT_NO_FATAL_FAILURE(chooseFromBottom(5));
    ASSERT_TRUE(
        Desktop::waitUntil([&] { return windowTitled(QStringLiteral("Larkspan")).has_value(); }, 30000));
    QThread::msleep(300);
    Desktop::run("xdotool", {"key", "Escape"});
    EXPECT_TRUE(
        Desktop::waitUntil([&] { return !windowTitled(QStringLiteral("Larkspan")).has_value(); }, 5000));
    EXPECT_TRUE(m_larkspan->isRunning());

    // With the settings window open, the menu's quit.
    ASSERT_NO_FATAL_FAILURE(chooseFromBottom(4));
    ASSERT_TRUE(
        Desktop::waitUntil([&] { return windowTitled(QStringLiteral("Larkspan 设置")).has_value(); }, 10000));
    const qint64 start = Desktop::nowMs();
    ASSERT_NO_FATAL_FAILURE(chooseFromBottom(1));
    // The deadline of the signals above: with the machine's cores three to four times taken, the
    // quit has been seen to end 8 s after the choice, with status 0: slow, not lost.
    ASSERT_TRUE(m_larkspan->waitForExit(15000)) << "the menu's quit was lost";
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

    launch(json(same), true);
    // The partial image of the process before is gone.
    EXPECT_TRUE(Desktop::waitUntil(
        [&] { return QDir(m_temp).entryList({QStringLiteral("Larkspan-*.dmg")}).isEmpty(); }, 5000));
}

TEST_F(Quit, HostileManifestOfferShowsItsTextAndEveryWayOutWorks) {
    // Ordinary manifest fields with markup in them: the version, and notes mixing tags of every
    // kind with Chinese text, one picture of them red on disk.
    const QString picture =
        PlainText::redPicture(TestEnvironment::makeFolder(QStringLiteral("quit-hostile-picture")));
    const QString notes =
        QStringLiteral("<b>粗体的说明</b>修复了若干问题<a href='file:///etc/passwd'>点这里看详情</a>"
                       "<img src='%1' width=200 height=100><img src='/etc/hostname'>"
                       "<table border=1><tr><td>表格一</td><td>表格二</td></tr></table>"
                       "<font color='red' size='7'>红色的大字</font>还有一段很长的没有空格的说明文字")
            .arg(picture);
    // Notes of one to three such lines: shorter than the message's bound, about as long, longer.
    const auto manifest = [&](int repeats) {
        QStringList lines;
        for (int i = 0; i < repeats; ++i)
            lines << notes;
        const QJsonObject fields{
            {QStringLiteral("version"), QStringLiteral("0.9<img src='/etc/hostname'><b>粗</b>")},
            {QStringLiteral("downloadURL"), QStringLiteral("https://127.0.0.1:9/x.tar.gz")},
            {QStringLiteral("notes"), lines.join(QLatin1Char('\n'))},
            {QStringLiteral("size"), 2048}};
        return json(QString::fromUtf8(QJsonDocument(fields).toJson(QJsonDocument::Compact)));
    };
    launch(manifest(1));

    // The offer, answered each way: Escape, then "稍后" (the last of the row's tab order).
    struct Way {
        const char* name;
        QStringList keys;
    };
    const Way ways[] = {{"Escape", {QStringLiteral("Escape")}},
                        {"later", {QStringLiteral("Tab"), QStringLiteral("Tab"), QStringLiteral("space")}}};
    for (int repeats = 1; repeats <= 3; ++repeats) {
        for (const Way& way : ways) {
            SCOPED_TRACE(QStringLiteral("%1, %2 lines of notes").arg(way.name).arg(repeats).toStdString());
            s_server->setRoutes({{QStringLiteral("/version.json"), manifest(repeats)}});
            ASSERT_NO_FATAL_FAILURE(chooseFromBottom(5));
            std::optional<QRect> offer;
            ASSERT_TRUE(Desktop::waitUntil(
                [&] { return (offer = windowTitled(QStringLiteral("Larkspan"))).has_value(); }, 30000));
            QThread::msleep(500);
            const QString shot =
                Desktop::shotPath(QStringLiteral("hostile-offer-%1-%2.png").arg(way.name).arg(repeats));
            const QImage screen = Desktop::grabScreen(shot);
            std::printf("screenshot: %s\n", qPrintable(shot));
            EXPECT_FALSE(PlainText::contains(screen.copy(*offer), PlainText::red))
                << "a picture was read from disk";
            EXPECT_LT(offer->height(), 600);
            for (const QString& key : way.keys)
                Desktop::run("xdotool", {"key", key});
            EXPECT_TRUE(Desktop::waitUntil(
                [&] { return !windowTitled(QStringLiteral("Larkspan")).has_value(); }, 5000))
                << "the offer stayed open";
            ASSERT_TRUE(m_larkspan->isRunning()) << m_larkspan->log().toStdString();
        }
    }

    // With the offer open, a signal ends Larkspan.
    chooseFromBottom(5);
    ASSERT_TRUE(
        Desktop::waitUntil([&] { return windowTitled(QStringLiteral("Larkspan")).has_value(); }, 30000));
    QThread::msleep(500);
    const qint64 took = endWith(SIGTERM);
    std::printf("hostile offer: ended %lld ms after the signal\n", static_cast<long long>(took));
    ASSERT_GE(took, 0) << "still running with the hostile offer open";
    EXPECT_EQ(m_larkspan->exitCode(), 0) << m_larkspan->log().toStdString();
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
