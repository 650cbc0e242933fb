#include "Platform/KeyGrabs.h"

#include <algorithm>

#include <gtest/gtest.h>

using KeyGrabs::Grab;

namespace {

constexpr std::uint16_t kShift = 0x01, kLock = 0x02, kControl = 0x04, kMod2 = 0x10, kMod3 = 0x20,
                        kMod4 = 0x40, kMod5 = 0x80;

QList<Grab> sorted(QList<Grab> grabs) {
    std::sort(grabs.begin(), grabs.end(), [](const Grab& a, const Grab& b) {
        return std::pair(a.keycode, a.modifiers) < std::pair(b.keycode, b.modifiers);
    });
    return grabs;
}

} // namespace

TEST(KeyGrabs, EveryLockVariantOfTheCombinationIsGrabbedOnce) {
    EXPECT_EQ(sorted(KeyGrabs::grabsFor(55, kShift | kMod4, {kLock, kMod2})),
              (QList<Grab>{{55, kShift | kMod4},
                           {55, kShift | kLock | kMod4},
                           {55, kShift | kMod2 | kMod4},
                           {55, kShift | kLock | kMod2 | kMod4}}));
    EXPECT_EQ(KeyGrabs::grabsFor(55, kControl, {kLock, kMod2, kMod5}).size(), 8);
    // NumLock on the same bit as a modifier of the combination: no grab twice.
    EXPECT_EQ(KeyGrabs::grabsFor(55, kMod2, {kLock, kMod2}).size(), 2);
}

struct ChangeCase {
    const char* name;
    QList<Grab> held;
    QList<Grab> wanted;
    QList<Grab> take;
    QList<Grab> release;
};

class KeyGrabsChange : public ::testing::TestWithParam<ChangeCase> {};

// After a keymap change only what differs is taken and released; a grab in both is never
// released, so a press at that moment still reaches Larkspan.
TEST_P(KeyGrabsChange, TakesAndReleasesOnlyWhatDiffers) {
    const ChangeCase& c = GetParam();
    const KeyGrabs::Change change = KeyGrabs::change(c.held, c.wanted);
    EXPECT_EQ(sorted(change.take), sorted(c.take));
    EXPECT_EQ(sorted(change.release), sorted(c.release));
}

const QList<Grab> kSuperShiftV = KeyGrabs::grabsFor(55, kShift | kMod4, {kLock, kMod2});

INSTANTIATE_TEST_SUITE_P(
    Table, KeyGrabsChange,
    ::testing::Values(
        // Another application remapped a spare key: nothing of ours changed.
        ChangeCase{"Unchanged", kSuperShiftV, kSuperShiftV, {}, {}},
        // The key moved to another key code: all of it moves.
        ChangeCase{"KeyMoved", kSuperShiftV, KeyGrabs::grabsFor(56, kShift | kMod4, {kLock, kMod2}),
                   KeyGrabs::grabsFor(56, kShift | kMod4, {kLock, kMod2}), kSuperShiftV},
        // Super moved from Mod4 to Mod3.
        ChangeCase{"ModifierMoved", kSuperShiftV, KeyGrabs::grabsFor(55, kShift | kMod3, {kLock, kMod2}),
                   KeyGrabs::grabsFor(55, kShift | kMod3, {kLock, kMod2}), kSuperShiftV},
        // NumLock moved from Mod2 to Mod5: the variants without it stay.
        ChangeCase{"NumLockMoved",
                   kSuperShiftV,
                   KeyGrabs::grabsFor(55, kShift | kMod4, {kLock, kMod5}),
                   {{55, kShift | kMod4 | kMod5}, {55, kShift | kLock | kMod4 | kMod5}},
                   {{55, kShift | kMod4 | kMod2}, {55, kShift | kLock | kMod4 | kMod2}}},
        // Scroll Lock appeared on Mod5: four variants more, none released.
        ChangeCase{"ScrollLockAppeared",
                   kSuperShiftV,
                   KeyGrabs::grabsFor(55, kShift | kMod4, {kLock, kMod2, kMod5}),
                   {{55, kShift | kMod4 | kMod5},
                    {55, kShift | kLock | kMod4 | kMod5},
                    {55, kShift | kMod2 | kMod4 | kMod5},
                    {55, kShift | kLock | kMod2 | kMod4 | kMod5}},
                   {}},
        // Nothing held yet (a grab lost earlier): everything is taken.
        ChangeCase{"NothingHeld", {}, kSuperShiftV, kSuperShiftV, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Auto-repeat in both of its forms, a new press after a release, and a press long after a lost
// release: each row a key's events in order, and whether its last press is a new one.
TEST(KeyGrabs, PressesTellAFirstPressFromItsRepeats) {
    enum class Kind { press, release, upOnTheServer };
    struct Event {
        Kind kind;
        std::uint32_t time;
    };
    struct Row {
        const char* name;
        QList<Event> before;
        std::uint32_t pressAt;
        bool isNew;
    };
    const Row rows[] = {
        {"first press", {}, 100, true},
        {"held down, repeated", {{Kind::press, 100}}, 600, false},
        {"release and press at the same time", {{Kind::press, 100}, {Kind::release, 700}}, 700, false},
        {"released, pressed again", {{Kind::press, 100}, {Kind::release, 150}}, 180, true},
        {"release lost, pressed again much later", {{Kind::press, 100}}, 1200, true},
        {"released where it was not seen, pressed again soon", {{Kind::press, 100}, {Kind::upOnTheServer, 0}},
         300, true},
        {"server clock wrapped", {{Kind::press, 0xFFFFFF00u}}, 0x100, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        KeyGrabs::Presses presses;
        for (const Event& event : row.before) {
            if (event.kind == Kind::press)
                presses.pressed(40, event.time);
            else if (event.kind == Kind::release)
                presses.released(40, event.time);
            else
                presses.releasedUnseen(40);
        }
        EXPECT_EQ(presses.pressed(40, row.pressAt), row.isNew);
        EXPECT_TRUE(presses.pressed(41, row.pressAt)) << "another key is its own";
    }
}
