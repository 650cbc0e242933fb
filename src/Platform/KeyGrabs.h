#pragma once

#include <QList>

#include <cstdint>

// Passive key grabs as plain values: the grabs one hot key needs, and what changes when the
// keymap changes. The X11 grabber applies them; the decisions need no X server.
namespace KeyGrabs {

// One passive grab: a key code with an exact modifier mask.
struct Grab {
    std::uint8_t keycode = 0;
    std::uint16_t modifiers = 0;
    bool operator==(const Grab&) const = default;
};

// The grabs of one combination: its modifiers with every subset of the lock modifiers given
// (Caps Lock, NumLock, Scroll Lock), so the hot key works whichever of them is on.
QList<Grab> grabsFor(std::uint8_t keycode, std::uint16_t modifiers, const QList<std::uint16_t>& locks);

struct Change {
    QList<Grab> take;    // wanted, not held yet
    QList<Grab> release; // held, no longer wanted
};
// From the held grabs to the wanted ones. A grab in both stays in place: its key never goes
// ungrabbed, so a press at that moment is not lost.
Change change(const QList<Grab>& held, const QList<Grab>& wanted);

} // namespace KeyGrabs
