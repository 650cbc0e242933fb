/*
 * Checks how hotkey bindings turn into grab and release calls, without needing a display: a fake
 * grabber logs the calls as text and can refuse chosen combinations. The fixture stacks a manager
 * on a center on that grabber, so apply() runs down to the log, and press() runs back up through
 * onPressed to the manager's onAction. Several tests apply the defaults, clear the log, make one
 * change, then compare the calls that follow with the active bindings and the issues. The last
 * test builds a manager without that grabber and expects its registration to fail.
 */
#include "Shared/HotkeyManager.h"

#include "Platform/HotkeyGrabber.h"
#include "Shared/HotkeyCenter.h"
#include "support/TestEnvironment.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

// Records every grab and release; combinations in `taken` belong to another client.
class RecordingGrabber final : public HotkeyGrabber {
public:
    // The call is logged before `taken` is consulted, so refused attempts show up in `calls` too,
    // while `held` changes on success alone. A binding already held under another identifier is
    // not refused here.
    int grab(std::uint32_t identifier, std::uint32_t keyCode, std::uint32_t modifiers) override {
        calls << QStringLiteral("grab %1 %2:%3").arg(identifier).arg(keyCode).arg(modifiers);
        if (taken.contains({keyCode, modifiers}))
            return badAccess;
        held.insert(identifier, {keyCode, modifiers});
        return success;
    }
    // Logs the release even if the identifier is not held, so a superfluous one would break the
    // exact comparisons of `calls`.
    void ungrab(std::uint32_t identifier) override {
        calls << QStringLiteral("ungrab %1").arg(identifier);
        held.remove(identifier);
    }
    // Passes the identifier on even when it is not in `held`, so a test can deliver a press for a
    // key already released and see whether the layers above drop it.
    void press(std::uint32_t identifier) {
        if (onPressed)
            onPressed(identifier);
    }

    QStringList calls;
    QSet<HotkeyBinding> taken;
    QHash<std::uint32_t, HotkeyBinding> held;
};

QHash<HotkeyAction, HotkeyBinding> defaults() {
    QHash<HotkeyAction, HotkeyBinding> all;
    for (HotkeyAction action : HotkeyActions::all)
        all.insert(action, HotkeyActions::defaultBinding(action));
    return all;
}

class HotkeyManagerTest : public ::testing::Test {
protected:
    // The order of these members matters: each is built from the one before it, and destruction
    // runs in reverse.
    RecordingGrabber grabber;
    HotkeyCenter center{grabber};
    HotkeyManager manager{center};
};

TEST_F(HotkeyManagerTest, SameBindingsTwiceRegisterNothingTheSecondTime) {
    // QHash has no fixed iteration order, yet the calls are expected as identifiers 1 to 4, so the
    // manager has to walk the actions in an order of its own. The log prints modifiers in decimal:
    // 0x300 is 768 and 0x1200 is 4608.
    manager.apply(defaults());
    EXPECT_EQ(grabber.calls,
              (QStringList{"grab 1 9:768", "grab 2 18:4608", "grab 3 19:4608", "grab 4 20:4608"}));
    grabber.calls.clear();
    manager.apply(defaults());
    EXPECT_TRUE(grabber.calls.isEmpty());
    EXPECT_EQ(manager.active(), defaults());
    EXPECT_TRUE(manager.issues().isEmpty());
}

TEST_F(HotkeyManagerTest, OnlyTheGivenActionIsTouched) {
    manager.apply(defaults());
    grabber.calls.clear();
    // Actions absent from the map keep their grabs, so one release and one grab still leave four
    // keys held.
    manager.apply({{HotkeyAction::region, {7, 0x1200}}});
    EXPECT_EQ(grabber.calls, (QStringList{"ungrab 3", "grab 3 7:4608"}));
    EXPECT_EQ(grabber.held.size(), 4);
}

TEST_F(HotkeyManagerTest, FailedChangeLeavesTheActionWithoutHotkeyAndSaysWhy) {
    manager.apply(defaults());
    grabber.calls.clear();
    grabber.taken.insert({7, 0x1200});
    LogCapture log;
    // Created after the defaults are applied, so it counts signals from the changes below alone.
    QSignalSpy spy(&manager, &HotkeyManager::issuesChanged);
    manager.apply({{HotkeyAction::region, {7, 0x1200}}});
    // The old one is released first, so nothing is left for region.
    EXPECT_EQ(grabber.calls, (QStringList{"ungrab 3", "grab 3 7:4608"}));
    EXPECT_FALSE(grabber.held.contains(3));
    EXPECT_FALSE(manager.active().contains(HotkeyAction::region));
    EXPECT_EQ(manager.issues().value(HotkeyAction::region),
              QStringLiteral("「⌃⇧X」注册不上，可能被系统或别的应用占用了"));
    EXPECT_TRUE(log.contains(QStringLiteral("[Larkspan] 热键注册失败：id=3 keyCode=7 status=10")));
    EXPECT_EQ(spy.count(), 1);

    // The same binding is tried again, and on success the message goes.
    grabber.taken.clear();
    grabber.calls.clear();
    manager.apply({{HotkeyAction::region, {7, 0x1200}}});
    // No release comes first this time, because the failed change left identifier 3 holding
    // nothing.
    EXPECT_EQ(grabber.calls, (QStringList{"grab 3 7:4608"}));
    EXPECT_TRUE(manager.issues().isEmpty());
    EXPECT_EQ(manager.active().value(HotkeyAction::region), (HotkeyBinding{7, 0x1200}));
    EXPECT_EQ(spy.count(), 2);
}

TEST_F(HotkeyManagerTest, OneCombinationBoundToSeveralActionsSaysItIsBoundTwice) {
    const HotkeyBinding shared{9, 0x300};
    QHash<HotkeyAction, HotkeyBinding> bindings;
    for (HotkeyAction action : HotkeyActions::all)
        bindings.insert(action, shared);
    manager.apply(bindings);
    // Only the first action grabs it; nothing claims another application holds it.
    EXPECT_EQ(grabber.calls, (QStringList{"grab 1 9:768"}));
    EXPECT_EQ(manager.active(), (QHash<HotkeyAction, HotkeyBinding>{{HotkeyAction::history, shared}}));
    // The message names history, the action that got the combination, whichever action it is shown
    // for.
    const QString twice = QStringLiteral("「⇧⌘V」同时绑给了「打开剪贴板历史」，只有那一条生效，换一个");
    EXPECT_EQ(manager.issues(), (QHash<HotkeyAction, QString>{{HotkeyAction::fullScreen, twice},
                                                              {HotkeyAction::region, twice},
                                                              {HotkeyAction::window, twice}}));
    // Given a combination of its own, the action registers and its message goes.
    manager.apply({{HotkeyAction::region, {19, 0x1200}}});
    EXPECT_EQ(manager.active().value(HotkeyAction::region), (HotkeyBinding{19, 0x1200}));
    EXPECT_FALSE(manager.issues().contains(HotkeyAction::region));
}

TEST_F(HotkeyManagerTest, PressRunsTheActionOfItsIdentifierOnly) {
    QList<HotkeyAction> seen;
    manager.onAction = [&](HotkeyAction action) { seen << action; };
    manager.apply(defaults());
    // Identifier 3 is region and 1 is history, so `seen` follows the order of the presses. The
    // probe identifier and 9 belong to no action and must add nothing.
    grabber.press(3);
    grabber.press(1);
    grabber.press(HotkeyCenter::probeIdentifier);
    grabber.press(9);
    EXPECT_EQ(seen, (QList<HotkeyAction>{HotkeyAction::region, HotkeyAction::history}));
}

TEST_F(HotkeyManagerTest, PressAfterTheManagerIsGoneDoesNothing) {
    bool ran = false;
    {
        HotkeyManager shortLived(center);
        shortLived.onAction = [&](HotkeyAction) { ran = true; };
        shortLived.apply({{HotkeyAction::window, {20, 0x1200}}});
    }
    // The center outlives the inner manager, so a handler left behind in it would still be reached
    // by this press.
    grabber.press(4);
    EXPECT_FALSE(ran);
}

TEST_F(HotkeyManagerTest, ReleaseAllLetsGoOfEveryHeldKeyAndKeepsTheIssues) {
    // The default for window is refused, which is why three releases are expected below and not
    // four.
    grabber.taken.insert({20, 0x1200});
    LogCapture log;
    bool ran = false;
    manager.onAction = [&](HotkeyAction) { ran = true; };
    manager.apply(defaults());
    grabber.calls.clear();
    manager.releaseAll();
    EXPECT_EQ(grabber.calls, (QStringList{"ungrab 1", "ungrab 2", "ungrab 3"}));
    EXPECT_TRUE(grabber.held.isEmpty());
    EXPECT_TRUE(manager.active().isEmpty());
    EXPECT_TRUE(manager.issues().contains(HotkeyAction::window));
    grabber.press(1);
    EXPECT_FALSE(ran);
    // The same bindings register again afterwards.
    grabber.taken.clear();
    grabber.calls.clear();
    manager.apply(defaults());
    EXPECT_EQ(grabber.calls,
              (QStringList{"grab 1 9:768", "grab 2 18:4608", "grab 3 19:4608", "grab 4 20:4608"}));
}

TEST_F(HotkeyManagerTest, ProbeReleasesItsTrialGrab) {
    // A successful trial grab is released at once under the same identifier. A refused one holds
    // nothing, so no release may follow it.
    EXPECT_EQ(center.probe({5, 0x100}), 0);
    EXPECT_EQ(grabber.calls, (QStringList{"grab 65535 5:256", "ungrab 65535"}));
    grabber.taken.insert({5, 0x100});
    grabber.calls.clear();
    EXPECT_EQ(center.probe({5, 0x100}), HotkeyGrabber::badAccess);
    EXPECT_EQ(grabber.calls, (QStringList{"grab 65535 5:256"}));
}

TEST(HotkeyManagerOffscreenTest, WithoutX11EveryRegistrationFailsWithAClearStatus) {
    HotkeyManager manager;
    LogCapture log;
    manager.apply({{HotkeyAction::history, {9, 0x300}}});
    EXPECT_TRUE(manager.active().isEmpty());
    EXPECT_EQ(manager.issues().value(HotkeyAction::history),
              QStringLiteral("「⇧⌘V」注册不上，可能被系统或别的应用占用了"));
    // The issue text is the same as for a taken combination; the status in the log, -1 instead of
    // 10, tells the two apart.
    EXPECT_TRUE(log.contains(QStringLiteral("[Larkspan] 热键注册失败：id=1 keyCode=9 status=-1")));
}

} // namespace
