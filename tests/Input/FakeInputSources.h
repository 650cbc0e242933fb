#pragma once

#include "Platform/InputSources.h"

// A backend whose sources, selection and Caps Lock the test sets. Selecting a source
// announces the change, as the real backends do.
class FakeInputSources : public InputSourceBackend {
public:
    explicit FakeInputSources(QList<InputSource> sources = {}, std::optional<QString> current = {})
        : m_sources(std::move(sources)), m_current(std::move(current)) {}

    QList<InputSource> sources() const override { return m_reachable ? m_sources : QList<InputSource>{}; }
    std::optional<QString> currentID() const override { return m_reachable ? m_current : std::nullopt; }
    void select(const QString& id) override {
        selected.append(id);
        m_current = id;
        emit selectionChanged();
    }
    bool isCapsLockOn() const override { return capsLock; }

    // Another program selects a source.
    void switchTo(const QString& id) {
        m_current = id;
        emit selectionChanged();
    }
    // The same without a notification: only the timer sees it.
    void switchSilently(const QString& id) { m_current = id; }
    // The daemon quits or comes back.
    void setReachable(bool reachable) {
        m_reachable = reachable;
        emit sourcesChanged();
    }
    // The enabled sources change (setxkbmap, the framework's settings).
    void setSources(QList<InputSource> sources) {
        m_sources = std::move(sources);
        emit sourcesChanged();
    }

    QStringList selected;
    bool capsLock = false;

protected:
    QList<InputSource> m_sources;
    std::optional<QString> m_current;
    bool m_reachable = true;
};

// A framework like Fcitx 5: it announces no switch, not even its own, and it sets the keyboard
// layout itself, so its input method is what the user types with. Only a poll of the
// backend's own (poll() here) sees a switch.
class SilentInputSources : public FakeInputSources {
public:
    using FakeInputSources::FakeInputSources;

    void select(const QString& id) override {
        selected.append(id);
        m_current = id;
    }
    bool ownsSelection() const override { return currentID().has_value(); }
    // The backend's poll: what it announces once it has asked.
    void poll() {
        if (std::exchange(m_told, currentID()) != currentID())
            emit selectionChanged();
    }

private:
    std::optional<QString> m_told = m_current;
};
