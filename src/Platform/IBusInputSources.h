#pragma once

#include "Platform/InputSources.h"

#include <QProcess>
#include <QTimer>

// The engines of the IBus daemon. IBus keeps its own bus, whose address the daemon leaves in
// a file under the user's configuration folder; the engines the user enabled are its
// "preload-engines" setting. The daemon is looked for once a second: a daemon that quits drops
// its sources, and one that starts adds them. Identifiers are "ibus:" + the engine name.
class IBusInputSources final : public InputSourceBackend {
    Q_OBJECT
public:
    IBusInputSources();
    ~IBusInputSources() override;

    QList<InputSource> sources() const override { return m_sources; }
    std::optional<QString> currentID() const override { return m_current; }
    void select(const QString& id) override;

    // Where the daemon of this display leaves its address (IBUS_ADDRESS_FILE when set).
    static QString addressFile();
    // The address and daemon pid of an address file's text.
    struct Daemon {
        QString address;
        qint64 pid = 0;
    };
    static std::optional<Daemon> parseAddressFile(const QByteArray& text);
    // The names of a printed string array ("['xkb:us::eng', 'libpinyin']", "@as []").
    static QStringList parseEngineNames(const QByteArray& printed);

private Q_SLOTS:
    void onGlobalEngineChanged(const QString& name);
    void onRegistryChanged();

private:
    void poll();
    void connectTo(const Daemon& daemon);
    void disconnectFromDaemon();
    void readEnabledEngines();
    void readEngines(QStringList names);
    void readGlobalEngine();

    QTimer m_poll;
    std::optional<Daemon> m_daemon;
    QString m_connectionName;
    QProcess* m_settingsReader = nullptr;
    QProcess* m_settingsMonitor = nullptr;
    QList<InputSource> m_sources;
    std::optional<QString> m_current;
};
