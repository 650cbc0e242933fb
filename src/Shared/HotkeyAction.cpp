/*
 * Maps each action to its raw name, its Chinese title and its default key. fromRawValue() searches
 * with rawValue() itself, so the two directions cannot disagree, but it finds just the actions
 * listed in all.
 */
#include "Shared/HotkeyAction.h"

#include "Shared/HotkeyBinding.h"

namespace HotkeyActions {

QString rawValue(HotkeyAction action) {
    switch (action) {
    case HotkeyAction::history:
        return QStringLiteral("history");
    case HotkeyAction::fullScreen:
        return QStringLiteral("fullScreen");
    case HotkeyAction::region:
        return QStringLiteral("region");
    case HotkeyAction::window:
        return QStringLiteral("window");
    }
    return {};
}

std::optional<HotkeyAction> fromRawValue(QStringView raw) {
    for (HotkeyAction action : all) {
        if (rawValue(action) == raw)
            return action;
    }
    return std::nullopt;
}

QString title(HotkeyAction action) {
    switch (action) {
    case HotkeyAction::history:
        return QStringLiteral("打开剪贴板历史");
    case HotkeyAction::fullScreen:
        return QStringLiteral("截取全屏");
    case HotkeyAction::region:
        return QStringLiteral("截取区域");
    case HotkeyAction::window:
        return QStringLiteral("截取窗口");
    }
    return {};
}

// Key 9 with 0x300 is ⇧⌘V; keys 18, 19 and 20 with 0x1200 are ⌃⇧1, ⌃⇧2 and ⌃⇧3.
HotkeyBinding defaultBinding(HotkeyAction action) {
    switch (action) {
    case HotkeyAction::history:
        return {9, 0x300};
    case HotkeyAction::fullScreen:
        return {18, 0x1200};
    case HotkeyAction::region:
        return {19, 0x1200};
    case HotkeyAction::window:
        return {20, 0x1200};
    }
    // Reached for a value outside the enum; the empty binding has no modifiers, so isUsable()
    // rejects it.
    return {};
}

} // namespace HotkeyActions
