#pragma once

#include <QHash>
#include <QList>
#include <QSet>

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

// Tells a key's first press from its auto-repeats, by the server's timestamps: repeats come
// either as presses without releases or as a release and a press at the same time. A press
// long after the last one is new even without a release seen in between (a release can go
// to another client or be lost while a grab was being replaced).
class Presses {
public:
    // Whether this press is a new one; it is remembered either way.
    bool pressed(std::uint8_t keycode, std::uint32_t time);
    void released(std::uint8_t keycode, std::uint32_t time);
    // Keys it takes for down.
    QList<std::uint8_t> down() const { return m_down.values(); }
    bool anyDown() const { return !m_down.isEmpty(); }
    // The server's key state says the key is up: its release went to another client (one that
    // grabbed the keyboard, or had it given back to it with the key still down).
    void releasedUnseen(std::uint8_t keycode) { m_down.remove(keycode); }

private:
    QSet<std::uint8_t> m_down;
    QHash<std::uint8_t, std::uint32_t> m_pressedAt;
    QHash<std::uint8_t, std::uint32_t> m_releasedAt;
};

} // namespace KeyGrabs
