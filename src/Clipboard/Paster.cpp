/*
 * Writes clipboard entries as one pasteboard item and drives a paste into another application
 * through timers. paste() checks the target, activates one of its windows and returns;
 * waitUntilFrontmost() then polls, and after a further delay send() tests the front again and
 * presses the keys. The target and the Desk are copied into each callback, but the windows, keys
 * and pasteboard the Desk refers to must outlive them. paste() writes no entries itself, so they
 * have to be on the pasteboard before the keys are sent.
 */
#include "Clipboard/Paster.h"

#include "Clipboard/SensitiveFilter.h"
#include "Platform/Bundle.h"
#include "Platform/KeySynthesizer.h"
#include "Platform/Pasteboard.h"
#include "Platform/WindowSystem.h"

#include <QCoreApplication>
#include <QTimer>

Paster::Desk Paster::desk() {
    return {WindowSystem::shared(), KeySynthesizer::shared(), Bundle::identifier(), &Pasteboard::general()};
}

void Paster::write(const PasteboardEntries& entries) {
    write(entries, Pasteboard::general());
}

void Paster::write(const PasteboardEntries& entries, Pasteboard& pasteboard) {
    if (entries.isEmpty())
        return;
    PasteboardItem item;
    for (const PasteboardEntry& entry : entries)
        item.append({entry.type, entry.data});
    item.append({SensitiveFilter::internalMarker(), QByteArray()});
    pasteboard.write(item);
}

Paster::Outcome Paster::paste(const std::optional<RunningApplication>& target) {
    return paste(target, desk());
}

Paster::Outcome Paster::paste(const std::optional<RunningApplication>& target, const Desk& desk) {
    if (!target || target->isTerminated())
        return Outcome::noTarget;
    if (target->bundleIdentifier.value_or(QString()) == desk.ownBundleID)
        return Outcome::noTarget;
    if (!desk.keys.isAvailable())
        return Outcome::needsAccessibility;

    // A remembered window that no longer has an owner is replaced by one looked up from the
    // process ID. Without either, nothing is activated but the wait still starts.
    std::optional<std::uint32_t> window;
    if (target->window && desk.windows.owner(target->window))
        window = target->window;
    else
        window = desk.windows.windowOfProcess(target->pid);
    if (window)
        desk.windows.activate(*window);

    const RunningApplication app = *target;
    waitUntilFrontmost(
        app, attempts,
        [app, desk] {
            QTimer::singleShot(sendDelay, QCoreApplication::instance(), [app, desk] { send(app, desk); });
        },
        desk);
    return Outcome::scheduled;
}

bool Paster::isFrontmost(const RunningApplication& target, const Desk& desk) {
    const auto active = desk.windows.activeWindow();
    if (!active)
        return false;
    const auto owner = desk.windows.owner(*active);
    return owner && owner->pid == target.pid;
}

void Paster::waitUntilFrontmost(const RunningApplication& target, int attemptsLeft,
                                const std::function<void()>& then, const Desk& desk) {
    // With 40 attempts 20 ms apart the wait gives up after about 800 ms. then runs in that case
    // too, which is why send() repeats the test.
    if (attemptsLeft < 1 || isFrontmost(target, desk)) {
        then();
        return;
    }
    QTimer::singleShot(attemptInterval, QCoreApplication::instance(), [target, attemptsLeft, then, desk] {
        waitUntilFrontmost(target, attemptsLeft - 1, then, desk);
    });
}

bool Paster::send(const RunningApplication& target, const Desk& desk) {
    // X11 has no posting to a process: the keys go to whatever has the focus. Send them only
    // when that is the target, or they would land in an unrelated window.
    const auto active = desk.windows.activeWindow();
    if (!active || !isFrontmost(target, desk) || !desk.windows.hasFocus(*active))
        return false;
    const PasteKeystroke keystroke = PasteKeystrokes::forWindowClass(desk.windows.windowClass(*active));
    // Mirrored before the key press, since the target reads PRIMARY as it handles the keys.
    if (PasteKeystrokes::readsPrimary(keystroke) && desk.pasteboard)
        desk.pasteboard->mirrorToPrimary();
    return desk.keys.sendPaste(keystroke);
}
