/*
 * Turns global hot-key presses into calls on the clipboard panel or the screenshot service. The
 * manager's callback leads to perform(), which first asks isHotkeyHeldBack() and only then fetches
 * the panel or service from the AppDelegate, so one made after registration is still found. The
 * status menu's open and close notifications supply the state for that decision.
 */
#include "App/AppHotkeys.h"

#include "App/AppDelegate.h"
#include "Platform/Log.h"
#include "Shared/HotkeyManager.h"
#include "UI/ClipboardPanelController.h"

AppHotkeys::AppHotkeys(HotkeyCenter& center, AppSettings& settings, AppDelegate& app)
    : m_settings(settings), m_app(app), m_manager(std::make_unique<HotkeyManager>(center)) {}

AppHotkeys::~AppHotkeys() = default;

// The callback is set before the bindings are applied, so a press finds its action as soon as a
// key is held.
void AppHotkeys::registerHotkeys() {
    // The manager goes with this object: no press reaches it afterwards.
    m_manager->onAction = [this](HotkeyAction action) { perform(action); };
    m_manager->apply(m_settings.hotkeys());
}

void AppHotkeys::apply(const AppSettings::Hotkeys& hotkeys) {
    m_manager->apply(hotkeys);
}

void AppHotkeys::releaseAll() {
    m_manager->releaseAll();
}

QString AppHotkeys::historyHotkeyText() const {
    const auto hotkeys = m_settings.hotkeys();
    const auto it = hotkeys.constFind(HotkeyAction::history);
    // The fallback binding serves the text alone: nothing is registered here when the settings
    // have no history entry.
    return (it != hotkeys.constEnd() ? *it : HotkeyBinding{9, 0x300}).displayString();
}

void AppHotkeys::statusMenuWillOpen() {
    m_isStatusMenuOpen = true;
}

void AppHotkeys::statusMenuDidClose() {
    m_isStatusMenuOpen = false;
    // Opening the menu again does not reset this time, so the hold after a close runs on into a
    // quick reopening.
    m_menuClosedAt = std::chrono::steady_clock::now();
}

std::optional<std::chrono::steady_clock::duration> AppHotkeys::sinceMenuClosed() const {
    if (!m_menuClosedAt)
        return std::nullopt;
    return std::chrono::steady_clock::now() - *m_menuClosedAt;
}

bool AppHotkeys::isHotkeyHeldBack(HotkeyAction action, bool menuOpen,
                                  std::optional<std::chrono::steady_clock::duration> sinceMenuClosed) {
    using namespace std::chrono_literals;
    // Closed 250 ms ago, even history is held back; at exactly 400 ms it passes. Before the first
    // close there is no time, and only the open flag counts.
    if (sinceMenuClosed && *sinceMenuClosed < 400ms)
        return true;
    return action != HotkeyAction::history && menuOpen;
}

void AppHotkeys::perform(HotkeyAction action) {
    if (isHotkeyHeldBack(action, m_isStatusMenuOpen, sinceMenuClosed()))
        return;
    Log::line(u"[Larkspan] 热键动作：%@", {HotkeyActions::rawValue(action)});
    ClipboardPanelController* panel = m_app.panelController();
    switch (action) {
    case HotkeyAction::history:
        // The panel is null before the launch made it and after a failed launch; the press is then
        // logged and dropped.
        if (!panel)
            return;
        // Whether the user sees it: a press while the window manager has yet to put a shown
        // panel on the screen asks for it again rather than taking it back unseen.
        if (panel->isPanelOnScreen())
            panel->hidePanel(); // key monitor first, then the panel
        else
            panel->show();
        break;
    case HotkeyAction::fullScreen:
        triggerScreenshot(ScreenshotService::Mode::fullScreen);
        break;
    case HotkeyAction::region:
        triggerScreenshot(ScreenshotService::Mode::region);
        break;
    case HotkeyAction::window:
        triggerScreenshot(ScreenshotService::Mode::window);
        break;
    }
}

void AppHotkeys::triggerScreenshot(ScreenshotService::Mode mode) {
    if (ScreenshotService* screenshots = m_app.screenshotService())
        screenshots->trigger(mode);
}
