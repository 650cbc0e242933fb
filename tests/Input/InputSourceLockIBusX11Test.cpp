/*
 * Runs InputSourceLock over IBusInputSources against a live ibus-daemon in an X session. Each
 * fixture test starts the daemon, builds the backend and then the lock, and waits until two
 * engines are offered before it acts. Engines are switched from outside with the ibus tool, so the
 * lock has to notice the drift and undo it. Results come from other processes, so they are polled
 * with time limits instead of read once. The last two tests call the backend's text parsing
 * functions and need no daemon.
 */
#include "Input/InputSourceLock.h"

#include "Platform/IBusInputSources.h"
#include "Platform/UserDefaults.h"
#include "support/Desktop.h"
#include "support/IBusEngines.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QStandardPaths>

#include <csignal>
#include <gtest/gtest.h>

namespace {

// A real ibus-daemon in the test's X session, with two keyboard engines enabled.
class IBusDaemon {
public:
    bool start() {
        // --replace takes over from a daemon that already runs in the session, so the test talks
        // to the process it can stop and pause.
        m_process.start("ibus-daemon", {"--panel=disable", "--emoji-extension=disable", "--replace"});
        if (!m_process.waitForStarted(5000))
            return false;
        // Ready once it takes an engine.
        return Desktop::waitUntil(
            [] {
                // This probe also selects the US English engine, so a test that wants to start
                // from another engine switches after start().
                return Desktop::run("ibus", {"engine", "xkb:us::eng"}).exitCode == 0;
            },
            10000, 100);
    }
    void stop() {
        Desktop::run("ibus", {"exit"});
        // A daemon that ignores the exit request for 5 s is killed, and the second wait lets
        // QProcess see it end before a restart or destruction.
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(2000);
        }
    }
    // SIGSTOP and SIGCONT: a daemon that hangs without quitting.
    void pause() { ::kill(pid_t(m_process.processId()), SIGSTOP); }
    void resume() { ::kill(pid_t(m_process.processId()), SIGCONT); }
    ~IBusDaemon() {
        // A process held by SIGSTOP cannot act on the exit request, so it is continued before
        // stop() asks it to quit.
        resume();
        if (m_process.state() != QProcess::NotRunning)
            stop();
    }

private:
    QProcess m_process;
};

// Asks the daemon itself, independent of what the backend under test believes. The name has no
// "ibus:" prefix, unlike the IDs of the lock.
QString ibusEngine() {
    return QString::fromUtf8(Desktop::run("ibus", {"engine"}).out.trimmed());
}

bool switchEngine(const QString& name) {
    return Desktop::run("ibus", {"engine", name}).exitCode == 0;
}

class InputSourceLockIBusX11Test : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp and the test body is not run, so defaults may stay null
        // here.
        if (QStandardPaths::findExecutable("ibus-daemon").isEmpty())
            GTEST_SKIP() << "ibus-daemon is not installed (scripts/install-deps.sh installs it)";
        ASSERT_TRUE(preloadIBusEngines());
        // A lock stored by an earlier run would leak into this one, so the file goes before
        // UserDefaults is created on it.
        QFile::remove(UserDefaults::filePath(domain));
        defaults = std::make_unique<UserDefaults>(domain);
    }

    const QString domain = QStringLiteral("ink.moro.larkspan.inputlockibustest");
    std::unique_ptr<UserDefaults> defaults;
};

TEST_F(InputSourceLockIBusX11Test, LockedEngineIsRestoredAndSurvivesTheDaemonQuitting) {
    IBusDaemon daemon;
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(switchEngine("xkb:de::deu"));

    IBusInputSources ibus;
    InputSourceLock lock({&ibus}, *defaults);
    // The engine list is not expected right after construction. Locking or comparing before it has
    // arrived would work on an empty list.
    ASSERT_TRUE(Desktop::waitUntil([&] { return lock.options().size() == 2; }, 5000));
    const QList<InputSourceOption> expected{{"ibus:xkb:us::eng", "English (US)", true, true},
                                            {"ibus:xkb:de::deu", "German", true, true}};
    EXPECT_EQ(lock.options(), (QList<InputSourceOption>{expected[0], expected[1]}));
    ASSERT_TRUE(Desktop::waitUntil([&] { return lock.currentName() == "German"; }, 5000));

    lock.lockCurrent();
    ASSERT_EQ(lock.lockedID(), "ibus:xkb:de::deu");
    ASSERT_TRUE(switchEngine("xkb:us::eng"));
    // Just after the switch the backend may still report German because it has not read the change
    // yet. Asking for no pending correction and for the daemon's own answer as well rules out that
    // early match.
    EXPECT_TRUE(Desktop::waitUntil(
        [&] {
            return ibus.currentID() == "ibus:xkb:de::deu" && !lock.isCorrectionPending() &&
                   ibusEngine() == "xkb:de::deu";
        },
        5000));

    // The daemon quits: its engines go, the lock stays stored.
    daemon.stop();
    EXPECT_TRUE(Desktop::waitUntil([&] { return lock.options().isEmpty(); }, 5000));
    EXPECT_TRUE(lock.isLocked());
    EXPECT_EQ(defaults->string("inputLock.lockedID"), "ibus:xkb:de::deu");

    // It comes back with another engine selected: the lock selects its engine again.
    ASSERT_TRUE(daemon.start());
    // The daemon is moved away from German after its restart, so German can come back only through
    // the stored lock.
    ASSERT_TRUE(switchEngine("xkb:us::eng"));
    EXPECT_TRUE(Desktop::waitUntil(
        [&] { return lock.options().size() == 2 && ibusEngine() == "xkb:de::deu"; }, 8000));
}

TEST_F(InputSourceLockIBusX11Test, StoppedDaemonCostsOnlyItsOwnSourcesAndIsLockedAgainWhenItAnswers) {
    IBusDaemon daemon;
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(switchEngine("xkb:de::deu"));

    IBusInputSources ibus;
    InputSourceLock lock({&ibus}, *defaults);
    ASSERT_TRUE(Desktop::waitUntil([&] { return lock.options().size() == 2; }, 5000));
    lock.lock("ibus:xkb:de::deu");

    daemon.pause();
    // The main thread keeps serving the clipboard while IBus does not answer.
    Desktop::run("xclip", {"-selection", "clipboard"}, 10000, "copied while ibus is stopped");
    EXPECT_TRUE(Desktop::waitUntil(
        [] { return QGuiApplication::clipboard()->text() == "copied while ibus is stopped"; }, 5000));
    // After its time-out the lock reports the engine unavailable, and keeps it.
    EXPECT_TRUE(Desktop::waitUntil([&] { return !lock.isLockedAvailable(); }, 5000));
    // The process still exists here, so silence alone is enough to drop its engines, just as
    // quitting does.
    EXPECT_TRUE(lock.options().isEmpty());
    EXPECT_TRUE(lock.isLocked());
    EXPECT_EQ(lock.lockedName(), "German");

    daemon.resume();
    EXPECT_TRUE(Desktop::waitUntil([&] { return lock.isLockedAvailable(); }, 5000));
    // Being available again is not enough: a fresh drift shows that the lock also corrects again
    // after the pause.
    ASSERT_TRUE(switchEngine("xkb:us::eng"));
    EXPECT_TRUE(Desktop::waitUntil([] { return ibusEngine() == "xkb:de::deu"; }, 5000));
}

// Returns the value of the "layout:" line, which starts after those 7 characters: "layout:     us"
// gives "us". Several layouts come back as one comma-separated text, and output without such a
// line gives an empty string.
QString xkbLayout() {
    for (const QString& line : QString::fromUtf8(Desktop::run("setxkbmap", {"-query"}).out).split('\n')) {
        if (line.startsWith("layout:"))
            return line.mid(7).trimmed();
    }
    return {};
}

TEST_F(InputSourceLockIBusX11Test, RestoredEngineBringsBackItsKeyboardLayout) {
    IBusDaemon daemon;
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(switchEngine("xkb:us::eng"));
    IBusInputSources ibus;
    InputSourceLock lock({&ibus}, *defaults);
    ASSERT_TRUE(Desktop::waitUntil([&] { return lock.options().size() == 2; }, 5000));
    lock.lock("ibus:xkb:us::eng");
    // Waiting for "us" first gives a known start, so the later check cannot pass on a layout left
    // from before the lock.
    ASSERT_TRUE(Desktop::waitUntil([&] { return xkbLayout() == "us"; }, 5000));

    // IBus's own tool switches the engine and runs setxkbmap for its layout.
    ASSERT_TRUE(switchEngine("xkb:fr::fra"));
    EXPECT_TRUE(Desktop::waitUntil([] { return ibusEngine() == "xkb:us::eng"; }, 5000));
    // Checked apart from the engine, because the engine name can be right again while the X
    // keyboard map is still French.
    EXPECT_TRUE(Desktop::waitUntil([] { return xkbLayout() == "us"; }, 5000)) << xkbLayout().toStdString();
}

TEST(IBusInputSourcesTest, LayoutArgumentsOnlyForLayoutNames) {
    using Arguments = std::optional<QStringList>;
    // An empty variant is still passed as an argument of its own, so the list has four entries
    // either way.
    EXPECT_EQ(IBusInputSources::layoutArguments("us", ""), (Arguments{{"-layout", "us", "-variant", ""}}));
    EXPECT_EQ(IBusInputSources::layoutArguments("de", "nodeadkeys"),
              (Arguments{{"-layout", "de", "-variant", "nodeadkeys"}}));
    // Arguments{} is an empty optional, not an empty list: nothing is to be run. It results from
    // "default", an empty layout, and a layout or variant that begins with a dash and would read
    // as an option.
    EXPECT_EQ(IBusInputSources::layoutArguments("default", ""), Arguments{});
    EXPECT_EQ(IBusInputSources::layoutArguments("", ""), Arguments{});
    EXPECT_EQ(IBusInputSources::layoutArguments("-print", ""), Arguments{});
    EXPECT_EQ(IBusInputSources::layoutArguments("us", "-display :9"), Arguments{});
}

TEST(IBusInputSourcesTest, AddressFileAndEngineListTexts) {
    // The address contains "=" itself, so only the first one on the line separates key from value:
    // cutting at the last would leave just "ab".
    const auto daemon = IBusInputSources::parseAddressFile(
        "# This file is created by "
        "ibus-daemon\nIBUS_ADDRESS=unix:abstract=/tmp/x,guid=ab\nIBUS_DAEMON_PID=42\n");
    ASSERT_TRUE(daemon);
    EXPECT_EQ(daemon->address, "unix:abstract=/tmp/x,guid=ab");
    EXPECT_EQ(daemon->pid, 42);
    EXPECT_FALSE(IBusInputSources::parseAddressFile("# nothing\n"));
    EXPECT_EQ(IBusInputSources::parseEngineNames("['xkb:us::eng', 'libpinyin']\n"),
              (QStringList{"xkb:us::eng", "libpinyin"}));
    // "@as []" is how GVariant text writes an empty string array, with its type in front because
    // no element shows it.
    EXPECT_EQ(IBusInputSources::parseEngineNames("@as []\n"), QStringList{});
}

} // namespace
