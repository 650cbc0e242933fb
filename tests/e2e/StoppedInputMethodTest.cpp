// The real larkspan with its input-source lock on, while the input-method daemon hangs
// (SIGSTOP): copies are still recorded, the panel still opens on its hot key, and the lock
// reports the daemon unavailable. Fcitx 5 runs on a private session bus, IBus on its own.
#include "Platform/Bundle.h"
#include "Platform/UserDefaults.h"
#include "Shared/AppPaths.h"
#include "support/Desktop.h"
#include "support/IBusEngines.h"
#include "support/FcitxProfile.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

#include <csignal>
#include <gtest/gtest.h>

namespace {

QString database() {
    return AppPaths::applicationSupport() + QStringLiteral("/clip.db");
}

// How many entries hold exactly this text.
int recorded(const QString& text) {
    if (!QFile::exists(database()))
        return 0;
    const auto result = Desktop::run("sqlite3", {"-cmd", ".timeout 5000", database(),
                                                 "select count(*) from clip_item where preview = '" +
                                                     QString(text).replace('\'', "''") + "'"});
    return QString::fromUtf8(result.out).trimmed().toInt();
}

void copy(const QString& text) {
    Desktop::run("xclip", {"-selection", "clipboard"}, 10000, text.toUtf8());
}

void lockOnLaunch(const QString& id) {
    UserDefaults defaults(Bundle::identifier());
    defaults.set(QStringLiteral("inputLock.restoreOnLaunch"), true);
    defaults.set(QStringLiteral("inputLock.lockedID"), id);
}

// A daemon process of the test, stopped and continued by its own id.
class Daemon {
public:
    bool start(const QString& program, const QStringList& args) {
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(program, args);
        return m_process.waitForStarted(5000);
    }
    void pause() { ::kill(pid_t(m_process.processId()), SIGSTOP); }
    void resume() { ::kill(pid_t(m_process.processId()), SIGCONT); }
    ~Daemon() {
        if (m_process.state() == QProcess::NotRunning)
            return;
        resume();
        m_process.terminate();
        if (!m_process.waitForFinished(3000))
            m_process.kill();
        m_process.waitForFinished(1000);
    }

private:
    QProcess m_process;
};

// A private session bus that Larkspan, Fcitx and the client all take, for as long as it lives.
class SessionBus {
public:
    bool start() {
        m_process.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        if (!m_process.waitForReadyRead(5000))
            return false;
        qputenv("DBUS_SESSION_BUS_ADDRESS", m_process.readLine().trimmed());
        return true;
    }
    ~SessionBus() {
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        m_process.terminate();
        if (!m_process.waitForFinished(3000))
            m_process.kill();
        m_process.waitForFinished(1000);
    }

private:
    QProcess m_process;
};

// What Fcitx reports ("" before a client has the focus); null while it does not answer.
QString fcitxInputMethod() {
    const auto result =
        Desktop::run("gdbus",
                     {"call", "--session", "--dest", "org.fcitx.Fcitx5", "--object-path", "/controller",
                      "--method", "org.fcitx.Fcitx.Controller1.CurrentInputMethod"},
                     3000);
    if (result.exitCode != 0)
        return {};
    // "('keyboard-us',)"
    const QString name = QString::fromUtf8(result.out).section('\'', 1, 1);
    return name.isNull() ? QStringLiteral("") : name;
}

bool setFcitxInputMethod(const QString& name) {
    return Desktop::run("gdbus",
                        {"call", "--session", "--dest", "org.fcitx.Fcitx5", "--object-path", "/controller",
                         "--method", "org.fcitx.Fcitx.Controller1.SetCurrentIM", name},
                        3000)
               .exitCode == 0;
}

QString ibusEngine() {
    return QString::fromUtf8(Desktop::run("ibus", {"engine"}, 3000).out.trimmed());
}

class StoppedInputMethod : public ::testing::Test {
protected:
    void TearDown() override {
        if (larkspan && larkspan->isRunning()) {
            larkspan->signal(SIGTERM);
            larkspan->waitForExit(5000);
        }
    }

    void launch() {
        larkspan = std::make_unique<LarkspanProcess>();
        ASSERT_TRUE(larkspan->start());
        ASSERT_TRUE(larkspan->waitUntilReady(30000)) << larkspan->log().toStdString();
        ASSERT_TRUE(Desktop::waitUntil([] { return QFile::exists(database()); }, 5000));
    }

    bool isPanelVisible() {
        const auto found =
            Desktop::run("xdotool", {"search", "--all", "--onlyvisible", "--pid",
                                     QString::number(larkspan->pid()), "--name", "^Larkspan$"});
        return !found.out.trimmed().isEmpty();
    }

    // With the daemon stopped, a copy is recorded, the panel opens on its hot key, and the lock
    // gives the daemon up after its time-out; once it continues, the lock says so and copies are
    // still recorded.
    void expectNothingLostWhileStopped(Daemon& daemon, const QString& daemonName) {
        daemon.pause();
        expectRecordingAndPanelWhileStopped(daemonName);
        daemon.resume();
        EXPECT_TRUE(larkspan->waitForLog(QStringLiteral("[Larkspan] %1 恢复响应").arg(daemonName), 10000));
        const QString after = QStringLiteral("copied after %1 continued").arg(daemonName);
        copy(after);
        EXPECT_TRUE(Desktop::waitUntil([&] { return recorded(after) == 1; }, 10000));
    }

    void expectRecordingAndPanelWhileStopped(const QString& daemonName) {
        const QString text = QStringLiteral("copied while %1 is stopped").arg(daemonName);
        copy(text);
        EXPECT_TRUE(Desktop::waitUntil([&] { return recorded(text) == 1; }, 15000))
            << larkspan->log().toStdString();
        EXPECT_TRUE(
            larkspan->waitForLog(QStringLiteral("[Larkspan] %1 未在 300 毫秒内响应").arg(daemonName), 10000))
            << larkspan->log().toStdString();
        // The history hot key toggles the panel.
        EXPECT_FALSE(isPanelVisible());
        Desktop::run("xdotool", {"key", "super+shift+v"});
        EXPECT_TRUE(Desktop::waitUntil([&] { return isPanelVisible(); }, 5000));
        QThread::msleep(300); // a press right after the show would be taken for the same press
        Desktop::run("xdotool", {"key", "super+shift+v"});
        EXPECT_TRUE(Desktop::waitUntil([&] { return !isPanelVisible(); }, 5000));
        EXPECT_TRUE(larkspan->isRunning());
    }

    std::unique_ptr<LarkspanProcess> larkspan;
};

TEST_F(StoppedInputMethod, StoppedFcitxCostsNeitherRecordingNorThePanel) {
    if (QStandardPaths::findExecutable("fcitx5").isEmpty())
        GTEST_SKIP() << "fcitx5 is not installed (scripts/install-deps.sh installs it)";
    SessionBus bus;
    ASSERT_TRUE(bus.start());
    ASSERT_TRUE(writeFcitxProfile());
    {
        Daemon fcitx;
        ASSERT_TRUE(fcitx.start("fcitx5", {"--disable=all", "--enable=keyboard,dbus,dbusfrontend,xim,ibusfrontend"}));
        ASSERT_TRUE(Desktop::waitUntil([] { return !fcitxInputMethod().isNull(); }, 20000, 100));
        // Fcitx's current input method is that of the focused input context (its D-Bus frontend).
        Daemon client;
        ASSERT_TRUE(client.start(LARKSPAN_TEST_HELPER, {"fcitx-client"}));
        ASSERT_TRUE(Desktop::waitUntil([] { return fcitxInputMethod() == "keyboard-us"; }, 10000, 100));

        lockOnLaunch(QStringLiteral("fcitx5:keyboard-us"));
        launch();
        // The lock is on: a switch is undone.
        ASSERT_TRUE(setFcitxInputMethod("keyboard-de"));
        ASSERT_TRUE(Desktop::waitUntil([] { return fcitxInputMethod() == "keyboard-us"; }, 10000, 100))
            << larkspan->log().toStdString();

        expectNothingLostWhileStopped(fcitx, QStringLiteral("Fcitx 5"));
        larkspan->signal(SIGTERM);
        EXPECT_TRUE(larkspan->waitForExit(10000));
    }
}

TEST_F(StoppedInputMethod, StoppedIBusCostsNeitherRecordingNorThePanel) {
    if (QStandardPaths::findExecutable("ibus-daemon").isEmpty())
        GTEST_SKIP() << "ibus-daemon is not installed (scripts/install-deps.sh installs it)";
    ASSERT_TRUE(preloadIBusEngines());
    Daemon ibus;
    ASSERT_TRUE(ibus.start("ibus-daemon", {"--panel=disable", "--emoji-extension=disable", "--replace"}));
    ASSERT_TRUE(Desktop::waitUntil(
        [] {
            return Desktop::run("ibus", {"engine", "xkb:de::deu"}).exitCode == 0;
        },
        10000, 100));

    lockOnLaunch(QStringLiteral("ibus:xkb:de::deu"));
    launch();
    // The lock is on: a switch is undone.
    ASSERT_EQ(Desktop::run("ibus", {"engine", "xkb:us::eng"}).exitCode, 0);
    ASSERT_TRUE(Desktop::waitUntil([] { return ibusEngine() == "xkb:de::deu"; }, 10000, 100))
        << larkspan->log().toStdString();

    expectNothingLostWhileStopped(ibus, QStringLiteral("IBus"));
    Desktop::run("ibus", {"exit"}, 5000);
}

} // namespace
