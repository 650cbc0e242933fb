/*
 * Turns one snapshot of the application's state into the list of tray menu entries, as plain data
 * without any widget. The builder lays the entries out from top to bottom and leaves out those the
 * state does not call for; small helpers fill in single entries, and a larger one makes the input
 * lock submenu. Nothing is kept between calls. What a click does is carried as a command value,
 * with an argument where one input source must be told from another.
 */
#include "App/StatusMenu.h"

#include "Shared/ByteCountText.h"

namespace StatusMenu {

namespace {

StatusMenuEntry item(const QString& title, StatusMenuCommand command) {
    StatusMenuEntry entry;
    entry.title = title;
    entry.command = command;
    return entry;
}

StatusMenuEntry separator() {
    StatusMenuEntry entry;
    entry.kind = StatusMenuEntry::Kind::separator;
    return entry;
}

// A state made without any bindings still gives each hotkey item a shortcut this way.
HotkeyBinding bindingOf(const StatusMenuState& state, HotkeyAction action) {
    return state.bindings.value(action, HotkeyActions::defaultBinding(action));
}

} // namespace

StatusMenuEntry hotkeyItem(HotkeyAction action, const HotkeyBinding& binding, StatusMenuCommand command) {
    // Every binding goes into the menu's shortcut column, Print and function keys as well: the
    // column is only text here, and a binding in the title would stand out of line.
    StatusMenuEntry entry = item(HotkeyActions::title(action), command);
    entry.shortcut = binding;
    return entry;
}

// Information only: the entry is disabled and has no command. The count is written without digit
// grouping, so 1234 items give a title that starts with "已记录 1234 条 · ".
StatusMenuEntry statsMenuItem(const StatusMenuState::Usage& usage) {
    StatusMenuEntry entry = item(QStringLiteral("已记录 ") + QString::number(usage.items) +
                                     QStringLiteral(" 条 · ") + byteCountText(usage.bytes),
                                 StatusMenuCommand::none);
    entry.enabled = false;
    return entry;
}

// The submenu holds a status line, the toggle, one line per source and the restore option, with
// separators between them; two sources make eight entries. It is never empty, and that is what
// makes the view draw the parent as a submenu instead of a plain item.
StatusMenuEntry inputLockMenuItem(const StatusMenuState::InputLock& lock) {
    StatusMenuEntry parent =
        item(lock.isLocked ? QStringLiteral("输入法锁定：") + lock.lockedName : QStringLiteral("输入法锁定"),
             StatusMenuCommand::none);
    QString statusTitle = lock.isLocked ? QStringLiteral("已锁定 ") + lock.lockedName
                                        : QStringLiteral("当前：") + lock.currentName;
    // Nothing is switched while the locked source is gone; the menu says why.
    if (lock.isLocked && !lock.lockedAvailable)
        statusTitle += QStringLiteral("（当前不可用）");
    StatusMenuEntry status = item(statusTitle, StatusMenuCommand::none);
    status.enabled = false;
    parent.submenu << status << separator()
                   << item(lock.isLocked ? QStringLiteral("解除锁定") : QStringLiteral("锁定当前输入法"),
                           StatusMenuCommand::toggleInputLock)
                   << separator();
    for (const InputSourceOption& option : lock.options) {
        StatusMenuEntry source = item(option.name, StatusMenuCommand::lockInputSource);
        // The identifier goes along because names may repeat, and the command must know which
        // source was meant.
        source.argument = option.id;
        // By name: two sources of the same name both carry the check mark.
        source.checked = lock.isLocked && lock.lockedName == option.name;
        parent.submenu << source;
    }
    StatusMenuEntry restore =
        item(QStringLiteral("启动时恢复锁定"), StatusMenuCommand::toggleInputLockRestore);
    restore.checked = lock.restoreOnLaunch;
    parent.submenu << separator() << restore;
    return parent;
}

// With usage known, permission granted and no pins the list has 17 entries. Pins add three, a
// missing permission adds one, and unknown usage takes one away.
QList<StatusMenuEntry> build(const StatusMenuState& state) {
    QList<StatusMenuEntry> entries;
    entries << hotkeyItem(HotkeyAction::history, bindingOf(state, HotkeyAction::history),
                          StatusMenuCommand::openPanel)
            << item(QStringLiteral("记录当前剪贴板"), StatusMenuCommand::captureCurrent)
            << item(state.isPaused ? QStringLiteral("恢复记录") : QStringLiteral("暂停记录"),
                    StatusMenuCommand::togglePause);
    if (state.usage)
        entries << statsMenuItem(*state.usage);
    entries << separator();
    if (!state.screenRecordingPermitted)
        entries << item(QStringLiteral("截图需要「屏幕录制」权限…"),
                        StatusMenuCommand::openScreenRecordingSettings);
    entries << hotkeyItem(HotkeyAction::fullScreen, bindingOf(state, HotkeyAction::fullScreen),
                          StatusMenuCommand::captureFullScreen)
            << hotkeyItem(HotkeyAction::region, bindingOf(state, HotkeyAction::region),
                          StatusMenuCommand::captureRegion)
            << hotkeyItem(HotkeyAction::window, bindingOf(state, HotkeyAction::window),
                          StatusMenuCommand::captureWindow)
            << separator();
    // This group brings its own closing separator, so that leaving it out does not put two
    // separators side by side.
    if (state.hasPins) {
        entries << item(QStringLiteral("取消贴图穿透"), StatusMenuCommand::resetPinClickThrough)
                << item(QStringLiteral("贴图全部复位"), StatusMenuCommand::resetAllPins) << separator();
    }
    entries << inputLockMenuItem(state.inputLock) << separator()
            << item(QStringLiteral("检查更新…"), StatusMenuCommand::checkForUpdates)
            << item(QStringLiteral("设置…"), StatusMenuCommand::openSettings)
            << item(QStringLiteral("使用说明"), StatusMenuCommand::showOnboarding)
            << item(QStringLiteral("清空历史…"), StatusMenuCommand::clearHistory) << separator()
            << item(QStringLiteral("退出Larkspan"), StatusMenuCommand::terminate);
    return entries;
}

} // namespace StatusMenu
