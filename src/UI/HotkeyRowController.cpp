/*
 * Decides whether a new combination for one action may be stored, and words the reason when it may
 * not. The checks in apply run in a fixed order; the first that fails sets the message and
 * returns, so the settings are written only after all have passed. The row's own message covers
 * the manager's registration issue until an accepted combination or a change of bindings clears
 * it.
 */
#include "UI/HotkeyRowController.h"

#include "Shared/AppSettings.h"
#include "Shared/HotkeyCenter.h"
#include "Shared/HotkeyManager.h"

HotkeyRowController::HotkeyRowController(HotkeyAction action, AppSettings& settings, HotkeyManager& manager)
    : m_action(action), m_settings(settings), m_manager(manager) {}

QString HotkeyRowController::title() const {
    return HotkeyActions::title(m_action);
}

QString HotkeyRowController::detail() const {
    return detail(m_action);
}

QString HotkeyRowController::detail(HotkeyAction action) {
    switch (action) {
    case HotkeyAction::history:
        return QStringLiteral("浮层弹出，↑↓ 选，⏎ 直接粘到光标处");
    case HotkeyAction::fullScreen:
        return QStringLiteral("整块屏幕，按当前显示器");
    case HotkeyAction::region:
        return QStringLiteral("拖一个框；不拖、直接点窗口也能截");
    case HotkeyAction::window:
        return QStringLiteral("只截窗口：移到哪个窗口，点一下就是它");
    }
    return {};
}

HotkeyBinding HotkeyRowController::binding() const {
    return m_settings.binding(m_action);
}

std::optional<QString> HotkeyRowController::shownMessage() const {
    if (m_message)
        return m_message;
    // Held in a local, so the iterator stays valid up to the return.
    const auto issues = m_manager.issues();
    const auto it = issues.constFind(m_action);
    if (it != issues.constEnd())
        return *it;
    return std::nullopt;
}

bool HotkeyRowController::isResetEnabled() const {
    return binding() != HotkeyActions::defaultBinding(m_action);
}

QString HotkeyRowController::resetHelp() const {
    return QStringLiteral("恢复默认（") + HotkeyActions::defaultBinding(m_action).displayString() +
           QStringLiteral("）");
}

void HotkeyRowController::refuse(const QString& keyText) {
    m_message = QStringLiteral("「") + keyText + QStringLiteral("」不能做全局热键，换一个");
}

void HotkeyRowController::apply(const HotkeyBinding& candidate) {
    // The answer depends on the action, which is why the Print key has a message of its own.
    if (!candidate.isUsable(m_action)) {
        if (candidate.keyCode == HotkeyBinding::printKey)
            m_message = QStringLiteral("「") + candidate.displayString() +
                        QStringLiteral("」只能用来截图，打开剪贴板历史要有 ⌘ / ⌃ / ⌥");
        else
            m_message = QStringLiteral("要有 ⌘ / ⌃ / ⌥，只按 ⇧ 会抢走正常打字");
        return;
    }
    // Nothing is stored on this path, as the settings already give this value; a registration that
    // failed is therefore retried through the manager directly.
    if (candidate == binding()) {
        m_message.reset();
        // The stored combination did not register (taken at launch): recording it again is
        // the way to take it back once the other application lets go.
        if (m_manager.issues().contains(m_action))
            m_manager.apply({{m_action, candidate}});
        return;
    }
    // This check and the next can name who holds the combination. The probe yields only a number,
    // so it comes last.
    if (const auto other = m_settings.owner(candidate, m_action)) {
        m_message =
            QStringLiteral("已经分配给「") + HotkeyActions::title(*other) + QStringLiteral("」，先改那一条");
        return;
    }
    if (const auto name = candidate.systemShortcutName()) {
        m_message = QStringLiteral("「") + candidate.displayString() + QStringLiteral("」被") + *name +
                    QStringLiteral("占着，换个组合");
        return;
    }
    // The trial grab is released at once; the manager registers the stored binding itself.
    if (m_manager.center().probe(candidate) != 0) {
        m_message =
            QStringLiteral("「") + candidate.displayString() + QStringLiteral("」被别的应用占用了，换一个");
        return;
    }
    // Cleared before storing, so that whatever reacts to the new binding no longer finds an old
    // refusal.
    m_message.reset();
    m_settings.setBinding(candidate, m_action);
}
