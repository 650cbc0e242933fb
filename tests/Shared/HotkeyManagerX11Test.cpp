#include "Shared/HotkeyManager.h"

#include "Platform/HotkeyGrabber.h"
#include "Shared/HotkeyCenter.h"
#include "support/Desktop.h"
#include "support/TestEnvironment.h"

#include <QCoreApplication>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <csignal>

#include <gtest/gtest.h>

namespace {

const HotkeyBinding kRegion{19, 0x1200}; // ⌃⇧2

void xdotool(const QStringList& args) {
    const auto result = Desktop::run(QStringLiteral("xdotool"), args);
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
}

// Another client grabbing a combination (stored key code and modifiers); its status line.
QByteArray grabElsewhere(QProcess& other, const QString& keyCode, const QString& modifiers) {
    other.start(QStringLiteral(LARKSPAN_TEST_HELPER), {QStringLiteral("grab"), keyCode, modifiers});
    Desktop::waitUntil(
        [&] {
            other.waitForReadyRead(50);
            return other.peek(64).contains("status=");
        },
        5000);
    return other.readAll().trimmed();
}

// A combination of the test's own, pressed after keys that must do nothing: the X server delivers
// key events in order, so once its press has arrived, so have theirs.
constexpr std::uint32_t kMarkerIdentifier = 100;
const HotkeyBinding kMarker{46, 0x1200}; // ⌃⇧M

class HotkeyManagerX11Test : public ::testing::Test {
protected:
    void SetUp() override {
        m_manager = std::make_unique<HotkeyManager>(HotkeyCenter::shared());
        m_manager->onAction = [this](HotkeyAction action) { m_seen << action; };
        ASSERT_EQ(HotkeyCenter::shared().registerHotkey(kMarkerIdentifier, kMarker), 0);
        HotkeyCenter::shared().handlers.insert(kMarkerIdentifier, [this] { ++m_markers; });
    }
    void TearDown() override {
        HotkeyCenter::shared().unregisterHotkey(kMarkerIdentifier);
        for (HotkeyAction action : HotkeyActions::all)
            HotkeyCenter::shared().unregisterHotkey(HotkeyManager::identifier(action));
        m_manager.reset();
    }

    bool waitForActions(int count) {
        return Desktop::waitUntil(
            [&] {
                QCoreApplication::processEvents();
                return m_seen.size() >= count;
            },
            3000);
    }

    // Presses the marker and waits for it: every key pressed before it has been handled.
    bool keysHandled() {
        const int before = m_markers;
        xdotool({"key", "ctrl+shift+m"});
        return Desktop::waitUntil(
            [&] {
                QCoreApplication::processEvents();
                return m_markers > before;
            },
            3000);
    }

    // Presses the keys until the count of actions is reached: a grab taken again after a keymap
    // change is in place only once the change has reached this client.
    bool pressUntilActions(const QString& keys, int count) {
        return Desktop::waitUntil(
            [&] {
                xdotool({"key", keys});
                return Desktop::waitUntil(
                    [&] {
                        QCoreApplication::processEvents();
                        return m_seen.size() >= count;
                    },
                    300);
            },
            5000, 0);
    }

    std::unique_ptr<HotkeyManager> m_manager;
    QList<HotkeyAction> m_seen;
    int m_markers = 0;
};

TEST_F(HotkeyManagerX11Test, ControlShift2FiresRegionAlsoWithNumLockAndCapsLockOn) {
    m_manager->apply({{HotkeyAction::region, kRegion}});
    ASSERT_TRUE(m_manager->issues().isEmpty());

    xdotool({"key", "ctrl+shift+2"});
    ASSERT_TRUE(waitForActions(1));

    xdotool({"key", "Num_Lock"});
    xdotool({"key", "ctrl+shift+2"});
    ASSERT_TRUE(waitForActions(2));

    xdotool({"key", "Caps_Lock"});
    xdotool({"key", "ctrl+shift+2"});
    ASSERT_TRUE(waitForActions(3));

    xdotool({"key", "Num_Lock"});
    xdotool({"key", "ctrl+shift+2"});
    ASSERT_TRUE(waitForActions(4));
    xdotool({"key", "Caps_Lock"});

    // Another modifier set is not the binding.
    xdotool({"key", "ctrl+alt+2"});
    ASSERT_TRUE(keysHandled());
    EXPECT_EQ(m_seen, QList<HotkeyAction>(4, HotkeyAction::region));
}

TEST_F(HotkeyManagerX11Test, CombinationHeldByAnotherClientIsReportedTaken) {
    QProcess other;
    ASSERT_EQ(grabElsewhere(other, "19", "4608"), QByteArray("status=0"));

    LogCapture log;
    m_manager->apply({{HotkeyAction::region, kRegion}});
    EXPECT_FALSE(m_manager->active().contains(HotkeyAction::region));
    EXPECT_EQ(m_manager->issues().value(HotkeyAction::region),
              QStringLiteral("「⌃⇧2」注册不上，可能被系统或别的应用占用了"));
    EXPECT_TRUE(log.contains(QStringLiteral("[Larkspan] 热键注册失败：id=3 keyCode=19 status=10")))
        << log.lines().join(u'\n').toStdString();

    other.kill();
    other.waitForFinished();
    // Once the other client is gone the same binding is tried again and works.
    m_manager->apply({{HotkeyAction::region, kRegion}});
    EXPECT_TRUE(m_manager->issues().isEmpty());
    xdotool({"key", "ctrl+shift+2"});
    EXPECT_TRUE(waitForActions(1));
}

TEST_F(HotkeyManagerX11Test, KeyHeldForASecondFiresOnce) {
    m_manager->apply({{HotkeyAction::region, kRegion}});
    xdotool({"keydown", "ctrl+shift+2"});
    // Keep the event loop running while the key is down, so repeats would be seen.
    QTest::qWait(1000);
    xdotool({"keyup", "ctrl+shift+2"});
    ASSERT_TRUE(keysHandled());
    EXPECT_EQ(m_seen, QList<HotkeyAction>{HotkeyAction::region});

    xdotool({"key", "ctrl+shift+2"});
    ASSERT_TRUE(waitForActions(2));
}

TEST_F(HotkeyManagerX11Test, ProbeOfOwnCombinationReportsTakenAndKeepsTheGrab) {
    m_manager->apply({{HotkeyAction::region, kRegion}});
    EXPECT_NE(HotkeyCenter::shared().probe(kRegion), 0);
    xdotool({"key", "ctrl+shift+2"});
    ASSERT_TRUE(waitForActions(1));

    // A free combination probes free and stays free: a press of it does nothing.
    EXPECT_EQ(HotkeyCenter::shared().probe({5, 0x1200}), 0);
    xdotool({"key", "ctrl+shift+g"});
    ASSERT_TRUE(keysHandled());
    EXPECT_EQ(m_seen, QList<HotkeyAction>{HotkeyAction::region});
}

TEST_F(HotkeyManagerX11Test, ChangedBindingReleasesTheOldCombination) {
    m_manager->apply({{HotkeyAction::region, kRegion}});
    m_manager->apply({{HotkeyAction::region, {7, 0x1200}}});
    xdotool({"key", "ctrl+shift+2"});
    ASSERT_TRUE(keysHandled());
    EXPECT_TRUE(m_seen.isEmpty());
    // Another client can now take the old combination.
    QProcess other;
    EXPECT_EQ(grabElsewhere(other, "19", "4608"), QByteArray("status=0"));
    other.kill();
    other.waitForFinished();

    xdotool({"key", "ctrl+shift+x"});
    ASSERT_TRUE(waitForActions(1));
}

TEST_F(HotkeyManagerX11Test, SuperShiftVFiresHistory) {
    m_manager->apply({{HotkeyAction::history, {9, 0x300}}});
    xdotool({"key", "super+shift+v"});
    ASSERT_TRUE(waitForActions(1));
    EXPECT_EQ(m_seen.first(), HotkeyAction::history);
}

TEST_F(HotkeyManagerX11Test, KeysAreLookedUpAgainAfterAKeymapChange) {
    m_manager->apply({{HotkeyAction::history, {9, 0x300}}});
    // Super moves from Mod4 to Mod3: the grab must follow it.
    xdotool({"key", "super+shift+v"});
    ASSERT_TRUE(waitForActions(1));
    const auto moved = Desktop::run(QStringLiteral("xmodmap"), {"-e", "remove mod4 = Super_L Super_R", "-e",
                                                                "add mod3 = Super_L Super_R"});
    ASSERT_EQ(moved.exitCode, 0) << moved.err.toStdString();
    const bool fired = pressUntilActions("super+shift+v", 2);
    Desktop::run(QStringLiteral("xmodmap"),
                 {"-e", "remove mod3 = Super_L Super_R", "-e", "add mod4 = Super_L Super_R"});
    EXPECT_TRUE(fired);
    EXPECT_TRUE(pressUntilActions("super+shift+v", 3));
}

TEST_F(HotkeyManagerX11Test, KeyTakenByAnotherClientAfterAKeymapChangeIsReportedLikeAFailedRegistration) {
    // The other client holds ⌥⇧V on Mod1, and is stopped so that it keeps that grab when
    // Super moves to Mod1 as well; our ⌘⇧V then cannot be grabbed again.
    QProcess other;
    ASSERT_EQ(grabElsewhere(other, "9", "2560"), QByteArray("status=0"));
    ::kill(pid_t(other.processId()), SIGSTOP);

    m_manager->apply({{HotkeyAction::history, {9, 0x300}}});
    ASSERT_TRUE(m_manager->issues().isEmpty());
    LogCapture log;
    QSignalSpy spy(m_manager.get(), &HotkeyManager::issuesChanged);
    const auto moved = Desktop::run(QStringLiteral("xmodmap"), {"-e", "remove mod4 = Super_L Super_R", "-e",
                                                                "add mod1 = Super_L Super_R"});
    ASSERT_EQ(moved.exitCode, 0) << moved.err.toStdString();
    const bool reported = Desktop::waitUntil([&] {
        QCoreApplication::processEvents();
        return spy.count() > 0;
    });
    Desktop::run(QStringLiteral("xmodmap"),
                 {"-e", "remove mod1 = Super_L Super_R", "-e", "add mod4 = Super_L Super_R"});
    ::kill(pid_t(other.processId()), SIGCONT);
    other.kill();
    other.waitForFinished();

    ASSERT_TRUE(reported);
    EXPECT_FALSE(m_manager->active().contains(HotkeyAction::history));
    EXPECT_EQ(m_manager->issues().value(HotkeyAction::history),
              QStringLiteral("「⇧⌘V」注册不上，可能被系统或别的应用占用了"));
    EXPECT_TRUE(log.contains(QStringLiteral("[Larkspan] 热键注册失败：id=1 keyCode=9 status=10")))
        << log.lines().join(u'\n').toStdString();

    // As after any failed registration, applying the same binding again tries it again.
    m_manager->apply({{HotkeyAction::history, {9, 0x300}}});
    EXPECT_TRUE(m_manager->issues().isEmpty());
    EXPECT_TRUE(pressUntilActions("super+shift+v", 1));
}

} // namespace
