/*
 * Drives InputSourceLock with scripted backends, so drift, silence and lost sources happen on
 * demand without a desktop. A test changes a fake, which either announces the change or keeps it
 * quiet until a tick, and then checks whether a correction is pending and which backend was asked
 * to select. Corrections run after a short delay, so tests check the pending state at once and
 * poll for the result. The fixture's stored defaults are deleted before each test, since the lock
 * writes to them and reads them when it is created.
 */
#include "Input/InputSourceLock.h"

#include "Input/FakeInputSources.h"
#include "Platform/UserDefaults.h"
#include "support/Desktop.h"

#include <QFile>

#include <gtest/gtest.h>

namespace {

const InputSource kABC{"xkb:us", "ABC", true, true};
const InputSource kGerman{"xkb:de", "German", true, true};
// Russian is the layout that does not count as ASCII, which the Caps Lock cases below depend on.
const InputSource kRussian{"xkb:ru", "Russian", false, true};
const InputSource kPinyin{"ibus:libpinyin", "Pinyin", false, false};
const InputSource kRime{"fcitx5:rime", "Rime", false, false};

class InputSourceLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        QFile::remove(UserDefaults::filePath(domain));
        defaults = std::make_unique<UserDefaults>(domain);
    }

    // The order matters: the framework comes first and so provides the current name while both
    // backends have a source selected. The lock gets plain pointers to the fixture's fakes, so it
    // must not outlive the fixture.
    std::unique_ptr<InputSourceLock> makeLock() {
        return std::make_unique<InputSourceLock>(std::vector<InputSourceBackend*>{&framework, &keyboard},
                                                 *defaults);
    }
    // The correction runs 0.08 s after the drift.
    bool restoredTo(const InputSourceLock& lock, FakeInputSources& backend, const QString& id) {
        // Both conditions are needed: the source may be right while a correction is still waiting,
        // and no correction is pending before the drift has been noticed.
        return Desktop::waitUntil(
            [&] { return !lock.isCorrectionPending() && backend.currentID() == std::optional<QString>(id); },
            3000, 5);
    }

    const QString domain = QStringLiteral("ink.moro.larkspan.inputlocktest");
    std::unique_ptr<UserDefaults> defaults;
    // The start state is Pinyin in the framework and ABC on the keyboard, four sources in all.
    // Tests below count on these numbers.
    FakeInputSources framework{{kPinyin}, QStringLiteral("ibus:libpinyin")};
    FakeInputSources keyboard{{kGerman, kABC, kRussian}, QStringLiteral("xkb:us")};
};

TEST_F(InputSourceLockTest, OptionsAreTheUnionSortedByNameAndEqualNamesKeepTheSystemOrder) {
    FakeInputSources first{{{"b:10", "Layout 10", true, true},
                            {"b:2", "layout 2", true, true},
                            {"b:same1", "Same", true, true},
                            {"b:dup", "Old", true, true}}};
    // "b:dup" is in both backends and must appear once. "a:same2" would come first if equal names
    // were ordered by ID.
    FakeInputSources second{{{"a:same2", "Same", false, false}, {"b:dup", "New", true, true}}};
    InputSourceLock lock({&first, &second}, *defaults);
    QStringList ids;
    for (const auto& option : lock.options())
        ids << option.id;
    // "layout 2" comes before "Layout 10", so case is ignored and digits compare as numbers: 2
    // before 10. The two "Same" entries keep the backend order, first before second.
    EXPECT_EQ(ids, (QStringList{"b:2", "b:10", "b:dup", "b:same1", "a:same2"}));
    // For an ID that two backends share, the later backend's entry wins.
    EXPECT_EQ(lock.options()[2].name, "New");
}

TEST_F(InputSourceLockTest, CurrentNameComesFromTheFrameworkFirst) {
    auto lock = makeLock();
    EXPECT_EQ(lock->currentName(), "Pinyin");
    // A switch of the keyboard layout makes the keyboard the one typed with.
    keyboard.switchTo("xkb:de");
    EXPECT_EQ(lock->currentName(), "German");
}

TEST_F(InputSourceLockTest, DriftIsCorrectedAfterANotificationAndAfterATick) {
    auto lock = makeLock();
    lock->lock("ibus:libpinyin");
    EXPECT_TRUE(lock->isLocked());
    EXPECT_EQ(lock->lockedName(), "Pinyin");
    EXPECT_EQ(defaults->string("inputLock.lockedID"), "ibus:libpinyin");

    // The new ID is not among the framework's sources, yet it counts as drift: what matters is
    // that it differs from the locked one.
    framework.switchTo("ibus:other");
    EXPECT_TRUE(lock->isCorrectionPending());
    // Further triggers within the delay do not stack.
    lock->tick();
    framework.switchTo("ibus:other2");
    EXPECT_TRUE(restoredTo(*lock, framework, "ibus:libpinyin"));
    // Two switches and a tick led to a single select call, so the triggers shared one correction.
    EXPECT_EQ(framework.selected, QStringList{"ibus:libpinyin"});

    // No announcement is made here, so the tick is what finds the drift.
    framework.switchSilently("ibus:other");
    lock->tick();
    EXPECT_TRUE(lock->isCorrectionPending());
    EXPECT_TRUE(restoredTo(*lock, framework, "ibus:libpinyin"));
    EXPECT_EQ(lock->currentName(), "Pinyin");
}

TEST_F(InputSourceLockTest, SwitchToAnotherBackendIsCorrectedThroughTheLockedSourcesBackend) {
    auto lock = makeLock();
    lock->lock("ibus:libpinyin");
    keyboard.switchTo("xkb:de");
    EXPECT_TRUE(restoredTo(*lock, framework, "ibus:libpinyin"));
    EXPECT_EQ(lock->currentName(), "Pinyin");
    // The keyboard is not asked to go back to its earlier layout: selecting the framework's source
    // is enough to make Pinyin the current one.
    EXPECT_TRUE(keyboard.selected.isEmpty());
}

// One row of the table below. The name becomes part of the test name, so it may hold only letters,
// digits and underscores.
struct CapsCase {
    const char* name;
    QString locked;
    QString switchedTo;
    bool capsLock;
    bool corrected;
};

class CapsLockException : public InputSourceLockTest, public ::testing::WithParamInterface<CapsCase> {};

TEST_P(CapsLockException, OnlyAnASCIILayoutUnderALockedInputMethodStands) {
    const CapsCase& c = GetParam();
    auto lock = makeLock();
    lock->lock(c.locked);
    // Locking can itself start a correction, as in the row that locks German while Pinyin is in
    // use. It must finish first, or the check after the switch would see that one.
    ASSERT_TRUE(Desktop::waitUntil([&] { return !lock->isCorrectionPending(); }, 3000, 5));
    keyboard.capsLock = c.capsLock;
    keyboard.switchTo(c.switchedTo);
    // Read right after the switch, without waiting, because the decision is made while the
    // announcement is handled.
    EXPECT_EQ(lock->isCorrectionPending(), c.corrected);
    if (!c.corrected) {
        // Once Caps Lock is released, the next tick restores the lock.
        keyboard.capsLock = false;
        lock->tick();
        EXPECT_TRUE(lock->isCorrectionPending());
    }
}

// The first row is the exception, and each other row changes one condition of it: Caps Lock off, a
// layout that is not ASCII, or a layout as the locked source. Each of these changes brings the
// correction back.
INSTANTIATE_TEST_SUITE_P(
    Cases, CapsLockException,
    ::testing::Values(CapsCase{"InputMethodLockedCapsOnASCIILayout", "ibus:libpinyin", "xkb:us", true, false},
                      CapsCase{"InputMethodLockedCapsOff", "ibus:libpinyin", "xkb:us", false, true},
                      CapsCase{"InputMethodLockedCapsOnNonASCIILayout", "ibus:libpinyin", "xkb:ru", true,
                               true},
                      CapsCase{"LayoutLockedCapsOn", "xkb:de", "xkb:us", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InputSourceLockTest, ALockWithinTheDelayIsNotUndoneByTheEarlierCorrection) {
    auto lock = makeLock();
    lock->lock("ibus:libpinyin");
    // This starts a correction towards Pinyin, and the next lock call changes the target before it
    // has run.
    keyboard.switchTo("xkb:de");
    ASSERT_TRUE(lock->isCorrectionPending());
    lock->lock("xkb:de");
    ASSERT_TRUE(Desktop::waitUntil([&] { return !lock->isCorrectionPending(); }, 3000, 5));
    // A correction that had kept its old target would have selected Pinyin here and undone the
    // user's choice.
    EXPECT_TRUE(framework.selected.isEmpty());
    EXPECT_EQ(keyboard.currentID(), "xkb:de");
    EXPECT_EQ(lock->currentName(), "German");
}

TEST_F(InputSourceLockTest, LockCurrentUnlockAndUnknownSources) {
    auto lock = makeLock();
    // An ID that no backend lists is ignored, and nothing is stored for it.
    lock->lock("xkb:nowhere");
    EXPECT_FALSE(lock->isLocked());
    EXPECT_FALSE(defaults->hasStoredValue("inputLock.lockedID"));

    lock->lockCurrent();
    EXPECT_EQ(lock->lockedID(), "ibus:libpinyin");
    lock->setRestoreOnLaunch(true);
    lock->unlock();
    EXPECT_FALSE(lock->isLocked());
    EXPECT_EQ(lock->lockedName(), "");
    // The key is removed, not stored as an empty text, while the restore setting below outlives
    // the unlock.
    EXPECT_FALSE(defaults->hasStoredValue("inputLock.lockedID"));
    EXPECT_TRUE(lock->restoreOnLaunch());
    EXPECT_TRUE(defaults->boolValue("inputLock.restoreOnLaunch"));
    // Unlocked, a switch stays.
    framework.switchTo("ibus:other");
    EXPECT_FALSE(lock->isCorrectionPending());
}

TEST_F(InputSourceLockTest, CreationRestoresAStoredLockOnlyWhenAskedAndStillEnabled) {
    defaults->set("inputLock.lockedID", "xkb:de");
    // The temporary lock is gone at the end of the statement, so it does not react to what
    // follows.
    EXPECT_FALSE(makeLock()->isLocked());

    defaults->set("inputLock.restoreOnLaunch", true);
    auto lock = makeLock();
    EXPECT_TRUE(lock->isLocked());
    EXPECT_EQ(lock->lockedName(), "German");
    // Restoring does more than set the locked ID: the keyboard started on ABC and is switched to
    // German.
    EXPECT_TRUE(restoredTo(*lock, keyboard, "xkb:de"));

    defaults->set("inputLock.lockedID", "xkb:gone");
    EXPECT_FALSE(makeLock()->isLocked());
    // The unknown ID stays stored, so its source can still be locked if it turns up later.
    EXPECT_EQ(defaults->string("inputLock.lockedID"), "xkb:gone");
}

TEST_F(InputSourceLockTest, StoredLockWaitsForAFrameworkThatAnswersAfterCreation) {
    defaults->set("inputLock.restoreOnLaunch", true);
    defaults->set("inputLock.lockedID", "ibus:libpinyin");
    framework.setReachable(false);
    auto lock = makeLock();
    EXPECT_FALSE(lock->isLocked());
    // The framework comes back on another source, so the lock has something to correct as well as
    // to adopt.
    framework.switchSilently("ibus:other");
    framework.setReachable(true);
    EXPECT_TRUE(lock->isLocked());
    EXPECT_EQ(lock->lockedName(), "Pinyin");
    EXPECT_TRUE(restoredTo(*lock, framework, "ibus:libpinyin"));

    // Unlocked by the user before the source came: it stays unlocked.
    framework.setReachable(false);
    auto later = makeLock();
    // Unlocking also cancels the wait for the stored source. Otherwise the framework's return
    // would lock again against the user's wish.
    later->unlock();
    framework.setReachable(true);
    EXPECT_FALSE(later->isLocked());
}

TEST_F(InputSourceLockTest, ABackendThatQuitsDropsItsSourcesAndItsLockReturnsWithIt) {
    auto lock = makeLock();
    lock->lock("ibus:libpinyin");
    framework.setReachable(false);
    // Pinyin was the framework's only source, so 4 - 1 = 3 keyboard layouts are left.
    EXPECT_EQ(lock->options().size(), 3);
    EXPECT_FALSE(lock->isLockedAvailable());
    keyboard.switchTo("xkb:de");
    // With the locked source out of reach there is nothing to switch to, so the keyboard switch
    // stands. The lock and its name are kept all the same.
    EXPECT_FALSE(lock->isCorrectionPending());
    EXPECT_TRUE(lock->isLocked());
    EXPECT_EQ(lock->lockedName(), "Pinyin");
    EXPECT_EQ(lock->currentName(), "German");
    EXPECT_EQ(defaults->string("inputLock.lockedID"), "ibus:libpinyin");

    // The framework returns on a different source, so Pinyin can be current again only if the lock
    // selects it.
    framework.switchSilently("ibus:other");
    framework.setReachable(true);
    EXPECT_EQ(lock->options().size(), 4);
    EXPECT_TRUE(restoredTo(*lock, framework, "ibus:libpinyin"));
}

TEST_F(InputSourceLockTest, SilentFrameworkSwitchIsSeenAndLockedAfterAKeyboardLayoutChange) {
    const InputSource english{"fcitx5:keyboard-us", "Keyboard - English (US)", true, true};
    // This backend does not announce its own switches, so the lock learns of them through poll()
    // or a tick.
    SilentInputSources fcitx{{kRime, english}, QStringLiteral("fcitx5:rime")};
    InputSourceLock lock({&fcitx, &keyboard}, *defaults);
    EXPECT_EQ(lock.currentName(), "Rime");
    // The layout changes (Fcitx itself sets it): the input method in use is still Rime.
    keyboard.switchTo("xkb:de");
    // With an announcing framework, a layout switch makes the keyboard the current source. Here it
    // must not, since the change may be a side effect of the silent framework.
    EXPECT_EQ(lock.currentName(), "Rime");
    // A switch inside Fcitx, seen by its poll, shows while unlocked.
    fcitx.switchSilently("fcitx5:keyboard-us");
    fcitx.poll();
    EXPECT_EQ(lock.currentName(), "Keyboard - English (US)");
    keyboard.switchTo("xkb:us");
    lock.lockCurrent();
    // The keyboard switch just before did not take over, so the framework's source is the one that
    // gets locked.
    EXPECT_EQ(lock.lockedID(), "fcitx5:keyboard-us");

    // Drift is corrected, and the correction is seen without an announcement.
    fcitx.switchSilently("fcitx5:rime");
    lock.tick();
    ASSERT_TRUE(lock.isCorrectionPending());
    ASSERT_TRUE(Desktop::waitUntil([&] { return !lock.isCorrectionPending(); }, 3000, 5));
    EXPECT_EQ(fcitx.currentID(), "fcitx5:keyboard-us");
    EXPECT_EQ(fcitx.selected, QStringList{"fcitx5:keyboard-us"});
    EXPECT_TRUE(keyboard.selected.isEmpty());
}

TEST_F(InputSourceLockTest, VanishedLockedLayoutIsReportedAndNothingSwitchesUntilItIsBack) {
    InputSourceLock lock({&keyboard}, *defaults);
    lock.lock("xkb:de");
    ASSERT_TRUE(restoredTo(lock, keyboard, "xkb:de"));
    // Drops the select made by locking, so the later checks count just what happens after the
    // layout is gone.
    keyboard.selected.clear();
    EXPECT_TRUE(lock.isLockedAvailable());

    // setxkbmap us: German is gone and English is active.
    keyboard.switchSilently("xkb:us");
    keyboard.setSources({kABC});
    EXPECT_FALSE(lock.isLockedAvailable());
    EXPECT_TRUE(lock.isLocked());
    EXPECT_EQ(lock.lockedName(), "German");
    for (int i = 0; i < 5; ++i) {
        lock.tick();
        EXPECT_FALSE(lock.isCorrectionPending());
    }
    keyboard.switchTo("xkb:us");
    EXPECT_FALSE(lock.isCorrectionPending());
    EXPECT_TRUE(keyboard.selected.isEmpty());
    EXPECT_EQ(lock.currentName(), "ABC");

    // German is back: it is locked again, once.
    keyboard.setSources({kGerman, kABC});
    EXPECT_TRUE(lock.isLockedAvailable());
    EXPECT_TRUE(restoredTo(lock, keyboard, "xkb:de"));
    // Exactly one entry: neither the ticks nor the switch made while German was missing left a
    // select behind.
    EXPECT_EQ(keyboard.selected, QStringList{"xkb:de"});
}

TEST_F(InputSourceLockTest, NoBackendsMeansNoOptionsAndNothingToLock) {
    InputSourceLock lock({}, *defaults);
    EXPECT_TRUE(lock.options().isEmpty());
    EXPECT_EQ(lock.currentName(), "");
    // With no current source there is nothing to take, so the call leaves the lock off.
    lock.lockCurrent();
    EXPECT_FALSE(lock.isLocked());
}

} // namespace
