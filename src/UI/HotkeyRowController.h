#pragma once

#include "Shared/HotkeyAction.h"
#include "Shared/HotkeyBinding.h"

#include <QString>

#include <optional>

class AppSettings;
class HotkeyManager;

// The logic of one hot-key row of the settings: the four checks and the trial registration
// that a new combination must pass before it is stored, and the row's message.
class HotkeyRowController {
public:
    HotkeyRowController(HotkeyAction action, AppSettings& settings, HotkeyManager& manager);

    HotkeyAction action() const { return m_action; }
    QString title() const;
    QString detail() const;
    static QString detail(HotkeyAction action);

    // The combination in force (the stored one, else the default).
    HotkeyBinding binding() const;
    // The row's own message, else the manager's registration message for the action.
    std::optional<QString> shownMessage() const;
    std::optional<QString> message() const { return m_message; }

    bool isResetEnabled() const;
    // "恢复默认（⇧⌘V）".
    QString resetHelp() const;

    // Checks a candidate and stores it when it passes; a refusal only sets the message.
    void apply(const HotkeyBinding& candidate);
    void reset() { apply(HotkeyActions::defaultBinding(m_action)); }
    // A key that can make no hot key (it has no known position): only the message.
    void refuse(const QString& keyText);
    // A change of any binding: a refusal said before may no longer hold ("已经分配给…").
    void bindingsChanged() { m_message.reset(); }

private:
    HotkeyAction m_action;
    AppSettings& m_settings;
    HotkeyManager& m_manager;
    std::optional<QString> m_message;
};
