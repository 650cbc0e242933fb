/*
 * Brings the registered hot keys in line with the wanted bindings, one action at a time, through
 * HotkeyCenter. m_active holds what is registered and m_issues the message for what could not be;
 * an action is never in both. apply() moves actions between the two maps, and a later loss
 * reported by the center ends in registrationFailed() as well. Presses travel from the center's
 * handler to onAction.
 */
#include "Shared/HotkeyManager.h"

#include "Platform/Log.h"
#include "Shared/HotkeyCenter.h"

#include <QPointer>

HotkeyManager::HotkeyManager(HotkeyCenter& center, QObject* parent) : QObject(parent), m_center(center) {
    // A key lost on a keymap change is reported exactly like a failed registration.
    QPointer<HotkeyManager> self(this);
    // The center can outlive this manager, so the guarded pointer turns a late call into nothing.
    // onLost is a single slot: a second manager on the same center would take it over.
    m_center.onLost = [self](std::uint32_t identifier, int status) {
        if (!self)
            return;
        for (HotkeyAction action : HotkeyActions::all) {
            // value() returns a copy, which stays valid while registrationFailed() removes the
            // entry from m_active.
            if (identifier == HotkeyManager::identifier(action) && self->m_active.contains(action))
                self->registrationFailed(action, self->m_active.value(action), status);
        }
    };
}

HotkeyCenter& HotkeyManager::defaultCenter() {
    return HotkeyCenter::shared();
}

std::uint32_t HotkeyManager::identifier(HotkeyAction action) {
    // history has index 0 and gets 1, window has index 3 and gets 4; none can meet
    // probeIdentifier.
    return std::uint32_t(HotkeyActions::index(action) + 1);
}

void HotkeyManager::apply(const QHash<HotkeyAction, HotkeyBinding>& bindings) {
    for (HotkeyAction action : HotkeyActions::all) {
        const auto given = bindings.constFind(action);
        if (given == bindings.constEnd())
            continue;
        const HotkeyBinding binding = *given;
        const auto current = m_active.constFind(action);
        // An unchanged, working hot key is not registered again; one with a message is retried.
        if (current != m_active.constEnd() && *current == binding && !m_issues.contains(action))
            continue;
        const std::uint32_t id = identifier(action);
        // The old hot key is always released before the new one is registered.
        m_center.unregisterHotkey(id);
        // A settings file can bind one combination to several actions; the first keeps it.
        if (const auto holder = holderOf(binding, action)) {
            // The old hot key is already released and no new one is registered, so the action is
            // left without any.
            boundTwice(action, binding, *holder);
            continue;
        }
        // A drag begun right after the region or window key belongs to the capture.
        const bool holdsInput = action == HotkeyAction::region || action == HotkeyAction::window;
        const int status = m_center.registerHotkey(id, binding, holdsInput);
        if (status == 0) {
            QPointer<HotkeyManager> self(this);
            // unregisterHotkey() dropped the previous callback, so it is stored anew with each
            // registration.
            m_center.handlers.insert(id, [self, action] {
                if (self && self->onAction)
                    self->onAction(action);
            });
            m_active.insert(action, binding);
            m_issues.remove(action);
            emit issuesChanged(m_issues);
        } else {
            registrationFailed(action, binding, status);
        }
    }
}

void HotkeyManager::releaseAll() {
    for (HotkeyAction action : HotkeyActions::all) {
        // With m_active emptied, the next apply() registers even the same bindings again instead
        // of skipping them as unchanged.
        if (m_active.remove(action))
            m_center.unregisterHotkey(identifier(action));
    }
}

// Compares with registered bindings, not wanted ones, so a combination that failed to register has
// no holder. The asking action is skipped because its old entry is still in m_active at that
// point.
std::optional<HotkeyAction> HotkeyManager::holderOf(const HotkeyBinding& binding, HotkeyAction except) const {
    for (HotkeyAction action : HotkeyActions::all) {
        if (action == except)
            continue;
        const auto active = m_active.constFind(action);
        if (active != m_active.constEnd() && *active == binding)
            return action;
    }
    return std::nullopt;
}

void HotkeyManager::boundTwice(HotkeyAction action, const HotkeyBinding& binding, HotkeyAction holder) {
    Log::line(u"[Larkspan] 热键重复：id=%d keyCode=%d",
              {QString::number(identifier(action)), QString::number(binding.keyCode)});
    // Both maps are updated before the signal, so a slot that reads active() or issues() sees the
    // new state.
    m_active.remove(action);
    m_issues.insert(action, QStringLiteral("「") + binding.displayString() +
                                QStringLiteral("」同时绑给了「") + HotkeyActions::title(holder) +
                                QStringLiteral("」，只有那一条生效，换一个"));
    emit issuesChanged(m_issues);
}

// Serves a refused registration and a later loss alike; in both cases the center no longer holds
// the identifier, so only the manager's maps need changing.
void HotkeyManager::registrationFailed(HotkeyAction action, const HotkeyBinding& binding, int status) {
    Log::line(
        u"[Larkspan] 热键注册失败：id=%d keyCode=%d status=%d",
        {QString::number(identifier(action)), QString::number(binding.keyCode), QString::number(status)});
    m_active.remove(action);
    m_issues.insert(action, QStringLiteral("「") + binding.displayString() +
                                QStringLiteral("」注册不上，可能被系统或别的应用占用了"));
    emit issuesChanged(m_issues);
}
