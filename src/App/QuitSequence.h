#pragma once

#include <chrono>

class ClipboardService;
class HotkeyManager;
class ScreenshotService;

// The quit's ordered stops: the work off the main thread ends in a fixed order, each step
// waited for at most until its deadline, so that the quit stays within a second. Runs on the
// main thread, once its event loop has ended.
class QuitSequence {
public:
    // What the quit stops; a service the launch did not make is null and skipped.
    QuitSequence(HotkeyManager& hotkeys, ClipboardService* clipboard, ScreenshotService* screenshots)
        : m_hotkeys(hotkeys), m_clipboard(clipboard), m_screenshots(screenshots) {}

    void run();

    // How long the quit waits for the deliveries, counted from its start (the recognition
    // threads get TextRecognizer::quitGrace); the rest of a second is for the store and the
    // shared workers.
    static constexpr std::chrono::milliseconds deliveriesStopWait{400};

private:
    // Hot keys, the capture's hold and the windows' grabs: no other application's input
    // waits for the quit.
    void releaseGrabs();

    HotkeyManager& m_hotkeys;
    ClipboardService* m_clipboard;
    ScreenshotService* m_screenshots;
};
