#pragma once

#include "App/HeapTrimmer.h"
#include "App/StatusMenu.h"
#include "Capture/ScreenshotService.h"
#include "Platform/SingleInstance.h"
#include "Shared/HotkeyAction.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>
#include <optional>
#include <vector>

class AnnotationService;
class AppHotkeys;
class AppSettings;
class ClipStore;
class ClipboardPanelController;
class ClipboardService;
class HotkeyCenter;
class InputSourceBackend;
class InputSourceLock;
class OnboardingWindow;
class Pasteboard;
class SettingsView;
class StatusItem;
class StatusMenuController;

// The application's spine: keeps one instance per user, runs the launch sequence in its
// fixed order, and owns every long-lived service; its hot keys, its status menu and the
// quit's ordered stops are units of their own. Runs on the main thread.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    // The process's collaborators: the settings, the store's folder (the standard one when
    // absent), the general pasteboard and the hot-key center.
    AppDelegate(AppSettings& settings, std::optional<QString> storeRoot, Pasteboard& pasteboard,
                HotkeyCenter& hotkeys);
    ~AppDelegate() override;

    enum class Launch { Continue, GiveWay, Fail };
    // Single instance. GiveWay when another Larkspan runs, Fail when the lock cannot be used:
    // either way this process ends at once and must not run the launch sequence.
    Launch applicationWillFinishLaunching();
    // The launch sequence; false when it stopped at the fatal alert, which has been answered.
    bool applicationDidFinishLaunching();
    // Ends the work off the main thread in a fixed order, each step within its wait.
    void applicationWillTerminate();

    // Runs a hot-key action as its press does (see AppHotkeys).
    void perform(HotkeyAction action);

    // What the launch made; null before it and after a failed one.
    ClipStore* store() const { return m_store.get(); }
    ClipboardService* clipboardService() const { return m_service.get(); }
    ClipboardPanelController* panelController() const { return m_panelController.get(); }
    AnnotationService* annotator() const { return m_annotator.get(); }
    ScreenshotService* screenshotService() const { return m_screenshotService.get(); }
    // Runs the retention pass once the limits have settled.
    const QTimer& retentionDebounce() const { return m_retentionDebounce; }
    StatusItem* statusItem() const;

    // The status menu's entries at this moment.
    QList<StatusMenuEntry> statusMenuEntries();
    // Runs the action of a chosen status-menu item.
    void performMenuCommand(const StatusMenuEntry& entry);
    // Shows the settings window, built on the first call and the same window after it; the
    // login item is read again each time.
    void openSettings();
    // Asks, then deletes the whole history (the menu's item and the settings window's clear-all).
    void clearHistory();
    // Deletes the whole history without asking; a failure is logged and leaves the history as
    // the store left it.
    void removeAllHistory();
    // The lock of the text input source, created on first use.
    InputSourceLock& inputLock();
    // The first-run guide, the one of the process, created on first use.
    OnboardingWindow& onboarding();

private:
    // The menu's capture of the current clipboard reloads the visible list as the rest do.
    friend class StatusMenuController;

    void bringToFront();
    void registerHotkeys();
    void presentFatal(const QString& description);
    // Non-modal: the history is there, the alert only says what happened to it.
    void presentRecovery(const QString& description);
    // The store's folder.
    QString historyFolder() const;
    void reloadPanelIfVisible();
    void observeSettings();

    AppSettings& m_settings;
    const std::optional<QString> m_storeRoot;
    Pasteboard& m_pasteboard;
    // Declared before the store, so it goes last: the store still stores its queued clips as
    // it closes, and no other Larkspan may open it before that.
    std::unique_ptr<SingleInstance> m_instance;
    // Why there is no lock, when the data folder that would hold it is no folder.
    std::optional<SingleInstance::Failure> m_lockFailure;
    std::unique_ptr<ClipStore> m_store;
    std::unique_ptr<ClipboardService> m_service;
    std::unique_ptr<AnnotationService> m_annotator;
    std::unique_ptr<ScreenshotService> m_screenshotService;
    // Declared after the store and the service it uses, so it goes first.
    std::unique_ptr<ClipboardPanelController> m_panelController;
    // Coalesces changes of the retention limits.
    QTimer m_retentionDebounce;
    // Gives the heap's free pages back while Larkspan waits in the tray.
    HeapTrimmer m_heapTrim;
    std::unique_ptr<AppHotkeys> m_hotkeys;
    std::unique_ptr<StatusMenuController> m_statusMenu;
    // The backends outlive the lock that watches them.
    std::vector<std::unique_ptr<InputSourceBackend>> m_inputSources;
    std::unique_ptr<InputSourceLock> m_inputLock;
    // Built on the first openSettings(); goes before the store and hot keys it shows.
    std::unique_ptr<SettingsView> m_settingsWindow;
    std::unique_ptr<OnboardingWindow> m_onboarding;
};
