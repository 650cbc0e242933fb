/*
 * Tests the input source lock against a real Fcitx 5 daemon on a private session bus. The suite
 * starts the bus, the daemon and a focused client once; before each test it selects keyboard-us
 * and removes the stored settings. The tests then switch input methods from outside through gdbus,
 * while the lock works in this process's event loop, and wait for Fcitx itself to report the
 * expected method. Without fcitx5 installed these tests are skipped; the check of input method
 * names needs no daemon and still runs.
 */
#include "Input/InputSourceLock.h"

#include "Platform/FcitxInputSources.h"
#include "Platform/UserDefaults.h"
#include "Platform/X11/XkbInputSources.h"
#include "support/Desktop.h"
#include "support/FcitxProfile.h"

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QStandardPaths>

#include <csignal>
#include <gtest/gtest.h>

namespace {

// A private session bus, Fcitx 5 on it with two keyboard input methods, and a client whose
// input context has the focus (Fcitx's current input method is the focused context's).
class FcitxSession {
public:
    bool start() {
        m_bus.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        // The daemon prints its address on standard output, so the first output also shows that
        // the bus is up.
        if (!m_bus.waitForReadyRead(5000))
            return false;
        // Has to come before the daemon and the client are started, since they inherit the address
        // from this environment, and before Qt first connects to the session bus.
        qputenv("DBUS_SESSION_BUS_ADDRESS", m_bus.readLine().trimmed());
        if (!writeFcitxProfile())
            return false;
        m_fcitx.start("fcitx5", {"--disable=all", "--enable=dbus,dbusfrontend,keyboard"});
        if (!m_fcitx.waitForStarted(5000))
            return false;
        // Two stages of readiness: a non-null answer means that Fcitx responds, and the non-empty
        // one awaited after the client starts means that an input context has the focus.
        if (!Desktop::waitUntil([] { return !currentInputMethod().isNull(); }, 10000, 100))
            return false;
        m_client.start(LARKSPAN_TEST_HELPER, {"fcitx-client"});
        return m_client.waitForReadyRead(10000) && m_client.readLine().startsWith("ic=") &&
               Desktop::waitUntil([] { return !currentInputMethod().isEmpty(); }, 5000);
    }
    ~FcitxSession() {
        // A test may have ended while the daemon was paused, and a stopped process does not act on
        // the termination request until it is continued.
        resume();
        // Reverse order of starting, so the bus outlives the two processes that use it.
        for (QProcess* process : {&m_client, &m_fcitx, &m_bus}) {
            process->terminate();
            if (!process->waitForFinished(3000))
                process->kill();
            process->waitForFinished(1000);
        }
    }

    // SIGSTOP and SIGCONT: a daemon that hangs without quitting.
    void pause() { ::kill(pid_t(m_fcitx.processId()), SIGSTOP); }
    void resume() { ::kill(pid_t(m_fcitx.processId()), SIGCONT); }

    // What Fcitx itself reports; null while it does not answer.
    static QString currentInputMethod() {
        const auto result = Desktop::run("gdbus", {"call", "--session", "--dest", "org.fcitx.Fcitx5",
                                                   "--object-path", "/controller", "--method",
                                                   "org.fcitx.Fcitx.Controller1.CurrentInputMethod"});
        if (result.exitCode != 0)
            return {};
        // "('keyboard-us',)"
        const QString out = QString::fromUtf8(result.out).trimmed();
        // The part between the first two quotes, here keyboard-us. An empty name is returned as
        // empty but not null, because null is kept for a daemon that does not answer.
        return out.section('\'', 1, 1).isNull() ? QString("") : out.section('\'', 1, 1);
    }
    // True says only that the call succeeded; a test that relies on the new method asks
    // currentInputMethod() as well.
    static bool switchTo(const QString& name) {
        return Desktop::run("gdbus",
                            {"call", "--session", "--dest", "org.fcitx.Fcitx5", "--object-path",
                             "/controller", "--method", "org.fcitx.Fcitx.Controller1.SetCurrentIM", name})
                   .exitCode == 0;
    }

private:
    QProcess m_bus;
    QProcess m_fcitx;
    QProcess m_client;
};

// One session for the suite: Qt's session-bus connection is made once per process.
class InputSourceLockFcitxX11Test : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (QStandardPaths::findExecutable("fcitx5").isEmpty())
            return;
        // A null session means not installed and skips the tests. If the start fails, the pointer
        // stays set and started is false, so the tests fail instead of being skipped.
        session = new FcitxSession;
        started = session->start();
    }
    static void TearDownTestSuite() {
        delete session;
        session = nullptr;
    }
    void SetUp() override {
        if (!session)
            GTEST_SKIP() << "fcitx5 is not installed (scripts/install-deps.sh installs it)";
        ASSERT_TRUE(started);
        // The daemon is shared, so the method an earlier test left behind has to be reset.
        ASSERT_TRUE(FcitxSession::switchTo("keyboard-us"));
        // The file goes before the settings are opened, so a lock stored by an earlier test is not
        // picked up.
        QFile::remove(UserDefaults::filePath(domain));
        defaults = std::make_unique<UserDefaults>(domain);
    }

    static inline FcitxSession* session = nullptr;
    static inline bool started = false;
    const QString domain = QStringLiteral("ink.moro.larkspan.inputlockfcitxtest");
    std::unique_ptr<UserDefaults> defaults;
};

TEST_F(InputSourceLockFcitxX11Test, LockedInputMethodIsRestoredAfterASwitch) {

    // Declared before the lock, which is given a pointer to it: locals are destroyed in reverse
    // order, so the lock goes first.
    FcitxInputSources fcitx;
    InputSourceLock lock({&fcitx}, *defaults);
    const QList<InputSourceOption> expected{{"fcitx5:keyboard-us", "Keyboard - English (US)", true, true},
                                            {"fcitx5:keyboard-de", "Keyboard - German", true, true}};
    // The sources come with Fcitx's first answers.
    ASSERT_TRUE(Desktop::waitUntil([&] { return lock.options().size() == 2; }, 5000));
    EXPECT_EQ(lock.options(), expected);

    // Keyboard-us is current at this point, so locking the German one also has to switch to it at
    // once.
    lock.lock("fcitx5:keyboard-de");
    ASSERT_TRUE(Desktop::waitUntil([] { return FcitxSession::currentInputMethod() == "keyboard-de"; }, 5000));
    ASSERT_TRUE(FcitxSession::switchTo("keyboard-us"));
    ASSERT_EQ(FcitxSession::currentInputMethod(), "keyboard-us");
    // Fcitx announces no switch: the lock's timer finds it.
    EXPECT_TRUE(Desktop::waitUntil([] { return FcitxSession::currentInputMethod() == "keyboard-de"; }, 5000));
}

TEST_F(InputSourceLockFcitxX11Test, StoppedDaemonCostsOnlyItsOwnSourcesAndIsLockedAgainWhenItAnswers) {

    FcitxInputSources fcitx;
    InputSourceLock lock({&fcitx}, *defaults);
    ASSERT_TRUE(Desktop::waitUntil([&] { return lock.options().size() == 2; }, 5000));
    lock.lock("fcitx5:keyboard-us");
    ASSERT_TRUE(Desktop::waitUntil([] { return FcitxSession::currentInputMethod() == "keyboard-us"; }, 5000));

    session->pause();
    // The main thread keeps serving the clipboard while Fcitx does not answer.
    Desktop::run("xclip", {"-selection", "clipboard"}, 10000, "copied while fcitx is stopped");
    EXPECT_TRUE(Desktop::waitUntil(
        [] { return QGuiApplication::clipboard()->text() == "copied while fcitx is stopped"; }, 5000));
    // After its time-out the lock reports the source unavailable, and keeps it.
    EXPECT_TRUE(Desktop::waitUntil([&] { return !lock.isLockedAvailable(); }, 5000));
    // Fcitx is the only backend here, so no options remain, yet the lock must hold on to its
    // choice and still know the name to show.
    EXPECT_TRUE(lock.options().isEmpty());
    EXPECT_TRUE(lock.isLocked());
    EXPECT_EQ(lock.lockedName(), "Keyboard - English (US)");

    session->resume();
    EXPECT_TRUE(Desktop::waitUntil([&] { return lock.isLockedAvailable(); }, 5000));
    // Being available again is not enough: a switch away must also be undone once the daemon
    // answers.
    ASSERT_TRUE(FcitxSession::switchTo("keyboard-de"));
    EXPECT_TRUE(Desktop::waitUntil([] { return FcitxSession::currentInputMethod() == "keyboard-us"; }, 5000));
}

TEST_F(InputSourceLockFcitxX11Test, SwitchInsideFcitxShowsWhileUnlockedAndIsLockedAfterALayoutChange) {

    FcitxInputSources fcitx;
    auto keyboard = XkbInputSources::create();
    ASSERT_TRUE(keyboard);
    InputSourceLock lock({&fcitx, keyboard.get()}, *defaults);
    ASSERT_TRUE(Desktop::waitUntil([&] { return lock.currentName() == "Keyboard - English (US)"; }, 5000));
    ASSERT_TRUE(FcitxSession::switchTo("keyboard-de"));
    EXPECT_TRUE(Desktop::waitUntil([&] { return lock.currentName() == "Keyboard - German"; }, 5000));
    // A switch of the XKB group is announced by XKB; Fcitx's input method stays current.
    ASSERT_EQ(Desktop::run("setxkbmap", {"-layout", "us,fr"}).exitCode, 0);
    ASSERT_TRUE(Desktop::waitUntil([&] { return keyboard->sources().size() == 2; }));
    // Set up before the group is switched, or the announcement could be missed.
    QSignalSpy switches(keyboard.get(), &InputSourceBackend::selectionChanged);
    // Groups count from 0, so with the layouts us,fr group 1 is the French one.
    ASSERT_EQ(Desktop::run(LARKSPAN_TEST_HELPER, {"lock-group", "1"}).exitCode, 0);
    ASSERT_TRUE(switches.wait(3000));
    ASSERT_EQ(keyboard->currentID(), "xkb:fr");
    EXPECT_EQ(lock.currentName(), "Keyboard - German");
    // Two sources could claim to be current here, xkb:fr and Fcitx's German keyboard. The lock has
    // to take Fcitx's, the one it also shows by name.
    lock.lockCurrent();
    EXPECT_EQ(lock.lockedID(), "fcitx5:keyboard-de");
}

TEST(FcitxInputSourcesTest, KeyboardLayoutOfAnInputMethodName) {
    using Layout = std::optional<std::pair<QString, QString>>;
    // The prefix keyboard- is dropped and the rest split into layout and variant: de-nodeadkeys
    // gives de and nodeadkeys, while us gives an empty variant. A name without the prefix, such as
    // pinyin, has no layout.
    EXPECT_EQ(FcitxInputSources::keyboardLayout("keyboard-us"), (Layout{{"us", ""}}));
    EXPECT_EQ(FcitxInputSources::keyboardLayout("keyboard-de-nodeadkeys"), (Layout{{"de", "nodeadkeys"}}));
    EXPECT_EQ(FcitxInputSources::keyboardLayout("pinyin"), Layout{});
}

} // namespace
