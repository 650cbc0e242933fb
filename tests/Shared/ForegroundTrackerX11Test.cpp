/*
 * Runs ForegroundTracker against a live X11 desktop with a window manager. The fixture starts a
 * tracker, shows a window of its own and launches helper processes that stand for other
 * applications. Each test activates windows in a chosen order and then asks the tracker for its
 * paste target and the pid to restore. Activation is asynchronous, so the helpers wait for each
 * step to show on the desktop before going on.
 */
#include "Shared/ForegroundTracker.h"

#include "Platform/WindowSystem.h"
#include "support/Desktop.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QProcess>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <deque>

namespace {

const QString kOwnID = QStringLiteral("ink.moro.larkspan.tracker-test");

// One helper application with one window.
struct Helper {
    // A QProcess can be neither copied nor moved; holding it by pointer lets a Helper be returned
    // by value and stored in the deque.
    std::unique_ptr<QProcess> process = std::make_unique<QProcess>();
    std::uint32_t window = 0;

    qint64 pid() const { return process->processId(); }
    // Waiting for the end matters: once this returns, the process is gone and a test can rely on
    // its absence.
    void kill() {
        process->kill();
        process->waitForFinished();
    }
};

// Events are processed before each look at the condition, as state that arrives through Qt's event
// loop would otherwise never change while waiting.
bool pump(const std::function<bool()>& condition, int timeoutMs = 5000) {
    return Desktop::waitUntil(
        [&] {
            QCoreApplication::processEvents();
            return condition();
        },
        timeoutMs);
}

Helper startHelper(const QString& title, const QStringList& extra = {}) {
    Helper helper;
    helper.process->start(QStringLiteral(LARKSPAN_TEST_HELPER), QStringList{"window", title} + extra);
    // peek() leaves the bytes in the buffer, so readLine() below still gets the whole "window="
    // line. If that line never comes, window stays 0.
    pump([&] {
        helper.process->waitForReadyRead(20);
        return helper.process->peek(64).contains('\n');
    });
    const QByteArray line = helper.process->readLine().trimmed();
    if (line.startsWith("window="))
        helper.window = line.mid(7).toUInt();
    // Wait until the window manager manages it.
    pump([&] { return WindowSystem::shared().windowOfProcess(helper.pid()).has_value(); });
    return helper;
}

class ForegroundTrackerX11Test : public ::testing::Test {
protected:
    // Larkspan's windows carry its id as their WM_CLASS class.
    static void SetUpTestSuite() {
        QCoreApplication::setApplicationName(kOwnID);
        QGuiApplication::setDesktopFileName(kOwnID);
    }

    void SetUp() override {
        // The tracker starts before any window of the test is shown, so it is already running when
        // the first activation happens. Each test gets a new fixture and with it a tracker without
        // history.
        m_tracker =
            std::make_unique<ForegroundTracker>(windows(), kOwnID, QCoreApplication::applicationPid());
        m_tracker->start();
        m_own = std::make_unique<QWidget>();
        m_own->setWindowTitle(QStringLiteral("Larkspan itself"));
        m_own->resize(300, 200);
        m_own->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_own.get()));
    }
    void TearDown() override {
        for (Helper& helper : m_helpers)
            helper.kill();
    }

    static WindowSystem& windows() { return WindowSystem::shared(); }

    // Success of the request is not enough, so this also waits until the window is reported as
    // active. A failed assertion leaves only this method, not the test that called it.
    void activate(std::uint32_t window) {
        ASSERT_TRUE(windows().activate(window));
        ASSERT_TRUE(pump([&] { return windows().activeWindow() == window; })) << "window " << window;
        // The change notification arrives through the event loop.
        QTest::qWait(100);
    }
    void activateOwn() { activate(std::uint32_t(m_own->winId())); }

    Helper& helper(const QString& title, const QStringList& extra = {}) {
        m_helpers.push_back(startHelper(title, extra));
        return m_helpers.back();
    }

    std::unique_ptr<ForegroundTracker> m_tracker;
    std::unique_ptr<QWidget> m_own;
    std::deque<Helper> m_helpers; // references stay valid as helpers are added
};

// Only our own window has been in front, so there is no target, and the pid to restore is 0 and
// not an error.
TEST_F(ForegroundTrackerX11Test, OwnWindowFrontWithoutEarlierActivationGivesNoTarget) {
    activateOwn();
    EXPECT_EQ(m_tracker->pasteTarget(), std::nullopt);
    EXPECT_EQ(m_tracker->restoreTargetPID(), 0);
}

TEST_F(ForegroundTrackerX11Test, OtherApplicationActivatedBeforeLarkspanIsTheTarget) {
    Helper& editor = helper(QStringLiteral("Editor"));
    ASSERT_NE(editor.window, 0u);
    activate(editor.window);

    // While it is in front it is the target itself.
    auto target = m_tracker->pasteTarget();
    ASSERT_TRUE(target);
    EXPECT_EQ(target->pid, editor.pid());
    EXPECT_EQ(target->window, editor.window);
    EXPECT_TRUE(target->bundleIdentifier.has_value());
    EXPECT_NE(target->bundleIdentifier, kOwnID);

    // With our own window in front, the target must still be the editor, remembered from the
    // earlier activation.
    activateOwn();
    target = m_tracker->pasteTarget();
    ASSERT_TRUE(target);
    EXPECT_EQ(target->pid, editor.pid());
    EXPECT_EQ(target->window, editor.window);
    EXPECT_EQ(m_tracker->restoreTargetPID(), editor.pid());

    // Handing the focus back reaches the window, as the paste-back needs.
    ASSERT_TRUE(m_tracker->activate(target->pid));
    EXPECT_TRUE(pump([&] { return windows().hasFocus(editor.window); }));
    EXPECT_FALSE(windows().hasFocus(std::uint32_t(m_own->winId())));
}

// The property is removed after the helper's window has been found and managed, and xprop confirms
// that it is gone. The tracker must then get the pid in some other way than from _NET_WM_PID.
TEST_F(ForegroundTrackerX11Test, WindowWithoutPidPropertyStillNamesItsProcess) {
    Helper& bare = helper(QStringLiteral("No pid"));
    const auto removed = Desktop::run(QStringLiteral("xprop"),
                                      {"-id", QString::number(bare.window), "-remove", "_NET_WM_PID"});
    ASSERT_EQ(removed.exitCode, 0) << removed.err.toStdString();
    const auto check =
        Desktop::run(QStringLiteral("xprop"), {"-id", QString::number(bare.window), "_NET_WM_PID"});
    ASSERT_TRUE(check.out.contains("not found")) << check.out.toStdString();

    activate(bare.window);
    activateOwn();
    const auto target = m_tracker->pasteTarget();
    ASSERT_TRUE(target);
    EXPECT_EQ(target->pid, bare.pid());
    EXPECT_EQ(m_tracker->restoreTargetPID(), bare.pid());
}

TEST_F(ForegroundTrackerX11Test, KilledApplicationIsNoTargetButItsPidIsStillRestored) {
    Helper& first = helper(QStringLiteral("First"));
    Helper& second = helper(QStringLiteral("Second"));
    activate(first.window);
    activate(second.window);
    activateOwn();
    const qint64 secondPid = second.pid();
    EXPECT_EQ(m_tracker->pasteTarget()->pid, secondPid);

    // First is still running, yet it does not take Second's place: the target is empty and not the
    // application before. The pid to restore is kept even though its process has ended.
    second.kill();
    activateOwn();
    EXPECT_EQ(m_tracker->pasteTarget(), std::nullopt);
    EXPECT_EQ(m_tracker->restoreTargetPID(), secondPid);
}

TEST_F(ForegroundTrackerX11Test, SecondCopyOfLarkspanIsIgnored) {
    Helper& other = helper(QStringLiteral("Editor"));
    // The helper gets our own id as an extra argument but runs under a different pid, so a
    // comparison of pids alone would take it for another application.
    Helper& copy = helper(QStringLiteral("Larkspan copy"), {kOwnID});
    activate(other.window);
    activate(copy.window);
    // A copy in front counts as Larkspan.
    EXPECT_EQ(m_tracker->pasteTarget()->pid, other.pid());
    EXPECT_EQ(m_tracker->restoreTargetPID(), other.pid());
    EXPECT_EQ(m_tracker->lastExternalPID(), other.pid());
}

TEST_F(ForegroundTrackerX11Test, StartingTwiceKeepsOneObserver) {
    // SetUp() has already started the tracker, so this is the second start, and activations must
    // still be recorded after it.
    m_tracker->start();
    Helper& editor = helper(QStringLiteral("Editor"));
    activate(editor.window);
    EXPECT_EQ(m_tracker->lastExternalPID(), editor.pid());
}

} // namespace
