/*
 * Checks how a clip is written to the pasteboard and how the paste keystroke reaches the target,
 * with the window system and key synthesizer faked. Paster::paste() returns its outcome at once;
 * when that is scheduled, the keys follow later from the event loop, so the tests wait for sentAt
 * to fill. Paster::send() is also called directly, to test the focus check and the choice of
 * keystroke. The fixture puts an unrelated window in front, so a test that needs the editor there
 * has to say so.
 */
#include "Clipboard/Paster.h"

#include "Clipboard/FakeDesktop.h"
#include "Clipboard/FakePasteboard.h"
#include "Clipboard/SensitiveFilter.h"
#include "support/Desktop.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace {

// Passed to Paster as the program's own identifier; a target carrying it is refused with noTarget.
const QString own = QStringLiteral("ink.moro.larkspan");
constexpr std::uint32_t editorWindow = 0x400001;
constexpr std::uint32_t otherWindow = 0x500001;

RunningApplication editor() {
    // The test's own process id names a process that is certain to be running. The last field
    // stays empty here; the Terminated case fills it to get a refusal.
    return {QCoreApplication::applicationPid(), editorWindow, QStringLiteral("org.example.Editor"),
            std::nullopt};
}

class PasterTest : public ::testing::Test {
protected:
    PasterTest() {
        // Sharing the process id with editor() lets a target without a remembered window be found
        // through its process.
        windows.addWindow(editorWindow, QCoreApplication::applicationPid());
        windows.addWindow(otherWindow, 1);
        windows.setActive(otherWindow);
    }
    // Leaves out the optional pasteboard; only the terminal test passes one, to count the fills of
    // the primary selection.
    Paster::Desk desk() { return {windows, keys, own}; }

    FakeWindowSystem windows;
    FakeKeySynthesizer keys;
};

} // namespace

TEST(PasterWrite, EmptyListLeavesThePasteboardUntouched) {
    FakePasteboard pasteboard;
    // Nothing to write must not clear what the user has: the change count stays at 0.
    Paster::write({}, pasteboard);
    EXPECT_TRUE(pasteboard.written().isEmpty());
    EXPECT_EQ(pasteboard.changeCount(), 0);
}

TEST(PasterWrite, OneItemWithEveryEntryAndTheMarkerWithEmptyData) {
    FakePasteboard pasteboard;
    // Two entries go in and one item with three comes out: the marker is added to the same item,
    // so its types identify the whole clip as the program's own.
    Paster::write({{"public.utf8-plain-text", "hi"}, {"public.html", "<i>hi</i>"}}, pasteboard);
    ASSERT_EQ(pasteboard.written().size(), 1);
    EXPECT_EQ(pasteboard.written().first(), (PasteboardItem{{"public.utf8-plain-text", "hi"},
                                                            {"public.html", "<i>hi</i>"},
                                                            {"com.corvo.wrenfold.internal", ""}}));
    // The watcher's filter sees its own marker.
    const auto types = pasteboard.types();
    ASSERT_TRUE(types);
    EXPECT_TRUE(types->contains(SensitiveFilter::internalMarker()));
}

struct OutcomeCase {
    const char* name;
    std::optional<RunningApplication> target;
    // Whether the fake key synthesizer reports itself available.
    bool xtest;
    Paster::Outcome outcome;
};

class PasterOutcomeTest : public PasterTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(PasterOutcomeTest, OutcomeAndNothingActivatedUnlessScheduled) {
    // Availability is set at construction, so each case needs its own synthesizer in place of the
    // fixture's.
    FakeKeySynthesizer keysHere(GetParam().xtest);
    const Paster::Outcome outcome = Paster::paste(GetParam().target, {windows, keysHere, own});
    EXPECT_EQ(outcome, GetParam().outcome);
    // Another window is in front at the start, so a scheduled paste has to activate its target,
    // and a refused one must leave the windows alone.
    EXPECT_EQ(windows.activations.isEmpty(), outcome != Paster::Outcome::scheduled);
    if (outcome == Paster::Outcome::scheduled)
        ASSERT_TRUE(Desktop::waitUntil([&] { return !keysHere.sentAt.isEmpty(); }, 2000, 5));
    EXPECT_EQ(keysHere.sentAt.size(), outcome == Paster::Outcome::scheduled ? 1 : 0);
}

// The refused cases each spoil one thing and keep the rest valid. Terminated, for example, has a
// good window and an available synthesizer, so only its last field can lead to noTarget.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, PasterOutcomeTest,
    ::testing::Values(OutcomeCase{"NoTarget", std::nullopt, true, Paster::Outcome::noTarget},
                      OutcomeCase{"Terminated",
                                  RunningApplication{QCoreApplication::applicationPid(), editorWindow,
                                                     "org.example.Editor", 1},
                                  true, Paster::Outcome::noTarget},
                      OutcomeCase{"LarkspanItself",
                                  RunningApplication{QCoreApplication::applicationPid(), editorWindow, own,
                                                     std::nullopt},
                                  true, Paster::Outcome::noTarget},
                      OutcomeCase{"WithoutXTest", editor(), false, Paster::Outcome::needsAccessibility},
                      OutcomeCase{"Scheduled", editor(), true, Paster::Outcome::scheduled}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PasterTest, TargetInFrontGetsItsKeysAfterTheSendDelay) {
    windows.setActive(editorWindow);
    // sentAt holds readings of this clock, so restarting it right before the paste makes the first
    // entry the delay itself.
    keys.clock.restart();
    EXPECT_EQ(Paster::paste(editor(), desk()), Paster::Outcome::scheduled);
    EXPECT_TRUE(keys.sentAt.isEmpty()); // never before the call returned
    ASSERT_TRUE(Desktop::waitUntil([&] { return !keys.sentAt.isEmpty(); }, 2000, 5));
    EXPECT_EQ(keys.sentAt.size(), 1);
    EXPECT_GE(keys.sentAt.first(), Paster::sendDelay);
}

TEST_F(PasterTest, ActivatesTheRememberedWindowAndWaitsUntilItIsInFront) {
    // The activation is recorded but not obeyed, which keeps the target in the background until
    // the test moves it to the front.
    windows.setObeysActivation(false);
    keys.clock.restart();
    EXPECT_EQ(Paster::paste(editor(), desk()), Paster::Outcome::scheduled);
    EXPECT_EQ(windows.activations, QList<std::uint32_t>{editorWindow});
    // A few tests for the front go by without keys.
    ASSERT_TRUE(Desktop::waitUntil([&] { return windows.activeQueries >= 3; }, 2000, 5));
    EXPECT_TRUE(keys.sentAt.isEmpty());
    // Read before the window comes to the front, so it is a safe lower bound. If it reads 120, the
    // keys may come no earlier than 120 plus the send delay: the delay runs from the target being
    // in front, not from the call.
    const qint64 inFront = keys.clock.elapsed();
    windows.setActive(editorWindow);
    ASSERT_TRUE(Desktop::waitUntil([&] { return !keys.sentAt.isEmpty(); }, 2000, 5));
    EXPECT_GE(keys.sentAt.first(), inFront + Paster::sendDelay);
}

TEST_F(PasterTest, WaitingForTheFrontGivesUpAfterItsAttempts) {
    windows.setObeysActivation(false);
    int ran = 0;
    // The editor never comes to the front here. With 3 attempts the active window is asked for
    // once immediately and twice more later, and then the callback runs anyway, exactly once.
    // Running it does not mean the target is in front, so send() has to check that for itself.
    Paster::waitUntilFrontmost(
        editor(), 3, [&] { ++ran; }, desk());
    EXPECT_EQ(ran, 0);
    ASSERT_TRUE(Desktop::waitUntil([&] { return ran > 0; }, 2000, 5));
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(windows.activeQueries, 3) << "one test at once and one per attempt left but the last";
}

// The keys go out only to the target's window with the focus; anything else would type into
// an unrelated window.
TEST_F(PasterTest, KeysAreSentOnlyToTheFocusedTarget) {
    // The third case is the one a check of the active window alone would let through: the target
    // is in front, but the focus is elsewhere.
    const struct {
        const char* name;
        std::uint32_t active;
        bool focus;
        bool sent;
    } cases[] = {
        {"another window in front", otherWindow, true, false},
        {"nothing in front", 0, true, false},
        {"target in front without focus", editorWindow, false, false},
        {"target in front with focus", editorWindow, true, true},
    };
    for (const auto& c : cases) {
        // New for each case, so keys sent in one are not counted in the next.
        FakeKeySynthesizer keysHere;
        windows.setActive(c.active);
        windows.setFocusFollowsActive(c.focus);
        EXPECT_EQ(Paster::send(editor(), {windows, keysHere, own}), c.sent) << c.name;
        EXPECT_EQ(keysHere.sentAt.size(), c.sent ? 1 : 0) << c.name;
    }
}

TEST_F(PasterTest, TargetWithoutRememberedWindowIsActivatedThroughItsProcess) {
    RunningApplication target = editor();
    // Zero means no window is remembered, so the process id has to lead to editorWindow.
    target.window = 0;
    EXPECT_EQ(Paster::paste(target, desk()), Paster::Outcome::scheduled);
    EXPECT_EQ(windows.activations, QList<std::uint32_t>{editorWindow});
    ASSERT_TRUE(Desktop::waitUntil([&] { return !keys.sentAt.isEmpty(); }, 2000, 5));
}

struct TerminalCase {
    const char* name;
    QStringList windowClass;
    PasteKeystroke keystroke;
    // How often the clip should be copied to the primary selection: 1 for XTerm, where
    // Shift+Insert pastes from primary by default, and 0 for the targets that paste from the
    // clipboard.
    int primaryMirrors;
};

class PasterTerminalTest : public PasterTest, public ::testing::WithParamInterface<TerminalCase> {};

TEST_P(PasterTerminalTest, TargetWindowClassChoosesTheKeysAndWhetherPrimaryIsFilled) {
    FakePasteboard pasteboard;
    windows.setWindowClass(editorWindow, GetParam().windowClass);
    // Without this send() would refuse, because the fixture leaves the other window in front.
    windows.setActive(editorWindow);
    EXPECT_TRUE(Paster::send(editor(), {windows, keys, own, &pasteboard}));
    EXPECT_EQ(keys.sent, QList<PasteKeystroke>{GetParam().keystroke});
    EXPECT_EQ(pasteboard.primaryMirrors(), GetParam().primaryMirrors);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, PasterTerminalTest,
    ::testing::Values(TerminalCase{"Editor", {"gedit", "Gedit"}, PasteKeystroke::controlV, 0},
                      TerminalCase{"Konsole", {"konsole", "konsole"}, PasteKeystroke::controlShiftV, 0},
                      TerminalCase{"XTerm", {"xterm", "XTerm"}, PasteKeystroke::shiftInsert, 1}),
    [](const auto& info) { return std::string(info.param.name); });
