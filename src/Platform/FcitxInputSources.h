#pragma once

#include "Platform/InputSources.h"

#include <QTimer>

class QDBusMessage;
class QDBusServiceWatcher;

// The input methods of the current group of Fcitx 5 ("org.fcitx.Fcitx5" on the session bus).
// Fcitx announces no change of the current input method, so it is asked for every 0.35 s while
// the daemon runs, and a change is announced from here. Every call is asynchronous: a daemon
// that does not answer within the time-out counts as gone (its sources drop) until it answers
// again. Identifiers are "fcitx5:" + the input method's name.
class FcitxInputSources final : public InputSourceBackend {
    Q_OBJECT
public:
    FcitxInputSources();
    ~FcitxInputSources() override;

    QList<InputSource> sources() const override { return m_sources; }
    std::optional<QString> currentID() const override;
    void select(const QString& id) override;
    // Fcitx sets the keyboard layout itself: its input method is what the user types with.
    bool ownsSelection() const override { return currentID().has_value(); }

    // The layout and variant of a keyboard input method's name ("keyboard-de-nodeadkeys").
    static std::optional<std::pair<QString, QString>> keyboardLayout(const QString& name);

private Q_SLOTS:
    void refresh();

private:
    void onRegistered(bool registered);
    void askCurrent();
    void readSources(const QHash<QString, QString>& names, const QDBusMessage& info, quint64 generation);
    void setUnreachable();
    void failed(const QDBusMessage& reply);
    void setSources(const QList<InputSource>& sources);
    void setCurrent(const std::optional<QString>& current);

    QDBusServiceWatcher* m_watcher = nullptr;
    QTimer m_poll;
    bool m_registered = false;
    bool m_asking = false;
    bool m_askAgain = false;
    // The last call ran out of time; cleared by the next answer.
    bool m_unreachable = false;
    // Answers of an older refresh are dropped.
    quint64 m_generation = 0;
    QList<InputSource> m_sources;
    std::optional<QString> m_current;
};
