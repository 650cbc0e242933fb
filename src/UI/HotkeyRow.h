#pragma once

#include "UI/HotkeyRowController.h"

#include <QWidget>

class AppSettings;
class HotkeyManager;
class HotkeyRecorderView;
class KeyboardGrab;
class QLabel;
class QToolButton;

// One settings row per hot-key action: title and detail, the key field, the reset button and
// a message line when a combination was refused or failed to register.
class HotkeyRow : public QWidget {
    Q_OBJECT
public:
    HotkeyRow(HotkeyAction action, AppSettings& settings, HotkeyManager& manager, KeyboardGrab& grab,
              QWidget* parent = nullptr);

    HotkeyRowController& controller() { return m_controller; }
    HotkeyRecorderView* recorder() const { return m_recorder; }

private:
    void apply(const HotkeyBinding& binding);
    void refresh();

    HotkeyRowController m_controller;
    HotkeyRecorderView* m_recorder = nullptr;
    QToolButton* m_reset = nullptr;
    QLabel* m_message = nullptr;
};
