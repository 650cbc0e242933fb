#include "Clipboard/Paster.h"

#include "Clipboard/FakeDesktop.h"
#include "Clipboard/FakePasteboard.h"
#include "Clipboard/SensitiveFilter.h"

#include <QCoreApplication>
#include <QTest>

#include <gtest/gtest.h>

namespace {

const QString own = QStringLiteral("ink.moro.larkspan");
constexpr std::uint32_t editorWindow = 0x400001;
constexpr std::uint32_t otherWindow = 0x500001;

RunningApplication editor() {
    return {QCoreApplication::applicationPid(), editorWindow, QStringLiteral("org.example.Editor"),
            std::nullopt};
}

class PasterTest : public ::testing::Test {
protected:
    PasterTest() {
        windows.addWindow(editorWindow, QCoreApplication::applicationPid());
        windows.addWindow(otherWindow, 1);
        windows.setActive(otherWindow);
    }
    Paster::Desk desk() { return {windows, keys, own}; }

    FakeWindowSystem windows;
    FakeKeySynthesizer keys;
};

} // namespace

TEST(PasterWrite, EmptyListLeavesThePasteboardUntouched) {
    FakePasteboard pasteboard;
    Paster::write({}, pasteboard);
    EXPECT_TRUE(pasteboard.written().isEmpty());
    EXPECT_EQ(pasteboard.changeCount(), 0);
}

TEST(PasterWrite, OneItemWithEveryEntryAndTheMarkerWithEmptyData) {
    FakePasteboard pasteboard;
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
    bool xtest;
    Paster::Outcome outcome;
};

class PasterOutcomeTest : public PasterTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(PasterOutcomeTest, OutcomeAndNothingActivatedUnlessScheduled) {
    FakeKeySynthesizer keysHere(GetParam().xtest);
    const Paster::Outcome outcome = Paster::paste(GetParam().target, {windows, keysHere, own});
    EXPECT_EQ(outcome, GetParam().outcome);
    EXPECT_EQ(windows.activations.isEmpty(), outcome != Paster::Outcome::scheduled);
    QTest::qWait(150);
    EXPECT_EQ(keysHere.sentAt.size(), outcome == Paster::Outcome::scheduled ? 1 : 0);
}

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
    keys.clock.restart();
    EXPECT_EQ(Paster::paste(editor(), desk()), Paster::Outcome::scheduled);
    EXPECT_TRUE(keys.sentAt.isEmpty()); // never before the call returned
    QTRY_COMPARE_WITH_TIMEOUT(keys.sentAt.size(), 1, 1000);
    EXPECT_GE(keys.sentAt.first(), Paster::sendDelay);
}

TEST_F(PasterTest, ActivatesTheRememberedWindowAndWaitsUntilItIsInFront) {
    windows.setObeysActivation(false);
    keys.clock.restart();
    EXPECT_EQ(Paster::paste(editor(), desk()), Paster::Outcome::scheduled);
    EXPECT_EQ(windows.activations, QList<std::uint32_t>{editorWindow});
    QTest::qWait(200);
    EXPECT_TRUE(keys.sentAt.isEmpty());
    windows.setActive(editorWindow);
    QTRY_COMPARE_WITH_TIMEOUT(keys.sentAt.size(), 1, 1000);
    EXPECT_GE(keys.sentAt.first(), 200 + Paster::sendDelay);
}

TEST_F(PasterTest, TargetNeverInFrontGetsNoKeysSoNothingIsTypedElsewhere) {
    windows.setObeysActivation(false);
    EXPECT_EQ(Paster::paste(editor(), desk()), Paster::Outcome::scheduled);
    QTest::qWait(Paster::attempts * Paster::attemptInterval + Paster::sendDelay + 400);
    EXPECT_TRUE(keys.sentAt.isEmpty());
}

TEST_F(PasterTest, TargetInFrontWithoutKeyboardFocusGetsNoKeys) {
    windows.setFocusFollowsActive(false);
    EXPECT_EQ(Paster::paste(editor(), desk()), Paster::Outcome::scheduled);
    QTest::qWait(400);
    EXPECT_TRUE(keys.sentAt.isEmpty());
}

TEST_F(PasterTest, TargetWithoutRememberedWindowIsActivatedThroughItsProcess) {
    RunningApplication target = editor();
    target.window = 0;
    EXPECT_EQ(Paster::paste(target, desk()), Paster::Outcome::scheduled);
    EXPECT_EQ(windows.activations, QList<std::uint32_t>{editorWindow});
    QTRY_COMPARE_WITH_TIMEOUT(keys.sentAt.size(), 1, 1000);
}
