/*
 * Checks the real X keyboard backend, alone and under InputSourceLock, by changing the layouts of
 * the running X server. Each test starts from the layouts us and de, uses the last backend the
 * platform offers, and lets other programs change the map, the group or Caps Lock. Those changes
 * reach the test as events, so the loop has to run before the backend's answer counts. The tests
 * share one X server, so state such as Caps Lock carries over unless it is put back.
 */
#include "Input/InputSourceLock.h"

#include "Platform/UserDefaults.h"
#include "support/Desktop.h"

#include <QCoreApplication>
#include <QFile>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

// Another client locks a keyboard group, as a layout-switch key does. (xdotool restores the
// group after every key it sends, so it cannot switch layouts.)
void lockGroup(int group) {
    // ASSERT_EQ leaves just this helper on failure: the failure is recorded, but the calling test
    // goes on.
    ASSERT_EQ(Desktop::run(LARKSPAN_TEST_HELPER, {"lock-group", QString::number(group)}).exitCode, 0);
}

std::optional<QString> currentID(InputSourceBackend& keyboard) {
    // Handles X events that have already arrived first, so the answer does not lag behind a switch
    // made by another client.
    QCoreApplication::processEvents();
    return keyboard.currentID();
}

class InputSourceLockX11Test : public ::testing::Test {
protected:
    void SetUp() override {
        // Groups count from 0 in this order: lockGroup(0) means us, and de is group 1.
        ASSERT_EQ(Desktop::run("setxkbmap", {"-layout", "us,de"}).exitCode, 0);
        QFile::remove(UserDefaults::filePath(domain));
        defaults = std::make_unique<UserDefaults>(domain);
        backends = InputSources::backends();
        ASSERT_FALSE(backends.empty());
        // A borrowed pointer: backends owns the object and must stay unchanged while keyboard is
        // in use.
        keyboard = backends.back().get();
    }

    const QString domain = QStringLiteral("ink.moro.larkspan.inputlockx11test");
    std::unique_ptr<UserDefaults> defaults;
    std::vector<std::unique_ptr<InputSourceBackend>> backends;
    InputSourceBackend* keyboard = nullptr;
};

TEST_F(InputSourceLockX11Test, TwoLayoutsAreTwoASCIISources) {
    const QList<InputSource> expected{{"xkb:us", "English (US)", true, true},
                                      {"xkb:de", "German", true, true}};
    EXPECT_EQ(keyboard->sources(), expected);
    EXPECT_EQ(currentID(*keyboard), "xkb:us");

    // Variants pair up with layouts by position, so the empty text before the comma leaves us
    // plain and gives phonetic to ru.
    ASSERT_EQ(Desktop::run("setxkbmap", {"-layout", "us,ru", "-variant", ",phonetic"}).exitCode, 0);
    // The size is tested before the second source is read, because the list can still be short
    // while the new map is coming in.
    ASSERT_TRUE(Desktop::waitUntil([&] {
        return currentID(*keyboard) && keyboard->sources().size() == 2 &&
               keyboard->sources()[1].id == "xkb:ru(phonetic)";
    }));
    EXPECT_FALSE(keyboard->sources()[1].isASCII);
}

TEST_F(InputSourceLockX11Test, LockedGermanIsRestoredAfterASwitchToUS) {
    InputSourceLock lock({keyboard}, *defaults);
    lock.lock("xkb:de");
    // The session starts on us, so locking German has to switch the layout by itself.
    ASSERT_TRUE(Desktop::waitUntil([&] { return currentID(*keyboard) == "xkb:de"; }, 3000));
    EXPECT_EQ(lock.currentName(), "German");

    lockGroup(0);
    // Seen switched, then switched back by the lock.
    ASSERT_TRUE(Desktop::waitUntil([&] { return lock.isCorrectionPending(); }, 3000, 1));
    EXPECT_TRUE(Desktop::waitUntil([&] { return currentID(*keyboard) == "xkb:de"; }, 3000));

    lock.unlock();
    lockGroup(0);
    // The same group switch as above now stays, which shows that the lock made the difference.
    EXPECT_TRUE(Desktop::waitUntil([&] { return currentID(*keyboard) == "xkb:us"; }, 3000));
    EXPECT_FALSE(lock.isCorrectionPending());
}

TEST_F(InputSourceLockX11Test, ASwitchBackReadTogetherWithOurOwnSwitchIsStillAnnounced) {
    ASSERT_EQ(currentID(*keyboard), "xkb:us");
    QSignalSpy switches(keyboard, &InputSourceBackend::selectionChanged);
    // Our switch to German and another client's switch back arrive before either is read.
    keyboard->select("xkb:de");
    lockGroup(0);
    ASSERT_TRUE(switches.wait(3000));
    // Read without the helper, since the wait has already run the event loop.
    EXPECT_EQ(keyboard->currentID(), "xkb:us");
}

TEST_F(InputSourceLockX11Test, LockedLayoutThatVanishesIsReportedAndLockedAgainWhenItReturns) {
    // Four layouts are the most an XKB map can hold as groups, so this also covers a full map.
    ASSERT_EQ(Desktop::run("setxkbmap", {"-layout", "us,de,fr,ru"}).exitCode, 0);
    ASSERT_TRUE(Desktop::waitUntil([&] { return keyboard->sources().size() == 4; }));
    InputSourceLock lock({keyboard}, *defaults);
    lock.lock("xkb:de");
    ASSERT_TRUE(Desktop::waitUntil([&] { return currentID(*keyboard) == "xkb:de"; }, 3000));

    QSignalSpy switches(keyboard, &InputSourceBackend::selectionChanged);
    ASSERT_EQ(Desktop::run("setxkbmap", {"-layout", "us"}).exitCode, 0);
    ASSERT_TRUE(Desktop::waitUntil([&] { return keyboard->sources().size() == 1; }));
    EXPECT_FALSE(lock.isLockedAvailable());
    EXPECT_TRUE(lock.isLocked());
    EXPECT_EQ(lock.lockedName(), "German");
    // Ticks find nothing to restore: no correction, no switch.
    switches.clear();
    for (int i = 0; i < 4; ++i) {
        lock.tick();
        EXPECT_FALSE(lock.isCorrectionPending());
    }
    // A switch made by a tick would come back as an event, so events are handled before the count
    // is read.
    QCoreApplication::processEvents();
    EXPECT_EQ(switches.size(), 0);
    EXPECT_EQ(currentID(*keyboard), "xkb:us");
    EXPECT_EQ(lock.currentName(), "English (US)");

    ASSERT_EQ(Desktop::run("setxkbmap", {"-layout", "us,de"}).exitCode, 0);
    EXPECT_TRUE(Desktop::waitUntil(
        [&] { return lock.isLockedAvailable() && currentID(*keyboard) == "xkb:de"; }, 3000));
}

TEST_F(InputSourceLockX11Test, CapsLockIsReported) {
    EXPECT_FALSE(keyboard->isCapsLockOn());
    ASSERT_EQ(Desktop::run("xdotool", {"key", "Caps_Lock"}).exitCode, 0);
    EXPECT_TRUE(Desktop::waitUntil([&] { return keyboard->isCapsLockOn(); }, 3000));
    // The key toggles a state of the X server, so the second press also leaves Caps Lock off for
    // later tests.
    ASSERT_EQ(Desktop::run("xdotool", {"key", "Caps_Lock"}).exitCode, 0);
    EXPECT_TRUE(Desktop::waitUntil([&] { return !keyboard->isCapsLockOn(); }, 3000));
}

} // namespace
