#pragma once

#include "Shared/ForegroundTracker.h"
#include "Storage/PasteboardEntry.h"

#include <QString>

#include <functional>
#include <optional>

class KeySynthesizer;
class Pasteboard;
class WindowSystem;

// Puts entries on the pasteboard and makes another application paste them.
class Paster {
public:
    Paster() = delete;

    enum class Outcome {
        scheduled,          // the target was activated and the key press is on its way
        noTarget,           // no target, the target has terminated, or the target is Larkspan
        needsAccessibility, // key events cannot be synthesised here
    };

    // What a paste needs of the desktop; the process-wide ones by default.
    struct Desk {
        WindowSystem& windows;
        KeySynthesizer& keys;
        QString ownBundleID;
        // Receives the entry on PRIMARY too when the target pastes from there; may be null.
        Pasteboard* pasteboard = nullptr;
    };
    static Desk desk();

    static constexpr int attempts = 40;
    static constexpr int attemptInterval = 20; // ms between tests for the front
    static constexpr int sendDelay = 40;       // ms from the front to the key press

    // One item holding every entry and the internal marker; an empty list changes nothing.
    static void write(const PasteboardEntries& entries);
    static void write(const PasteboardEntries& entries, Pasteboard& pasteboard);

    // Activates the target and, once it is in front, sends it the keys that paste in its
    // window (Control+V, or what its WM_CLASS asks for). Returns at once.
    static Outcome paste(const std::optional<RunningApplication>& target);
    static Outcome paste(const std::optional<RunningApplication>& target, const Desk& desk);

    // Runs then once the target owns the active window, testing at once and then every
    // attemptInterval ms, or after attemptsLeft tests anyway.
    static void waitUntilFrontmost(const RunningApplication& target, int attemptsLeft,
                                   const std::function<void()>& then, const Desk& desk);
    // Sends Control+V when the target owns the active window and that window has the focus;
    // false, and nothing sent, otherwise.
    static bool send(const RunningApplication& target, const Desk& desk);

private:
    static bool isFrontmost(const RunningApplication& target, const Desk& desk);
};
