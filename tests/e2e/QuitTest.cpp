// Quitting ends Larkspan whatever is open, and outside text in its alerts shows as itself.
#include "Platform/Bundle.h"
#include "Platform/PasteboardTypes.h"
#include "Shared/AppPaths.h"
#include "Storage/ClipStore.h"
#include "support/Desktop.h"
#include "support/PlainText.h"
#include "support/TestEnvironment.h"
#include "support/UpdateServer.h"

#include <QBuffer>
#include <QCryptographicHash>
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

QString database() {
    return AppPaths::applicationSupport() + QStringLiteral("/clip.db");
}

QString sql(const QString& query) {
    return QString::fromUtf8(Desktop::run("sqlite3", {"-cmd", ".timeout 5000", database(), query}).out)
        .trimmed();
}

// A history of one image, written straight into the store before Larkspan opens it.
void seedImage() {
    QDir(AppPaths::applicationSupport()).removeRecursively();
    auto opened = ClipStore::open();
    ASSERT_TRUE(opened) << opened.error().description().toStdString();
    QImage image(360, 220, QImage::Format_RGB32);
    image.fill(QColor(235, 235, 235));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    CapturedClip clip;
    clip.kind = ClipKind::image;
    clip.preview = QStringLiteral("截图 360×220");
    clip.entries = {{QString::fromUtf16(PasteboardTypes::png), png}};
    clip.thumbnailPNG = png;
    clip.byteSize = png.size();
    clip.contentHash = QString::fromLatin1(QCryptographicHash::hash(png, QCryptographicHash::Sha256).toHex());
    const auto item = opened.value()->insert(clip, std::nullopt);
    ASSERT_TRUE(item) << item.error().description().toStdString();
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

    // A fresh process whose feed is the local server, its temporary folder a private one. Unless
    // told otherwise, waits for its tray icon.
    void launch(const QJsonObject& feed, bool guide = false, bool sameTemp = false,
                const QList<std::pair<QString, QString>>& environment = {}, bool waitForIcon = true) {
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
        for (const auto& [name, value] : environment)
            m_larkspan->setEnvironment(name, value);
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
        if (!waitForIcon)
            return;
        ASSERT_TRUE(Desktop::waitUntil([&] { return (m_icon = Desktop::dockedIcon()).has_value(); }, 15000))
            << m_larkspan->log().toStdString();
    }

    // A copy the history records: the quit that follows must not lose it.
    void recordCopy(const QString& text) {
        ASSERT_TRUE(Desktop::waitUntil(
            [&] {
                Desktop::run("xclip", {"-selection", "clipboard"}, 10000, text.toUtf8());
                return Desktop::waitUntil(
                    [&] {
                        return sql("select count(*) from clip_item where preview = '" + text + "'") == "1";
                    },
                    2000);
            },
            20000))
            << m_larkspan->log().toStdString();
    }

    QString settings() const {
        return qEnvironmentVariable("XDG_CONFIG_HOME") + QLatin1Char('/') + Bundle::identifier() +
               QStringLiteral(".conf");
    }

    // Opens the status menu and takes the item that many steps up from its bottom (or only opens it).
    void chooseFromBottom(int steps, bool choose = true) {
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
        if (!choose)
            return;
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

// How the window of a row is opened, beside the status menu.
enum class Way {
    menu,         // the status-menu item
    firstRun,     // the first-run guide opens on its own
    rowMenu,      // the history panel's row menu, on an image ("标注…")
    waylandMenu,  // under Wayland the menu offers the permission guide
    blockedStore, // the data folder is a file: the fatal alert
};

struct Open {
    const char* name;
    QString feed;  // the manifest the feed answers, or empty for a 404
    int menuSteps; // the status-menu item that opens it, counted from the bottom; 0 for none
    Way way;
    QString window; // the title of what is open
    int signo;
};

const QString newer =
    QStringLiteral(R"({"version":"99.0","downloadURL":"https://127.0.0.1:9/x.tar.gz","notes":"新功能"})");
const QString same = QStringLiteral(R"({"version":"0.0.0","downloadURL":"https://127.0.0.1:9/x.tar.gz"})");

class QuitWithOpen : public Quit, public ::testing::WithParamInterface<Open> {
protected:
    // Opens the history panel with its hot key (the first presses may come before the launch
    // registered it), then the first row's menu, and takes its first item.
    void annotateFirstRow() {
        const auto panel = [&]() -> std::optional<QRect> {
            for (const auto& [id, geometry] : Desktop::larkspanWindows())
                if (geometry.height() > 400 &&
                    QString::fromUtf8(Desktop::run("xdotool", {"getwindowname", id}).out).trimmed() ==
                        QStringLiteral("Larkspan"))
                    return geometry;
            return std::nullopt;
        };
        std::optional<QRect> shown;
        ASSERT_TRUE(Desktop::waitUntil(
            [&] {
                Desktop::run("xdotool", {"key", "super+shift+v"});
                return Desktop::waitUntil([&] { return (shown = panel()).has_value(); }, 600, 10);
            },
            15000));
        QThread::msleep(300);
        Desktop::run("xdotool", {"mousemove", QString::number(shown->x() + 200),
                                 QString::number(shown->y() + 105), "click", "3"});
        QThread::msleep(400);
        Desktop::run("xdotool", {"key", "--clearmodifiers", "Down"});
        Desktop::run("xdotool", {"key", "--clearmodifiers", "Return"});
    }

    // Opens the status menu and walks down to its item of that title, by the menu's own order:
    // the items before it depend on what the session offers.
    void chooseFromTop(int steps) {
        chooseFromBottom(0, false);
        QStringList keys{"key", "--delay", "80"};
        for (int i = 0; i < steps; ++i)
            keys << "Down";
        keys << "Return";
        Desktop::run("xdotool", keys);
    }
};

TEST_P(QuitWithOpen, SignalEndsLarkspanAtOnceAndLosesNoHistory) {
    const Open& row = GetParam();
    const QJsonObject feed = row.feed.isEmpty() ? QJsonObject{{QStringLiteral("status"), 404},
                                                              {QStringLiteral("body"), QStringLiteral("no")}}
                                                : json(row.feed);
    QString blocked;
    switch (row.way) {
    case Way::rowMenu:
        seedImage();
        launch(feed);
        break;
    case Way::waylandMenu:
        launch(feed, false, false, {{QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland")}});
        break;
    case Way::blockedStore: {
        const QString dataHome = TestEnvironment::makeFolder(QStringLiteral("blocked-%1").arg(++s_count));
        blocked = dataHome + QLatin1Char('/') + AppPaths::folderName(AppPaths::isDevBuild());
        QFile file(blocked);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("not a folder");
        file.close();
        launch(feed, false, false, {{QStringLiteral("XDG_DATA_HOME"), dataHome}}, false);
        break;
    }
    default:
        launch(feed, row.way == Way::firstRun);
    }
    if (row.way == Way::rowMenu)
        annotateFirstRow();
    else if (row.way == Way::waylandMenu)
        chooseFromTop(row.menuSteps);
    else if (row.menuSteps)
        chooseFromBottom(row.menuSteps);
    ASSERT_TRUE(Desktop::waitUntil([&] { return windowTitled(row.window).has_value(); }, 30000))
        << row.window.toStdString() << "\n"
        << m_larkspan->log().toStdString();
    // A copy the history records with the window open (there is no history behind the fatal
    // alert): the quit must not lose it.
    const QString copied = QStringLiteral("kept through a quit with %1 open").arg(row.name);
    if (row.way != Way::blockedStore)
        recordCopy(copied);
    QThread::msleep(300);
    Desktop::grabScreen(Desktop::shotPath(QStringLiteral("quit-with-%1.png").arg(row.name)));
    const qint64 took = endWith(row.signo);
    std::printf("%s: ended %lld ms after the signal\n", row.name, static_cast<long long>(took));
    ASSERT_GE(took, 0) << "still running with " << row.window.toStdString() << " open";
    EXPECT_EQ(m_larkspan->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(m_larkspan->exitCode(), 0) << m_larkspan->log().toStdString();
    if (row.way == Way::firstRun) {
        QFile conf(settings());
        ASSERT_TRUE(conf.open(QIODevice::ReadOnly));
        EXPECT_FALSE(conf.readAll().contains("onboarding.completed=true"))
            << "a guide cut short counts as finished";
    }
    if (row.way == Way::blockedStore) {
        // What stood in the store's place is left as it was.
        QFile file(blocked);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), QByteArray("not a folder"));
        return;
    }
    // The history is whole, with the copy made before the quit.
    EXPECT_EQ(sql(QStringLiteral("pragma integrity_check")), QStringLiteral("ok"));
    EXPECT_EQ(sql("select count(*) from clip_item where preview = '" + copied + "'"), QStringLiteral("1"));
    if (row.way == Way::rowMenu) {
        EXPECT_EQ(sql(QStringLiteral("select count(*) from clip_item where preview = '截图 360×220'")),
                  QStringLiteral("1"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, QuitWithOpen,
    ::testing::Values(
        Open{"offer", newer, 5, Way::menu, QStringLiteral("Larkspan"), SIGTERM},
        Open{"offerInterrupted", newer, 5, Way::menu, QStringLiteral("Larkspan"), SIGINT},
        Open{"upToDate", same, 5, Way::menu, QStringLiteral("Larkspan"), SIGTERM},
        Open{"checkFailed", QString(), 5, Way::menu, QStringLiteral("Larkspan"), SIGTERM},
        Open{"clearHistoryQuestion", same, 2, Way::menu, QStringLiteral("Larkspan"), SIGTERM},
        Open{"settingsWindow", same, 4, Way::menu, QStringLiteral("Larkspan 设置"), SIGTERM},
        Open{"firstRunGuide", same, 0, Way::firstRun, QStringLiteral("Larkspan 使用说明"), SIGTERM},
        Open{"annotationEditor", same, 0, Way::rowMenu, QStringLiteral("标注"), SIGTERM},
        Open{"permissionGuide", same, 4, Way::waylandMenu, QStringLiteral("Larkspan 权限"), SIGTERM},
        Open{"fatalAlert", same, 0, Way::blockedStore, QStringLiteral("Larkspan启动失败"), SIGTERM}),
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
