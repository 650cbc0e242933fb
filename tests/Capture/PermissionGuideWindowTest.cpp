/*
 * Drives the permission guide against a fake system whose states, delayed calls and poll callback
 * are in the test's hands, so no real delay is waited for and nothing is relaunched. A test
 * changes a state, then calls refresh() or runs a held call, and reads the labels and counters.
 * Screen access turning from denied to granted while the window is open leads to a relaunch; a
 * grant that was there from the start does not. Closing drops the window and its labels, and the
 * next show() builds them anew.
 */
#include "Capture/PermissionGuideWindow.h"

#include "Capture/PermissionAdvice.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

namespace {

// The system as the guide sees it, with every delayed call held until the test runs it.
struct FakeSystem {
    bool screen = false;
    bool access = false;
    int relaunches = 0;
    int screenSettings = 0;
    int accessSettings = 0;
    // Delay in milliseconds and the call itself, in the order they were requested. Nothing runs
    // until a test invokes the second member.
    std::vector<std::pair<int, std::function<void()>>> scheduled;
    std::optional<std::chrono::milliseconds> pollTimeout;
    std::function<void()> pollCallback;

    // The lambdas hold a pointer to this object, so it must outlive the guide and stay where it
    // is; the tests declare it first for that reason. The braces fill by position and neighbours
    // share a type, so two swapped entries would still compile: screen state, access state, screen
    // settings, access settings, relaunch, schedule, and then the poll.
    PermissionGuideWindow::Environment environment() {
        return {{[this] { return screen; }, [this] { return access; }, [this] { ++screenSettings; },
                 [this] { ++accessSettings; }, [this] { ++relaunches; },
                 [this](int ms, QObject*, std::function<void()> call) {
                     // The context object is not recorded, so a held call must be run while its
                     // guide still exists.
                     scheduled.emplace_back(ms, std::move(call));
                 }},
                [this](std::chrono::milliseconds timeout, std::function<void()> onGranted) {
                    pollTimeout = timeout;
                    pollCallback = std::move(onGranted);
                }};
    }
};

// Matches the whole caption and gives null when there is none, so the tests also use it to prove
// that a button is absent.
QPushButton* button(QWidget* window, const QString& text) {
    for (auto* b : window->findChildren<QPushButton*>())
        if (b->text() == text)
            return b;
    return nullptr;
}

} // namespace

TEST(PermissionGuideWindowTest, ShowsBothStatesAndShowingAgainKeepsOneWindowAndTimer) {
    FakeSystem system;
    // The two states differ, so rows wired to the wrong state would show.
    system.access = true;
    PermissionGuideWindow guide(system.environment());
    guide.show();
    QWidget* window = guide.window();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Larkspan 权限"));
    EXPECT_EQ(window->size(), QSize(500, 336));
    EXPECT_EQ(guide.screenStatus()->text(), QStringLiteral("未授权"));
    EXPECT_EQ(guide.accessStatus()->text(), QStringLiteral("已授权"));
    EXPECT_TRUE(guide.isRefreshing());
    for (const char* label : {"去授权", "重新启动应用", "稍后"})
        EXPECT_TRUE(button(window, QString::fromUtf8(label))) << label;
    // No file manager step: there is no list to drag Larkspan into.
    EXPECT_FALSE(button(window, QStringLiteral("在 Finder 中显示")));
    EXPECT_EQ(guide.hint()->text(), PermissionAdvice::forStates(false, true));

    guide.show();
    EXPECT_EQ(guide.window(), window);
    EXPECT_TRUE(guide.isRefreshing());
    EXPECT_EQ(window->findChildren<QLabel*>().size(), guide.window()->findChildren<QLabel*>().size());
}

TEST(PermissionGuideWindowTest, GrantWhileOpenAnnouncesAndRelaunchesOnceSixHundredMillisecondsLater) {
    FakeSystem system;
    PermissionGuideWindow guide(system.environment());
    guide.show();
    // A refresh that finds nothing changed must schedule nothing; only the change below may.
    guide.refresh();
    EXPECT_TRUE(system.scheduled.empty());

    system.screen = true;
    guide.refresh(); // the next tick of the 1 s timer
    EXPECT_EQ(guide.screenStatus()->text(), QStringLiteral("已授权"));
    EXPECT_EQ(guide.hint()->text(), QStringLiteral("屏幕录制已授权，正在重新启动应用…"));
    EXPECT_FALSE(guide.isRefreshing());
    ASSERT_EQ(system.scheduled.size(), 1u);
    EXPECT_EQ(system.scheduled[0].first, 600);
    // The state is still granted here, so a guide that looked at the state alone, and not at
    // whether it had already reacted, would schedule a second relaunch.
    guide.refresh();
    EXPECT_EQ(system.scheduled.size(), 1u); // scheduled only once
    EXPECT_EQ(system.relaunches, 0);
    system.scheduled[0].second();
    EXPECT_EQ(system.relaunches, 1);
}

// Without this rule an application started with the grant in place would restart itself each time
// the guide opened.
TEST(PermissionGuideWindowTest, AlreadyGrantedNeverRelaunchesByItselfButTheButtonDoes) {
    FakeSystem system;
    system.screen = true;
    PermissionGuideWindow guide(system.environment());
    guide.show();
    guide.refresh();
    EXPECT_TRUE(system.scheduled.empty());
    EXPECT_EQ(system.relaunches, 0);
    button(guide.window(), QStringLiteral("重新启动应用"))->click();
    // No held call was run, so the button relaunches directly and not through the schedule.
    EXPECT_EQ(system.relaunches, 1);
}

TEST(PermissionGuideWindowTest, EscapeOrControlWClosesAndStopsTheTimerAndTheNextShowBuildsAgain) {
    const std::pair<const char*, QKeyCombination> keys[] = {{"Escape", QKeyCombination(Qt::Key_Escape)},
                                                            {"Control+W", Qt::CTRL | Qt::Key_W}};
    for (const auto& [name, key] : keys) {
        SCOPED_TRACE(name);
        FakeSystem system;
        PermissionGuideWindow guide(system.environment());
        guide.show();
        // A QPointer turns null if closing deletes the window, where a plain pointer would dangle.
        QPointer<QWidget> first = guide.window();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(first));
        first->activateWindow();
        // Qt matches shortcuts against the active window, so a key sent before activation could go
        // unanswered.
        ASSERT_TRUE(QTest::qWaitForWindowActive(first));
        QTest::keyClick(first, key.key(), key.keyboardModifiers());
        QCoreApplication::processEvents();
        EXPECT_EQ(guide.window(), nullptr);
        EXPECT_FALSE(guide.isRefreshing());
        EXPECT_EQ(guide.screenStatus(), nullptr);
        // With the window closed the labels are null, and a late refresh must cope with that.
        guide.refresh(); // nothing to refresh
        guide.show();
        EXPECT_TRUE(guide.window());
        EXPECT_TRUE(guide.isRefreshing());
        guide.closeTapped();
    }
}

// The heading says what the rows' states mean, and follows them at every refresh.
TEST(PermissionGuideWindowTest, HeadingFollowsTheStates) {
    // The last row repeats the first, so a heading that changed but could not change back would
    // fail.
    const struct {
        bool screen;
        bool access;
        const char* heading;
    } states[] = {{true, true, "截图和粘贴都能用"},
                  {true, false, "截图能用，粘贴要自己按"},
                  {false, false, "现在的会话里截不了图"},
                  {true, true, "截图和粘贴都能用"}};
    FakeSystem system;
    system.screen = system.access = true;
    PermissionGuideWindow guide(system.environment());
    guide.show();
    for (const auto& state : states) {
        SCOPED_TRACE(state.heading);
        system.screen = state.screen;
        system.access = state.access;
        guide.refresh();
        EXPECT_EQ(guide.heading()->text(), QString::fromUtf8(state.heading));
    }
    for (auto* label : guide.window()->findChildren<QLabel*>())
        EXPECT_FALSE(label->text().contains(QStringLiteral("还差")) || label->text().contains(QStringLiteral("勾上")))
            << label->text().toStdString();
}

// Nothing opens on Linux: the buttons say so and never that a settings pane opened.
TEST(PermissionGuideWindowTest, ButtonsSayThatNothingOpenedAndStillPoll) {
    FakeSystem system;
    PermissionGuideWindow guide(system.environment());
    guide.show();
    guide.requestAccessibility();
    EXPECT_EQ(system.accessSettings, 1);
    EXPECT_EQ(guide.hint()->text(), PermissionAdvice::afterRequest(false, false));
    ASSERT_EQ(system.scheduled.size(), 1u);
    EXPECT_EQ(system.scheduled[0].first, 500);
    system.access = true;
    // The request arranges one follow-up look after 500 ms. Running it by hand is what makes the
    // new access state reach the row.
    system.scheduled[0].second();
    EXPECT_EQ(guide.accessStatus()->text(), QStringLiteral("已授权"));

    guide.requestScreenRecording();
    EXPECT_EQ(system.screenSettings, 1);
    EXPECT_EQ(guide.hint()->text(), PermissionAdvice::afterRequest(false, true));
    EXPECT_FALSE(guide.hint()->text().contains(QStringLiteral("已打开")));
    // Five minutes.
    EXPECT_EQ(system.pollTimeout, std::chrono::milliseconds(300000));
    ASSERT_TRUE(system.pollCallback);
    system.pollCallback();
    EXPECT_EQ(guide.hint()->text(), QStringLiteral("屏幕录制已授权，正在重新启动应用…"));
    // No held call ran after the poll reported the grant, so this path relaunches at once, without
    // the 600 ms that refresh() leaves.
    EXPECT_EQ(system.relaunches, 1);
}

TEST(PermissionGuideWindowTest, CentresTheWholeFrameOnTheVisibleArea) {
    // 500 × 336 inside a frame with a 20-point title bar and 1-point borders: 502 × 358.
    EXPECT_EQ(PermissionGuideWindow::centredOrigin(QRect(0, 24, 1920, 1056), QSize(502, 358)),
              QPoint(709, 373));
    // Half the free space is added to the area's own origin: 1920 + (1280 - 502) / 2 = 2309 and
    // 140 + (800 - 358) / 2 = 361. Leaving the origin out would put the window on the wrong
    // screen.
    EXPECT_EQ(PermissionGuideWindow::centredOrigin(QRect(1920, 140, 1280, 800), QSize(502, 358)),
              QPoint(2309, 361));
}
