#pragma once

#include "Shared/HotkeyAction.h"

#include <QHash>
#include <QSet>
#include <QString>

#include <cstdint>
#include <optional>

class QKeyEvent;

// One key with one set of modifiers. Key codes are the stored virtual key codes (V is 9,
// 1 is 18); they name a physical key position. Modifier mask: ⌘ 0x100 (Super), ⇧ 0x200,
// ⌥ 0x800 (Alt), ⌃ 0x1000; other bits are carried but mean nothing here.
struct HotkeyBinding {
    static constexpr std::uint32_t command = 0x100;
    static constexpr std::uint32_t shift = 0x200;
    static constexpr std::uint32_t option = 0x800;
    static constexpr std::uint32_t control = 0x1000;
    // ⌘, ⌥ and ⌃ together.
    static constexpr std::uint32_t nonShiftModifiers = 0x1900;
    // Print, the screenshot key of Linux desktops; a code the original keyboards never send.
    static constexpr std::uint32_t printKey = 112;

    std::uint32_t keyCode = 0;
    std::uint32_t modifiers = 0;

    friend bool operator==(const HotkeyBinding&, const HotkeyBinding&) = default;

    // "9:768": key code, ":" and mask, empty pieces dropped; none for anything else.
    static std::optional<HotkeyBinding> fromStored(QStringView text);
    QString storedText() const;

    // From a key press in one of Larkspan's windows: the physical key of the event's native
    // key code, and the mask from its modifiers (Caps Lock, NumLock and keypad flags never
    // reach it). None for a press of a modifier key alone or a key without a known position.
    static std::optional<HotkeyBinding> fromKeyEvent(const QKeyEvent& event);
    // The same from the parts of an event: native X key code and Qt modifiers.
    static std::optional<HotkeyBinding> fromNative(std::uint32_t nativeKeyCode,
                                                   Qt::KeyboardModifiers modifiers);
    // The mask of ⌘/⇧/⌥/⌃ among Qt modifiers (Meta is ⌘).
    static std::uint32_t mask(Qt::KeyboardModifiers modifiers);

    // "⌃⌥⇧⌘" symbols present, then the key's label; e.g. "⇧⌘V".
    QString displayString() const;
    // How every key is printed: the symbols of the mask in the order ⌃⌥⇧⌘, then the key.
    static QString displayText(std::uint32_t modifiers, const QString& key);
    // A key of Larkspan's own windows, or the system paste key: ⌘ of the original shortcuts
    // is Control there, so the hint names the key that works ("⌃Z", "⌃⇧Z").
    static QString windowKeyText(const QString& key, std::uint32_t otherModifiers = 0);
    // The label of a key code, "键码 N" when it has none.
    static QString label(std::uint32_t keyCode);
    // The key-equivalent character of a menu item; none when the key has none.
    static std::optional<QChar> menuKey(std::uint32_t keyCode);
    // ⌘/⇧/⌥/⌃ as Qt modifiers (⌘ shows as Meta; inside Larkspan's windows Control stands for it).
    Qt::KeyboardModifiers qtModifiers() const;

    // At least one of ⌘, ⌥, ⌃ and not a modifier key itself.
    bool isUsable() const;
    // The same for one action: a capture also takes Print alone or with any modifiers, since
    // Print types nothing; the history takes it like any function key.
    bool isUsable(HotkeyAction action) const;
    // The system shortcut this binding equals, if any.
    std::optional<QString> systemShortcutName() const;

    static const QSet<std::uint32_t>& modifierKeyCodes();
    static const QHash<std::uint32_t, QString>& labels();
    static const QHash<std::uint32_t, QChar>& menuKeys();
};

inline size_t qHash(const HotkeyBinding& binding, size_t seed = 0) noexcept {
    return qHashMulti(seed, binding.keyCode, binding.modifiers);
}
