#pragma once

#include "Shared/HotkeyBinding.h"

#include <QHash>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class HotkeyCenter;

// Registers the bindings of the settings store under the identifiers 1 to 4, keeps what is
// registered and publishes a message for every action whose hot key failed to register.
class HotkeyManager : public QObject {
    Q_OBJECT
public:
    explicit HotkeyManager(HotkeyCenter& center, QObject* parent = nullptr);
    HotkeyManager() : HotkeyManager(defaultCenter()) {}

    // Registers what changed among the given bindings; actions not given are left alone.
    void apply(const QHash<HotkeyAction, HotkeyBinding>& bindings);

    // Releases every hot key it holds; the issues stay.
    void releaseAll();

    QHash<HotkeyAction, QString> issues() const { return m_issues; }
    QHash<HotkeyAction, HotkeyBinding> active() const { return m_active; }
    HotkeyCenter& center() const { return m_center; }

    std::function<void(HotkeyAction)> onAction;

    // 1 to 4 in action order.
    static std::uint32_t identifier(HotkeyAction action);

signals:
    // Emitted after every change of issues, also when nothing was removed.
    void issuesChanged(const QHash<HotkeyAction, QString>& issues);

private:
    static HotkeyCenter& defaultCenter();
    void registrationFailed(HotkeyAction action, const HotkeyBinding& binding, int status);
    // Another action that holds the binding now.
    std::optional<HotkeyAction> holderOf(const HotkeyBinding& binding, HotkeyAction except) const;
    void boundTwice(HotkeyAction action, const HotkeyBinding& binding, HotkeyAction holder);

    HotkeyCenter& m_center;
    QHash<HotkeyAction, QString> m_issues;
    QHash<HotkeyAction, HotkeyBinding> m_active;
};
