#pragma once

#include <QHashFunctions>
#include <QString>

#include <array>
#include <optional>

struct HotkeyBinding;

// The four actions a global hot key can trigger, in their fixed order.
enum class HotkeyAction { history = 0, fullScreen = 1, region = 2, window = 3 };

namespace HotkeyActions {

// history, fullScreen, region, window: the order every walk over the actions uses.
constexpr std::array<HotkeyAction, 4> all{HotkeyAction::history, HotkeyAction::fullScreen,
                                          HotkeyAction::region, HotkeyAction::window};

QString rawValue(HotkeyAction action);
// Exact, case-sensitive; none for any other text.
std::optional<HotkeyAction> fromRawValue(QStringView raw);
QString title(HotkeyAction action);
HotkeyBinding defaultBinding(HotkeyAction action);
// 0 to 3 in the order above.
constexpr int index(HotkeyAction action) {
    return static_cast<int>(action);
}

} // namespace HotkeyActions

inline size_t qHash(HotkeyAction action, size_t seed = 0) noexcept {
    return ::qHash(static_cast<int>(action), seed);
}
