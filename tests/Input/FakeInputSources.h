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

    QStringList selected;
    bool capsLock = false;

private:
    QList<InputSource> m_sources;
    std::optional<QString> m_current;
    bool m_reachable = true;
};
