#pragma once

#include "Platform/InputSources.h"

#include <QHash>
#include <QProcess>
#include <QTimer>

// The engines of the IBus daemon. IBus keeps its own bus, whose address the daemon leaves in
// a file under the user's configuration folder; the engines the user enabled are its
// "preload-engines" setting. The daemon is looked for once a second: a daemon that quits drops
// its sources, and one that starts adds them. Every call is asynchronous, and the connection is
// made on a worker: a daemon that stops answering costs only its own sources, which drop after
// the time-out and come back with its next answer. Identifiers are "ibus:" + the engine name.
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
    // The setxkbmap arguments that make the keyboard type as an engine's layout; none for an
    // engine that keeps the layout ("default", empty) or a layout name that is not one.
    static std::optional<QStringList> layoutArguments(const QString& layout, const QString& variant);

private Q_SLOTS:
    void onGlobalEngineChanged(const QString& name);
    void onRegistryChanged();

private:
    void poll();
    void connectTo(const Daemon& daemon);
    void onConnected(const Daemon& daemon, bool connected);
    void disconnectFromDaemon();
    void readEnabledEngines();
    void readEngines(QStringList names);
    void readGlobalEngine();
    void setUnreachable();
    void setSources(const QList<InputSource>& sources);

    QTimer m_poll;
    std::optional<Daemon> m_daemon;
    bool m_connecting = false;
    bool m_asking = false;
    // The last call ran out of time; cleared by the next answer.
    bool m_unreachable = false;
    // Answers that belong to an earlier daemon or an earlier read are dropped.
    quint64 m_generation = 0;
    QString m_connectionName;
    QProcess* m_settingsReader = nullptr;
    QProcess* m_settingsMonitor = nullptr;
    QList<InputSource> m_sources;
    // The keyboard layout and variant of each engine, by identifier.
    QHash<QString, std::pair<QString, QString>> m_layouts;
    std::optional<QString> m_current;
};
