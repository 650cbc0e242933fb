#pragma once

#include "Capture/ScreenshotService.h"
#include "Shared/AppSettings.h"
#include "Shared/HotkeyAction.h"

#include <QString>

#include <chrono>
#include <memory>
#include <optional>

class AppDelegate;
class HotkeyCenter;
class HotkeyManager;

// The four global hot keys of the running application: held from the launch's first step,
// each press run unless the status menu holds it back, and the menu's open state that decides
// it. Runs on the main thread.
class AppHotkeys {
public:
    // app gives the panel and the screenshot service that the actions run, once they exist.
    AppHotkeys(HotkeyCenter& center, AppSettings& settings, AppDelegate& app);
    ~AppHotkeys();

    // Binds each press to perform(), then holds the bindings the settings hold.
    void registerHotkeys();
    void apply(const AppSettings::Hotkeys& hotkeys);
    void releaseAll();
    HotkeyManager& manager() const { return *m_manager; }

    // Runs a hot-key action, unless the status menu holds it back.
    void perform(HotkeyAction action);
    // The display text of the history hot key.
    QString historyHotkeyText() const;

    // Opening the status menu sets the open flag; closing clears it and notes the time.
    void statusMenuWillOpen();
    void statusMenuDidClose();

    // Whether a hot key is held back: every action for 0.4 s after the status menu closed,
    // the capture actions also while it is open.
    static bool isHotkeyHeldBack(HotkeyAction action, bool menuOpen,
                                 std::optional<std::chrono::steady_clock::duration> sinceMenuClosed);

private:
    void triggerScreenshot(ScreenshotService::Mode mode);
    std::optional<std::chrono::steady_clock::duration> sinceMenuClosed() const;

    AppSettings& m_settings;
    AppDelegate& m_app;
    std::unique_ptr<HotkeyManager> m_manager;
    bool m_isStatusMenuOpen = false;
    // Monotonic: the wall clock may jump.
    std::optional<std::chrono::steady_clock::time_point> m_menuClosedAt;
};
