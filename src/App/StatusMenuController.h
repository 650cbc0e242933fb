#pragma once

#include "App/StatusMenu.h"

#include <QList>

#include <memory>

class AppDelegate;
class AppHotkeys;
class AppSettings;
class StatusItem;

// The tray icon and its menu: the state the menu is built from at each opening, and the action
// of each item. Those whose service does not exist yet do nothing; each is the one place its
// service gets called from the menu. Runs on the main thread.
class StatusMenuController {
public:
    // app holds the services and the windows the items open; hotkeys is told when the menu
    // opens and closes, and gives the history key's text.
    StatusMenuController(AppDelegate& app, AppHotkeys& hotkeys, AppSettings& settings);
    ~StatusMenuController();

    // Creates the tray icon; once, during the launch.
    void setupStatusItem();
    // Null before setupStatusItem().
    StatusItem* statusItem() const { return m_statusItem.get(); }
    void refreshStatusToolTip();

    // The status menu's state and entries at this moment.
    StatusMenuState statusMenuState();
    QList<StatusMenuEntry> statusMenuEntries();
    // Runs the action of a chosen status-menu item.
    void performMenuCommand(const StatusMenuEntry& entry);
    // Also the settings window's.
    void checkForUpdates();

private:
    void openPanel();
    void captureCurrent();
    void togglePause();
    void openScreenRecordingSettings();
    void captureFullScreen();
    void captureRegion();
    void captureWindow();
    void resetPinClickThrough();
    void resetAllPins();
    void showOnboarding();
    bool isScreenRecordingPermitted() const;
    bool hasPins() const;

    AppDelegate& m_app;
    AppHotkeys& m_hotkeys;
    AppSettings& m_settings;
    std::unique_ptr<StatusItem> m_statusItem;
};
