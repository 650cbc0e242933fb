/*
 * Owns the tray item and connects its menu to the rest of the application. When the menu opens,
 * the item asks for entries, which are built from a state gathered fresh from the settings, the
 * store, the pins and the input lock. A chosen entry comes back as a command, is put off to a
 * later turn of the event loop, and is then passed to the service or window that does the work.
 * The item exists only after the setup call; services are looked up at each use, because some may
 * not be there yet.
 */
#include "App/StatusMenuController.h"

#include "Annotate/PinBoard.h"
#include "App/AppDelegate.h"
#include "App/AppHotkeys.h"
#include "App/StatusItem.h"
#include "Capture/CapturePermission.h"
#include "Capture/PermissionGuideWindow.h"
#include "Clipboard/ClipboardService.h"
#include "Input/InputSourceLock.h"
#include "Platform/Sound.h"
#include "Shared/AppSettings.h"
#include "Shared/UpdateChecker.h"
#include "Storage/ClipStore.h"
#include "UI/ClipboardPanelController.h"
#include "UI/OnboardingWindow.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

// Only the references are kept, so all three objects must outlive the controller. No tray icon is
// made here.
StatusMenuController::StatusMenuController(AppDelegate& app, AppHotkeys& hotkeys, AppSettings& settings)
    : m_app(app), m_hotkeys(hotkeys), m_settings(settings) {}

// Defined here, where StatusItem is a complete type; the header only declares it, and unique_ptr
// needs the full type to delete it.
StatusMenuController::~StatusMenuController() = default;

// The callbacks are set before show(), so the first opening of the menu already finds them.
void StatusMenuController::setupStatusItem() {
    m_statusItem = std::make_unique<StatusItem>();
    // The item is this controller's own: its calls never outlive it.
    m_statusItem->entries = [this] { return statusMenuEntries(); };
    // The entry is captured by value, since the reference need not be valid any more when the
    // delayed call runs.
    m_statusItem->onChoose = [this](const StatusMenuEntry& entry) {
        // After the menu has closed: an alert must not run inside the menu's own handling.
        QTimer::singleShot(0, &m_app, [this, entry] { performMenuCommand(entry); });
    };
    m_statusItem->onOpen = [this] { m_hotkeys.statusMenuWillOpen(); };
    m_statusItem->onClose = [this] { m_hotkeys.statusMenuDidClose(); };
    refreshStatusToolTip();
    // Sets the starting look only; later changes of the pause setting reach the icon through the
    // pause subscription.
    m_statusItem->setDimmed(m_settings.isPaused());
    m_statusItem->show();
}

// Does nothing before the item exists. An early call loses nothing, because the setup calls this
// again. It has to be repeated when the history key changes, as the text is fixed at the time of
// the call.
void StatusMenuController::refreshStatusToolTip() {
    if (m_statusItem)
        m_statusItem->setToolTip(QStringLiteral("Larkspan · ") + m_hotkeys.historyHotkeyText());
}

StatusMenuState StatusMenuController::statusMenuState() {
    StatusMenuState state;
    for (HotkeyAction action : HotkeyActions::all)
        state.bindings.insert(action, m_settings.binding(action));
    state.isPaused = m_settings.isPaused();
    // Without a store the usage stays empty, and the builder then leaves out the statistics line
    // instead of showing zeros.
    if (const ClipStore* store = m_app.store()) {
        const ClipStore::Usage usage = store->usage();
        state.usage = StatusMenuState::Usage{usage.items, usage.bytes};
    }
    state.screenRecordingPermitted = isScreenRecordingPermitted();
    state.hasPins = hasPins();
    InputSourceLock& lock = m_app.inputLock();
    // The values are matched by position to the fields of InputLock. The two names are both
    // strings and the flags are all bools, so a swapped pair would still compile and show the
    // wrong text or mark.
    state.inputLock = {lock.isLocked(), lock.lockedName(),      lock.currentName(),
                       lock.options(),  lock.restoreOnLaunch(), lock.isLockedAvailable()};
    return state;
}

QList<StatusMenuEntry> StatusMenuController::statusMenuEntries() {
    return StatusMenu::build(statusMenuState());
}

void StatusMenuController::performMenuCommand(const StatusMenuEntry& entry) {
    // There is no default case, so a compiler that checks enum switches can point out a command
    // added without an action.
    switch (entry.command) {
    case StatusMenuCommand::none:
        break;
    case StatusMenuCommand::openPanel:
        openPanel();
        break;
    case StatusMenuCommand::captureCurrent:
        captureCurrent();
        break;
    case StatusMenuCommand::togglePause:
        togglePause();
        break;
    case StatusMenuCommand::openScreenRecordingSettings:
        openScreenRecordingSettings();
        break;
    case StatusMenuCommand::captureFullScreen:
        captureFullScreen();
        break;
    case StatusMenuCommand::captureRegion:
        captureRegion();
        break;
    case StatusMenuCommand::captureWindow:
        captureWindow();
        break;
    case StatusMenuCommand::resetPinClickThrough:
        resetPinClickThrough();
        break;
    case StatusMenuCommand::resetAllPins:
        resetAllPins();
        break;
    case StatusMenuCommand::toggleInputLock:
        // One command serves both titles of the item, so the direction is decided by the lock's
        // state now, not by the entry.
        if (m_app.inputLock().isLocked())
            m_app.inputLock().unlock();
        else
            m_app.inputLock().lockCurrent();
        break;
    case StatusMenuCommand::lockInputSource:
        if (!entry.argument.isEmpty())
            m_app.inputLock().lock(entry.argument);
        break;
    case StatusMenuCommand::toggleInputLockRestore:
        m_app.inputLock().setRestoreOnLaunch(!m_app.inputLock().restoreOnLaunch());
        break;
    case StatusMenuCommand::checkForUpdates:
        checkForUpdates();
        break;
    case StatusMenuCommand::openSettings:
        m_app.openSettings();
        break;
    case StatusMenuCommand::showOnboarding:
        showOnboarding();
        break;
    case StatusMenuCommand::clearHistory:
        m_app.clearHistory();
        break;
    case StatusMenuCommand::terminate:
        // Not quit(): that asks every window to close first, and an open alert refuses.
        QCoreApplication::exit(0);
        break;
    }
}

void StatusMenuController::openPanel() {
    // Shows; does not toggle.
    if (ClipboardPanelController* panel = m_app.panelController())
        panel->show();
}

void StatusMenuController::captureCurrent() {
    ClipboardService* service = m_app.clipboardService();
    if (!service)
        return;
    // The callback may come after the application object is gone, so it holds a guarded pointer
    // and does not capture the controller. The beep reports a failed recording; the panel is
    // reloaded after either result.
    QPointer<AppDelegate> self(&m_app);
    service->captureCurrent([self](bool recorded) {
        if (!recorded)
            Sound::beep();
        if (self)
            self->reloadPanelIfVisible();
    });
}

void StatusMenuController::togglePause() {
    // The pause subscription stops or starts the watcher and dims the icon.
    m_settings.setIsPaused(!m_settings.isPaused());
}

// Shows our own guide window, which is shared, instead of going straight to a system settings
// page.
void StatusMenuController::openScreenRecordingSettings() {
    PermissionGuideWindow::shared().show();
}

// The capture items call the screenshot service directly, without the hot-key guards.
void StatusMenuController::captureFullScreen() {
    if (ScreenshotService* screenshots = m_app.screenshotService())
        screenshots->trigger(ScreenshotService::Mode::fullScreen);
}

void StatusMenuController::captureRegion() {
    if (ScreenshotService* screenshots = m_app.screenshotService())
        screenshots->trigger(ScreenshotService::Mode::region);
}

void StatusMenuController::captureWindow() {
    if (ScreenshotService* screenshots = m_app.screenshotService())
        screenshots->trigger(ScreenshotService::Mode::window);
}

void StatusMenuController::resetPinClickThrough() {
    PinBoard::shared().endClickThrough();
}

void StatusMenuController::resetAllPins() {
    PinBoard::shared().resetAll();
}

// Decides whether the two pin items appear in the menu at all.
bool StatusMenuController::hasPins() const {
    return !PinBoard::shared().pins().isEmpty();
}

void StatusMenuController::checkForUpdates() {
    UpdateChecker::shared().check(true);
}

void StatusMenuController::showOnboarding() {
    m_app.onboarding().show();
}

bool StatusMenuController::isScreenRecordingPermitted() const {
    // The capture service's own test, so that the menu never disagrees with it.
    return CapturePermission::isGranted();
}
