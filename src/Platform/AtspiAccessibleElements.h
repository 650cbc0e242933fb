#pragma once

#include "Platform/AccessibleElements.h"
#include "Platform/WindowList.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QHash>
#include <QObject>
#include <QTimer>

#include <memory>

// The elements of AT-SPI 2, asked over the accessibility bus with QtDBus's asynchronous calls:
// the application is found by its process, its top-level frame under the point by its
// extents, and the element by asking each level for its child at the point. Every call carries
// what is left of the time-out, so a hanging application only costs that time; the connection to
// the accessibility bus is made on a worker, so a hanging bus costs nothing on the main thread.
class AtspiAccessibleElements final : public QObject, public AccessibleElements {
public:
    AtspiAccessibleElements();
    ~AtspiAccessibleElements() override;

    void prepare() override;
    void elementsAt(QPoint native, qint64 pid, int limit, std::chrono::milliseconds timeout, Reply reply) override;
    void cancel() override;

    // An object on the bus: its owner's bus name and its path.
    struct Reference {
        QString service;
        QString path;
        bool operator==(const Reference&) const = default;
    };

private:
    struct Probe;
    using Done = std::function<void(const QDBusMessage&)>;

    void call(const std::shared_ptr<Probe>& probe, const Reference& object, const QString& interface,
              const QString& method, const QList<QVariant>& arguments, Done done);
    void withBus(const std::shared_ptr<Probe>& probe, std::function<void()> next);
    void connectBus(const QString& address, std::function<void(bool)> done);
    void withApplication(const std::shared_ptr<Probe>& probe, std::function<void(std::optional<QString>)> next);
    void readApplications(const std::shared_ptr<Probe>& probe, std::function<void()> next);
    void findFrame(const std::shared_ptr<Probe>& probe, const QString& service);
    void descend(const std::shared_ptr<Probe>& probe, const Reference& from);
    void describe(const std::shared_ptr<Probe>& probe);
    void finish(const std::shared_ptr<Probe>& probe, Chain chain);

    std::optional<QDBusConnection> m_session;
    std::optional<QDBusConnection> m_bus;
    // The bus names of the applications on the bus, by process; read once per prepare().
    QHash<qint64, QString> m_applications;
    bool m_applicationsRead = false;
    // The window manager's stacking order; read once per prepare().
    std::optional<WindowList::Snapshot> m_stacking;
    std::shared_ptr<Probe> m_current;
    // Waiting for the connection to the accessibility bus, which is made on a worker.
    std::vector<std::function<void(bool)>> m_connecting;
};
