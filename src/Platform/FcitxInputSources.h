#pragma once

#include "Platform/InputSources.h"

class QDBusServiceWatcher;

// The input methods of the current group of Fcitx 5 ("org.fcitx.Fcitx5" on the session bus).
// Fcitx announces no change of the current input method, so the current one is asked for each
// time; a daemon that quits drops its sources, and one that starts adds them. Identifiers are
// "fcitx5:" + the input method's name.
class FcitxInputSources final : public InputSourceBackend {
    Q_OBJECT
public:
    FcitxInputSources();
    ~FcitxInputSources() override;

    QList<InputSource> sources() const override { return m_sources; }
    std::optional<QString> currentID() const override;
    void select(const QString& id) override;

    // The layout and variant of a keyboard input method's name ("keyboard-de-nodeadkeys").
    static std::optional<std::pair<QString, QString>> keyboardLayout(const QString& name);

private Q_SLOTS:
    void refresh();

private:
    QDBusServiceWatcher* m_watcher = nullptr;
    QList<InputSource> m_sources;
};
