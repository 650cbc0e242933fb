#pragma once

#include "Platform/InputSources.h"

#include <memory>

class QSocketNotifier;

// XKB layout groups as text input sources ("xkb:" + layout, "(variant)" when it has one),
// over a private connection of its own so that its event selection leaves Qt's alone.
// Selecting one locks its group; group changes and new keymaps (setxkbmap) are announced.
class XkbInputSources final : public InputSourceBackend {
public:
    // None without an X server or the XKB extension.
    static std::unique_ptr<XkbInputSources> create();
    ~XkbInputSources() override;

    QList<InputSource> sources() const override { return m_sources; }
    std::optional<QString> currentID() const override;
    void select(const QString& id) override;
    bool isCapsLockOn() const override;

private:
    struct Connection;
    explicit XkbInputSources(std::unique_ptr<Connection> connection);

    void readEvents();
    void refresh();
    std::optional<int> currentGroup() const;
    // After a round trip: events that arrived while waiting sit in xcb's queue, where the
    // socket notifier does not see them.
    void readQueuedEvents() const;

    std::unique_ptr<Connection> m_connection;
    QSocketNotifier* m_notifier = nullptr;
    QList<InputSource> m_sources;
    std::optional<int> m_group;
};
