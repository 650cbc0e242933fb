/*
 * Builds one settings row and ties its key field and reset button to a HotkeyRowController, which
 * decides whether a combination is accepted. Input handlers call the controller and then refresh,
 * which reads binding, reset state and message back from it. Changes of the stored hot keys and of
 * the manager's registration issues arrive as signals and end in refresh as well, so the row also
 * follows changes it did not cause.
 */
#include "UI/HotkeyRow.h"

#include "Shared/AppSettings.h"
#include "Shared/HotkeyManager.h"
#include "UI/HotkeyRecorderView.h"
#include "UI/PanelStyle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

HotkeyRow::HotkeyRow(HotkeyAction action, AppSettings& settings, HotkeyManager& manager, KeyboardGrab& grab,
                     QWidget* parent)
    : QWidget(parent), m_controller(action, settings, manager) {
    // Ends the object names below, so that the widgets of different rows can be told apart by
    // action.
    const QString raw = HotkeyActions::rawValue(action);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 1, 0, 1);
    column->setSpacing(5);

    auto* line = new QHBoxLayout;
    line->setSpacing(8);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    auto* title = new QLabel(m_controller.title(), this);
    title->setFont(PanelStyle::font(12));
    auto* detail = new QLabel(m_controller.detail(), this);
    detail->setFont(PanelStyle::font(10.5));
    QPalette secondary = detail->palette();
    secondary.setColor(QPalette::WindowText, PanelStyle::secondary(palette()));
    detail->setPalette(secondary);
    texts->addWidget(title);
    texts->addWidget(detail);
    line->addLayout(texts);
    line->addStretch(1);

    m_recorder = new HotkeyRecorderView(grab, this);
    m_recorder->setObjectName(QStringLiteral("recorder.") + raw);
    m_recorder->recorder().onCapture = [this](const HotkeyBinding& binding) { apply(binding); };
    // The default passes through the same checks as a recorded combination, as another action may
    // hold it by now.
    m_recorder->recorder().onReset = [this] { apply(HotkeyActions::defaultBinding(m_controller.action())); };
    m_recorder->recorder().onRefuse = [this](const QString& keyText) {
        m_controller.refuse(keyText);
        refresh();
    };
    line->addWidget(m_recorder, 0, Qt::AlignVCenter);

    m_reset = new QToolButton(this);
    m_reset->setObjectName(QStringLiteral("reset.") + raw);
    m_reset->setAutoRaise(true);
    m_reset->setText(QStringLiteral("↺"));
    m_reset->setFont(PanelStyle::font(13));
    m_reset->setToolTip(m_controller.resetHelp());
    // A click leaves the focus where it was, and Tab skips the button.
    m_reset->setFocusPolicy(Qt::NoFocus);
    connect(m_reset, &QToolButton::clicked, this,
            [this] { apply(HotkeyActions::defaultBinding(m_controller.action())); });
    line->addWidget(m_reset);
    column->addLayout(line);

    m_message = new QLabel(this);
    // It names other applications' key bindings.
    m_message->setTextFormat(Qt::PlainText);
    m_message->setObjectName(QStringLiteral("message.") + raw);
    m_message->setFont(PanelStyle::font(10.5));
    m_message->setWordWrap(true);
    QPalette orange = m_message->palette();
    orange.setColor(QPalette::WindowText, PanelStyle::orange());
    m_message->setPalette(orange);
    column->addWidget(m_message);

    connect(&settings, &AppSettings::hotkeysChanged, this, [this] {
        // Cleared before the refresh, because shownMessage prefers the controller's own message
        // and would go on showing an old refusal.
        m_controller.bindingsChanged();
        refresh();
    });
    connect(&manager, &HotkeyManager::issuesChanged, this, &HotkeyRow::refresh);
    refresh();
}

void HotkeyRow::apply(const HotkeyBinding& binding) {
    m_controller.apply(binding);
    refresh();
}

void HotkeyRow::refresh() {
    // Taken from the controller and not from the candidate, so after a refusal the field shows the
    // combination in force again.
    m_recorder->setBinding(m_controller.binding());
    m_reset->setEnabled(m_controller.isResetEnabled());
    const auto message = m_controller.shownMessage();
    m_message->setText(message.value_or(QString()));
    // Hiding the label also gives up its space in the column.
    m_message->setVisible(message.has_value());
}
