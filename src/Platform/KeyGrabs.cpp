/*
 * Works out key grabs and tells repeats from new presses as plain values, with no X calls. A
 * caller expands a combination with grabsFor, compares held and wanted grabs with change, and
 * feeds key events in order to Presses.
 */
#include "Platform/KeyGrabs.h"

namespace KeyGrabs {

QList<Grab> grabsFor(std::uint8_t keycode, std::uint16_t modifiers, const QList<std::uint16_t>& locks) {
    QList<Grab> grabs;
    // Each bit of subset stands for one lock: two locks give subsets 0 to 3, so up to four masks.
    for (int subset = 0; subset < (1 << locks.size()); ++subset) {
        std::uint16_t mask = modifiers;
        for (int i = 0; i < locks.size(); ++i) {
            if (subset & (1 << i))
                mask |= locks[i];
        }
        const Grab grab{keycode, mask};
        // A lock given twice, or already among the modifiers, makes the same mask again.
        if (!grabs.contains(grab))
            grabs.append(grab);
    }
    return grabs;
}

Change change(const QList<Grab>& held, const QList<Grab>& wanted) {
    Change result;
    for (const Grab& grab : wanted) {
        if (!held.contains(grab) && !result.take.contains(grab))
            result.take.append(grab);
    }
    for (const Grab& grab : held) {
        if (!wanted.contains(grab) && !result.release.contains(grab))
            result.release.append(grab);
    }
    return result;
}

namespace {

// Repeats follow each other far faster than this.
constexpr std::uint32_t repeatGapMs = 1000;

} // namespace

bool Presses::pressed(std::uint8_t keycode, std::uint32_t time) {
    const auto released = m_releasedAt.constFind(keycode);
    const auto pressed = m_pressedAt.constFind(keycode);
    // The unsigned difference survives the wrap of the server's clock: 5 - 0xFFFFFFFB is 10 ms.
    const bool held = m_down.contains(keycode) && pressed != m_pressedAt.constEnd() &&
                      std::uint32_t(time - *pressed) < repeatGapMs;
    const bool repeat = held || (released != m_releasedAt.constEnd() && *released == time);
    m_down.insert(keycode);
    // Stored for repeats too, so the gap is measured from the last repeat and a long hold stays
    // one press.
    m_pressedAt.insert(keycode, time);
    return !repeat;
}

void Presses::released(std::uint8_t keycode, std::uint32_t time) {
    m_down.remove(keycode);
    m_releasedAt.insert(keycode, time);
}

} // namespace KeyGrabs
