/*
 * Checks the status menu in two stages: the plain list of entries built from a state, flattened to
 * text lines and compared whole, and then the QMenu that the view fills from such a list. The
 * whole-menu tests start from one default state and change the fields they are about, so their
 * expected lists differ just where the state does. A changed entry or order therefore touches both
 * long lists, and the view tests as well, since they reach actions by index. The last part draws
 * the status icon and measures its contrast with panel colours instead of comparing it with a
 * stored picture.
 */
#include "App/StatusMenu.h"

#include "App/StatusItem.h"
#include "App/StatusMenuView.h"

#include <QAction>
#include <QMenu>
#include <QPainter>
#include <QPointer>

#include <gtest/gtest.h>

namespace {

// Gives the text that describe() prints for a command. The switch has no default case, so
// compilers that warn about unhandled enumerators point here when a command is added; until it
// gets a case, it prints as "?".
QString commandName(StatusMenuCommand command) {
    switch (command) {
    case StatusMenuCommand::none:
        return {};
    case StatusMenuCommand::openPanel:
        return "openPanel";
    case StatusMenuCommand::captureCurrent:
        return "captureCurrent";
    case StatusMenuCommand::togglePause:
        return "togglePause";
    case StatusMenuCommand::openScreenRecordingSettings:
        return "openScreenRecordingSettings";
    case StatusMenuCommand::captureFullScreen:
        return "captureFullScreen";
    case StatusMenuCommand::captureRegion:
        return "captureRegion";
    case StatusMenuCommand::captureWindow:
        return "captureWindow";
    case StatusMenuCommand::resetPinClickThrough:
        return "resetPinClickThrough";
    case StatusMenuCommand::resetAllPins:
        return "resetAllPins";
    case StatusMenuCommand::toggleInputLock:
        return "toggleInputLock";
    case StatusMenuCommand::lockInputSource:
        return "lockInputSource";
    case StatusMenuCommand::toggleInputLockRestore:
        return "toggleInputLockRestore";
    case StatusMenuCommand::checkForUpdates:
        return "checkForUpdates";
    case StatusMenuCommand::openSettings:
        return "openSettings";
    case StatusMenuCommand::showOnboarding:
        return "showOnboarding";
    case StatusMenuCommand::clearHistory:
        return "clearHistory";
    case StatusMenuCommand::terminate:
        return "terminate";
    }
    return "?";
}

// One line per entry: "---" for a separator; otherwise "✓" when checked, the title, the
// shortcut in brackets, "(off)" when disabled, "-> command(argument)"; submenus indented.
QStringList describe(const QList<StatusMenuEntry>& entries, const QString& indent = {}) {
    QStringList lines;
    for (const StatusMenuEntry& e : entries) {
        if (e.kind == StatusMenuEntry::Kind::separator) {
            // A separator ends here, so whatever its title, command or submenu hold never shows up
            // in a comparison.
            lines << indent + "---";
            continue;
        }
        QString line = indent + (e.checked ? "✓ " : "") + e.title;
        // Printed as raw decimal numbers, so the expected lists don't depend on how the view
        // spells a key: modifiers 0x300 appear as 768, 0x1200 as 4608.
        if (e.shortcut)
            line += " [" + QString::number(e.shortcut->keyCode) + ":" +
                    QString::number(e.shortcut->modifiers) + "]";
        if (!e.enabled)
            line += " (off)";
        if (e.command != StatusMenuCommand::none)
            line += " -> " + commandName(e.command) + (e.argument.isEmpty() ? "" : "(" + e.argument + ")");
        lines << line;
        // Recurses with two more spaces. An entry without a submenu yields an empty list here,
        // which appends nothing.
        lines << describe(e.submenu, indent + "  ");
    }
    return lines;
}

StatusMenuState defaultState() {
    StatusMenuState state;
    // A count of zero still gives a usage line. Leaving the value unset is a different state,
    // which drops the line.
    state.usage = StatusMenuState::Usage{0, 0};
    state.inputLock.currentName = "ABC";
    // Both flags are true for the first source, yet the default menu shows no check mark beside
    // it: these flags alone do not tick an entry while nothing is locked.
    state.inputLock.options = {{"xkb:us", "ABC", true, true}, {"ibus:libpinyin", "拼音", false, false}};
    return state;
}

// The state sets no bindings, permission or pins, so this list also fixes what StatusMenuState
// starts with: the four shortcuts, no permission line and no pin group.
TEST(StatusMenuTest, DefaultMenu) {
    const QStringList expected{
        "打开剪贴板历史 [9:768] -> openPanel",
        "记录当前剪贴板 -> captureCurrent",
        "暂停记录 -> togglePause",
        "已记录 0 条 · 0 字节 (off)",
        "---",
        "截取全屏 [18:4608] -> captureFullScreen",
        "截取区域 [19:4608] -> captureRegion",
        "截取窗口 [20:4608] -> captureWindow",
        "---",
        "输入法锁定",
        "  当前：ABC (off)",
        "  ---",
        "  锁定当前输入法 -> toggleInputLock",
        "  ---",
        "  ABC -> lockInputSource(xkb:us)",
        "  拼音 -> lockInputSource(ibus:libpinyin)",
        "  ---",
        "  启动时恢复锁定 -> toggleInputLockRestore",
        "---",
        "检查更新… -> checkForUpdates",
        "设置… -> openSettings",
        "使用说明 -> showOnboarding",
        "清空历史… -> clearHistory",
        "---",
        "退出Larkspan -> terminate",
    };
    EXPECT_EQ(describe(StatusMenu::build(defaultState())), expected);
}

TEST(StatusMenuTest, PausedWithoutStoreOrPermissionWithPinsAndALockedSourceOfASharedName) {
    StatusMenuState state = defaultState();
    state.isPaused = true;
    // With no usage the line disappears altogether; it does not fall back to zero.
    state.usage.reset();
    // Adds the settings entry above the capture commands, which stay enabled: none of them gains
    // "(off)" in the expected list.
    state.screenRecordingPermitted = false;
    state.hasPins = true;
    state.bindings[HotkeyAction::history] = HotkeyBinding{96, 0x1000}; // ⌃F5
    // Key code 0 is a real key, so a binding must not be taken as missing because its code is
    // zero. 0x900 prints as 2304.
    state.bindings[HotkeyAction::region] = HotkeyBinding{0, 0x900};    // ⌥⌘A
    state.inputLock.isLocked = true;
    state.inputLock.lockedName = "拼音";
    state.inputLock.restoreOnLaunch = true;
    // A second source with the locked name. The lock is given by name here, so both entries called
    // 拼音 are expected to carry the check mark.
    state.inputLock.options.append({"fcitx5:pinyin", "拼音", false, false});
    const QStringList expected{
        "打开剪贴板历史 [96:4096] -> openPanel",
        "记录当前剪贴板 -> captureCurrent",
        "恢复记录 -> togglePause",
        "---",
        "截图需要「屏幕录制」权限… -> openScreenRecordingSettings",
        "截取全屏 [18:4608] -> captureFullScreen",
        "截取区域 [0:2304] -> captureRegion",
        "截取窗口 [20:4608] -> captureWindow",
        "---",
        "取消贴图穿透 -> resetPinClickThrough",
        "贴图全部复位 -> resetAllPins",
        "---",
        "输入法锁定：拼音",
        "  已锁定 拼音 (off)",
        "  ---",
        "  解除锁定 -> toggleInputLock",
        "  ---",
        "  ABC -> lockInputSource(xkb:us)",
        "  ✓ 拼音 -> lockInputSource(ibus:libpinyin)",
        "  ✓ 拼音 -> lockInputSource(fcitx5:pinyin)",
        "  ---",
        "  ✓ 启动时恢复锁定 -> toggleInputLockRestore",
        "---",
        "检查更新… -> checkForUpdates",
        "设置… -> openSettings",
        "使用说明 -> showOnboarding",
        "清空历史… -> clearHistory",
        "---",
        "退出Larkspan -> terminate",
    };
    EXPECT_EQ(describe(StatusMenu::build(state)), expected);
}

// The separators around the source list stay even when the list is empty, hence two in a row. The
// empty current name leaves nothing between the colon and the " (off)" that describe() adds.
TEST(StatusMenuTest, InputLockWithoutSources) {
    StatusMenuState::InputLock lock;
    const QStringList expected{
        "输入法锁定",
        "  当前： (off)",
        "  ---",
        "  锁定当前输入法 -> toggleInputLock",
        "  ---",
        "  ---",
        "  启动时恢复锁定 -> toggleInputLockRestore",
    };
    EXPECT_EQ(describe({StatusMenu::inputLockMenuItem(lock)}), expected);
}

// The locked name matches no listed source, so no source is ticked. The title still names the
// lock, and unlocking stays possible.
TEST(StatusMenuTest, VanishedLockedSourceIsShownAsUnavailable) {
    StatusMenuState::InputLock lock;
    lock.isLocked = true;
    lock.lockedName = "German";
    lock.currentName = "English (US)";
    lock.lockedAvailable = false;
    lock.options = {{"xkb:us", "English (US)", true, true}};
    const QStringList expected{
        "输入法锁定：German",
        "  已锁定 German（当前不可用） (off)",
        "  ---",
        "  解除锁定 -> toggleInputLock",
        "  ---",
        "  English (US) -> lockInputSource(xkb:us)",
        "  ---",
        "  启动时恢复锁定 -> toggleInputLockRestore",
    };
    EXPECT_EQ(describe({StatusMenu::inputLockMenuItem(lock)}), expected);
}

TEST(StatusMenuTest, UsageLineCountsAndDecimalSizes) {
    // Units step by 1000, not 1024: 1500 bytes are 1.5 kB, and 123456789 bytes round to 123.5 MB.
    // The last size does not fit in 32 bits, so the byte count needs a wider type. Counts are
    // printed without group separators.
    const std::pair<StatusMenuState::Usage, QString> cases[] = {
        {{1, 999}, "已记录 1 条 · 999 字节"},
        {{12, 1500}, "已记录 12 条 · 1.5 kB"},
        {{10000, 123456789}, "已记录 10000 条 · 123.5 MB"},
        {{20000, 5000000000}, "已记录 20000 条 · 5.0 GB"},
    };
    for (const auto& [usage, title] : cases)
        EXPECT_EQ(StatusMenu::statsMenuItem(usage).title, title);
}

TEST(StatusMenuViewTest, RendersTitlesShortcutsStatesAndSubmenusAndDeletesOldSubmenus) {
    QMenu menu;
    QList<StatusMenuEntry> chosen;
    // Appends a copy of the entry, so it can be examined after the menu has been rendered again.
    const auto onChoose = [&](const StatusMenuEntry& entry) { chosen << entry; };
    StatusMenuState state = defaultState();
    state.inputLock.isLocked = true;
    state.inputLock.lockedName = "ABC";
    StatusMenuView::render(menu, StatusMenu::build(state), onChoose);

    const QList<QAction*> actions = menu.actions();
    // Stops the test on a wrong count, because the lines below index into the list. The usage line
    // and the separators count as actions too.
    ASSERT_EQ(actions.size(), 17);
    // QMenu shows the text after a tab in its shortcut column; the tab by itself registers no key.
    EXPECT_EQ(actions[0]->text(), "打开剪贴板历史\t⇧⌘V");
    EXPECT_EQ(actions[3]->text(), "已记录 0 条 · 0 字节");
    EXPECT_FALSE(actions[3]->isEnabled());
    EXPECT_TRUE(actions[4]->isSeparator());
    EXPECT_EQ(actions[5]->text(), "截取全屏\t⌃⇧1");
    QMenu* submenu = actions[9]->menu();
    ASSERT_NE(submenu, nullptr);
    EXPECT_EQ(actions[9]->text(), "输入法锁定：ABC");
    ASSERT_EQ(submenu->actions().size(), 8);
    // Index 4 follows the status line, a separator, the unlock command and another separator.
    QAction* abc = submenu->actions()[4];
    EXPECT_EQ(abc->text(), "ABC");
    EXPECT_TRUE(abc->isChecked());
    EXPECT_FALSE(submenu->actions()[5]->isChecked());

    abc->trigger();
    ASSERT_EQ(chosen.size(), 1);
    EXPECT_EQ(chosen[0].command, StatusMenuCommand::lockInputSource);
    EXPECT_EQ(chosen[0].argument, "xkb:us");
    actions[3]->trigger(); // no action
    EXPECT_EQ(chosen.size(), 1);

    // Every opening rebuilds: the old submenu goes.
    QPointer<QMenu> old(submenu);
    // The event loop does not run between this call and the check of the old pointer, so render()
    // has to delete the submenu directly; a deleteLater() would still leave it alive.
    StatusMenuView::render(menu, StatusMenu::build(defaultState()), onChoose);
    EXPECT_TRUE(old.isNull());
    // A submenu that was merely detached from its action would still be a child of the menu and
    // make this two.
    EXPECT_EQ(menu.findChildren<QMenu*>(Qt::FindDirectChildrenOnly).size(), 1);
    EXPECT_EQ(menu.actions().size(), 17);
    EXPECT_EQ(menu.actions()[9]->text(), "输入法锁定");
}

// Whatever the key, a binding stands in the shortcut column, in line with the others.
TEST(StatusMenuViewTest, EveryBindingStandsInTheShortcutColumn) {
    // Read together, the rows show the modifier bits: 0x100 is ⌘, 0x200 ⇧, 0x800 ⌥ and 0x1000 ⌃,
    // so 0x1800 gives ⌃⌥.
    const std::pair<HotkeyBinding, const char*> bindings[] = {
        {{9, 0x300}, "⇧⌘V"},         {{HotkeyBinding::printKey, 0}, "Print"},
        {{HotkeyBinding::printKey, 0x200}, "⇧Print"}, {{96, 0x1000}, "⌃F5"},
        {{49, 0x1800}, "⌃⌥空格"},
    };
    for (const auto& [binding, shown] : bindings) {
        SCOPED_TRACE(shown);
        StatusMenuState state = defaultState();
        state.bindings[HotkeyAction::fullScreen] = binding;
        QMenu menu;
        // The empty handler will do because no action is triggered here.
        StatusMenuView::render(menu, StatusMenu::build(state), {});
        EXPECT_EQ(menu.actions()[5]->text(), QStringLiteral("截取全屏\t") + QString::fromUtf8(shown));
    }
}

// Qt takes a single ampersand in a menu text as the mark of a mnemonic and hides it; doubled, it
// is drawn as one.
TEST(StatusMenuViewTest, AmpersandsInTitlesStayLiteral) {
    StatusMenuEntry entry;
    entry.title = "Dvorak & Co";
    EXPECT_EQ(StatusMenuView::text(entry), "Dvorak && Co");
}

} // namespace

namespace {

// The icon drawn on a panel: the pixels that differ clearly from the panel, and the sum of
// every pixel's lightness difference.
struct Contrast {
    int visiblePixels = 0;
    int total = 0;
};

// Draws the icon over a filled panel first, so its transparent parts take the panel's colour and
// add nothing to the difference.
Contrast contrast(const QImage& icon, const QColor& panel) {
    QImage composed(icon.size(), QImage::Format_ARGB32);
    composed.fill(panel);
    // The temporary painter ends with this statement, so the image is complete before its pixels
    // are read.
    QPainter(&composed).drawImage(0, 0, icon);
    Contrast result;
    for (int y = 0; y < composed.height(); ++y) {
        for (int x = 0; x < composed.width(); ++x) {
            const int difference = std::abs(composed.pixelColor(x, y).lightness() - panel.lightness());
            result.total += difference;
            if (difference > 80)
                ++result.visiblePixels;
        }
    }
    return result;
}

// Each variant is tried on all four panels, also those opposite to its darkPanel flag, so an icon
// chosen for the wrong panel must still be visible.
TEST(StatusItemIconTest, EveryVariantReadsOnLightAndDarkPanelsAndDimmedIsFainter) {
    for (bool darkPanel : {false, true}) {
        const QImage normal = StatusItem::render(22, darkPanel, false);
        const QImage dimmed = StatusItem::render(22, darkPanel, true);
        for (const QColor panel :
             {QColor(Qt::white), QColor(0xee, 0xee, 0xee), QColor(0x30, 0x30, 0x30), QColor(Qt::black)}) {
            EXPECT_GT(contrast(normal, panel).visiblePixels, 40)
                << darkPanel << " on " << panel.name().toStdString();
            // Multiplying before dividing keeps the integer arithmetic from losing the fraction.
            // With a normal total of 10000, the dimmed one must lie strictly between 2000 and
            // 7500: fainter, but not gone.
            EXPECT_LT(contrast(dimmed, panel).total, contrast(normal, panel).total * 3 / 4);
            EXPECT_GT(contrast(dimmed, panel).total, contrast(normal, panel).total * 2 / 10);
        }
    }
}

} // namespace
