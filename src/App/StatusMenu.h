#pragma once

#include "Input/InputSourceOption.h"
#include "Shared/HotkeyAction.h"
#include "Shared/HotkeyBinding.h"

#include <QHash>
#include <QList>
#include <QString>

#include <optional>

// What choosing an item of the status menu does.
enum class StatusMenuCommand {
    none,
    openPanel,
    captureCurrent,
    togglePause,
    openScreenRecordingSettings,
    captureFullScreen,
    captureRegion,
    captureWindow,
    resetPinClickThrough,
    resetAllPins,
    toggleInputLock,
    lockInputSource,
    toggleInputLockRestore,
    checkForUpdates,
    openSettings,
    showOnboarding,
    clearHistory,
    terminate,
};

// One line of the status menu: an item (possibly with a submenu) or a separator.
struct StatusMenuEntry {
    enum class Kind { item, separator };

    Kind kind = Kind::item;
    QString title;
    StatusMenuCommand command = StatusMenuCommand::none;
    bool enabled = true;
    bool checked = false;
    // The key equivalent shown in the menu's shortcut column.
    std::optional<HotkeyBinding> shortcut;
    // The item's represented object: the source identifier of lockInputSource.
    QString argument;
    QList<StatusMenuEntry> submenu;

    friend bool operator==(const StatusMenuEntry&, const StatusMenuEntry&) = default;
};

// The state the menu shows, taken at the moment it opens.
struct StatusMenuState {
    struct Usage {
        qint64 items = 0;
        qint64 bytes = 0;
    };
    struct InputLock {
        bool isLocked = false;
        QString lockedName;
        QString currentName;
        QList<InputSourceOption> options;
        bool restoreOnLaunch = false;
        // The locked source is enabled now.
        bool lockedAvailable = true;
    };

    // The binding of each action (the action's default when none is stored).
    QHash<HotkeyAction, HotkeyBinding> bindings;
    bool isPaused = false;
    // None while the store is not open.
    std::optional<Usage> usage;
    bool screenRecordingPermitted = true;
    bool hasPins = false;
    InputLock inputLock;
};

// The status menu as data: the entries for one state, in the order they are shown.
namespace StatusMenu {

QList<StatusMenuEntry> build(const StatusMenuState& state);

// An action's item: its title and menu shortcut, or the title and the binding's text when the
// key has no key equivalent.
StatusMenuEntry hotkeyItem(HotkeyAction action, const HotkeyBinding& binding, StatusMenuCommand command);
// "已记录 N 条 · size"
StatusMenuEntry statsMenuItem(const StatusMenuState::Usage& usage);
StatusMenuEntry inputLockMenuItem(const StatusMenuState::InputLock& lock);

} // namespace StatusMenu
