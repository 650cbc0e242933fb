#include "Platform/IBusInputSources.h"

#include "Platform/KeyboardLayouts.h"
#include "Platform/Log.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThreadPool>

#include <cerrno>
#include <csignal>

namespace {

const QString kService = QStringLiteral("org.freedesktop.IBus");
const QString kPath = QStringLiteral("/org/freedesktop/IBus");
const QString kInterface = QStringLiteral("org.freedesktop.IBus");
const QString kPrefix = QStringLiteral("ibus:");
constexpr int kPollMs = 1000;
constexpr int kCallTimeoutMs = 300;

QString machineID() {
    for (const char* path : {"/var/lib/dbus/machine-id", "/etc/machine-id"}) {
        QFile file(QString::fromLatin1(path));
        if (file.open(QIODevice::ReadOnly)) {
            const QByteArray id = file.readAll().trimmed();
            if (!id.isEmpty())
                return QString::fromLatin1(id);
        }
    }
    return {};
}

bool isRunning(qint64 pid) {
    return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
}

// Stopped (SIGSTOP) or traced: a connection to it would wait for its handshake.
bool isStopped(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.read(1024);
    const qsizetype end = text.lastIndexOf(')');
    if (end < 0 || end + 2 >= text.size())
        return false;
    const char state = text.at(end + 2);
    return state == 'T' || state == 't';
}

bool timedOut(const QDBusMessage& reply) {
    return reply.type() == QDBusMessage::ErrorMessage &&
           (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
            reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.Timeout"));
}

// Sends the call and hands its reply (or its error) to done on the main thread.
void ask(QObject* context, const QString& connection, const QDBusMessage& message,
         std::function<void(const QDBusMessage&)> done) {
    auto* watcher =
        new QDBusPendingCallWatcher(QDBusConnection(connection).asyncCall(message, kCallTimeoutMs), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                     [done = std::move(done)](QDBusPendingCallWatcher* w) {
                         w->deleteLater();
                         done(w->reply());
                     });
}

// One engine description (IBusEngineDesc): its name, long name, layout and layout variant.
struct EngineDesc {
    QString name;
    QString longName;
    QString layout;
    QString layoutVariant;
};

std::optional<EngineDesc> engineDesc(QVariant value) {
    while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    if (value.userType() != qMetaTypeId<QDBusArgument>())
        return std::nullopt;
    const QDBusArgument argument = value.value<QDBusArgument>();
    if (argument.currentType() != QDBusArgument::StructureType)
        return std::nullopt;
    argument.beginStructure();
    QString typeName;
    argument >> typeName;
    if (typeName != QLatin1String("IBusEngineDesc")) {
        argument.endStructure();
        return std::nullopt;
    }
    QVariantMap attachments;
    argument >> attachments;
    // name, longname, description, language, license, author, icon, layout, rank, hotkeys,
    // symbol, setup, layout_variant, ...
    QStringList texts;
    uint rank = 0;
    for (int i = 0; i < 8 && !argument.atEnd(); ++i) {
        QString text;
        argument >> text;
        texts << text;
    }
    if (!argument.atEnd())
        argument >> rank;
    for (int i = 0; i < 4 && !argument.atEnd(); ++i) {
        QString text;
        argument >> text;
        texts << text;
    }
    while (!argument.atEnd()) {
        QString rest;
        argument >> rest;
    }
    argument.endStructure();
    if (texts.size() < 8 || texts[0].isEmpty())
        return std::nullopt;
    return EngineDesc{texts[0], texts[1], texts[7], texts.value(11)};
}

} // namespace

IBusInputSources::IBusInputSources() {
    m_connectionName = QStringLiteral("larkspan-ibus-%1").arg(quintptr(this), 0, 16);
    m_poll.setInterval(kPollMs);
    connect(&m_poll, &QTimer::timeout, this, &IBusInputSources::poll);
    m_poll.start();
    poll();
}

IBusInputSources::~IBusInputSources() {
    disconnectFromDaemon();
}

QString IBusInputSources::addressFile() {
    const QString explicitFile = qEnvironmentVariable("IBUS_ADDRESS_FILE");
    if (!explicitFile.isEmpty())
        return explicitFile;
    // "host:display.screen"; a local display has no host and counts as "unix".
    const QString display = qEnvironmentVariable("DISPLAY");
    QString host = QStringLiteral("unix");
    QString number = QStringLiteral("0");
    const qsizetype colon = display.lastIndexOf(QLatin1Char(':'));
    if (colon >= 0) {
        if (colon > 0)
            host = display.left(colon);
        number = display.mid(colon + 1).section(QLatin1Char('.'), 0, 0);
    }
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/ibus/bus/") + machineID() + QLatin1Char('-') + host + QLatin1Char('-') + number;
}

std::optional<IBusInputSources::Daemon> IBusInputSources::parseAddressFile(const QByteArray& text) {
    Daemon daemon;
    for (const QByteArray& line : text.split('\n')) {
        if (line.startsWith("IBUS_ADDRESS="))
            daemon.address = QString::fromUtf8(line.mid(13)).trimmed();
        else if (line.startsWith("IBUS_DAEMON_PID="))
            daemon.pid = line.mid(16).trimmed().toLongLong();
    }
    if (daemon.address.isEmpty())
        return std::nullopt;
    return daemon;
}

QStringList IBusInputSources::parseEngineNames(const QByteArray& printed) {
    QStringList names;
    static const QRegularExpression quoted(QStringLiteral(R"('((?:[^'\\]|\\.)*)')"));
    for (auto it = quoted.globalMatch(QString::fromUtf8(printed)); it.hasNext();)
        names << it.next().captured(1);
    return names;
}

void IBusInputSources::poll() {
    if (m_connecting)
        return;
    if (m_daemon) {
        if (isRunning(m_daemon->pid) && QDBusConnection(m_connectionName).isConnected()) {
            // Also tells whether the daemon still answers.
            readGlobalEngine();
            return;
        }
        disconnectFromDaemon();
    }
    QFile file(addressFile());
    if (!file.open(QIODevice::ReadOnly))
        return;
    const auto daemon = parseAddressFile(file.read(4096));
    // An address file outlives its daemon.
    if (daemon && (daemon->pid == 0 || (isRunning(daemon->pid) && !isStopped(daemon->pid))))
        connectTo(*daemon);
}

void IBusInputSources::connectTo(const Daemon& daemon) {
    m_connecting = true;
    // The handshake waits for the daemon, so it is made on a worker. The connection is
    // handed back through the application object, which outlives this one; a connection
    // that arrives after this object has gone is closed (which WorkQueue::deliver would skip).
    // The shared pool: a handshake that hangs on a dead daemon must not hold the quit.
    QThreadPool::globalInstance()->start(
        [daemon, name = m_connectionName, context = QPointer<IBusInputSources>(this)] {
            const bool connected = QDBusConnection::connectToBus(daemon.address, name).isConnected();
            QCoreApplication* app = QCoreApplication::instance();
            if (!app)
                return;
            QMetaObject::invokeMethod(
                app,
                [context, daemon, name, connected] {
                    if (context)
                        context->onConnected(daemon, connected);
                    else
                        QDBusConnection::disconnectFromBus(name);
                },
                Qt::QueuedConnection);
        });
}

void IBusInputSources::onConnected(const Daemon& daemon, bool connected) {
    m_connecting = false;
    if (!connected) {
        QDBusConnection::disconnectFromBus(m_connectionName);
        return;
    }
    QDBusConnection bus(m_connectionName);
    m_daemon = daemon;
    m_unreachable = false;
    ++m_generation;
    // No sender named: naming it would make QtDBus ask the daemon for its owner, and wait.
    bus.connect(QString(), kPath, kInterface, QStringLiteral("GlobalEngineChanged"), this,
                SLOT(onGlobalEngineChanged(QString)));
    bus.connect(QString(), kPath, kInterface, QStringLiteral("RegistryChanged"), this,
                SLOT(onRegistryChanged()));
    // The enabled engines are a desktop setting; a change of it is announced by the monitor.
    m_settingsMonitor = new QProcess(this);
    m_settingsMonitor->setProcessChannelMode(QProcess::SeparateChannels);
    connect(m_settingsMonitor, &QProcess::readyReadStandardOutput, this, [this] {
        m_settingsMonitor->readAllStandardOutput();
        readEnabledEngines();
    });
    m_settingsMonitor->start(QStringLiteral("gsettings"),
                             {QStringLiteral("monitor"), QStringLiteral("org.freedesktop.ibus.general"),
                              QStringLiteral("preload-engines")});
    readGlobalEngine();
    readEnabledEngines();
}

void IBusInputSources::disconnectFromDaemon() {
    if (m_settingsMonitor) {
        m_settingsMonitor->kill();
        m_settingsMonitor->waitForFinished(500);
        delete m_settingsMonitor;
        m_settingsMonitor = nullptr;
    }
    if (m_settingsReader) {
        m_settingsReader->kill();
        m_settingsReader->waitForFinished(500);
        delete m_settingsReader;
        m_settingsReader = nullptr;
    }
    const bool hadSources = !m_sources.isEmpty() || m_current;
    QDBusConnection::disconnectFromBus(m_connectionName);
    ++m_generation;
    m_asking = false;
    m_unreachable = false;
    m_daemon.reset();
    m_sources.clear();
    m_current.reset();
    if (hadSources)
        emit sourcesChanged();
}

void IBusInputSources::readEnabledEngines() {
    if (m_settingsReader)
        return; // one read at a time; the monitor announces every change
    m_settingsReader = new QProcess(this);
    const auto done = [this](bool succeeded) {
        QProcess* reader = std::exchange(m_settingsReader, nullptr);
        if (!reader)
            return;
        reader->deleteLater();
        if (m_daemon)
            readEngines(succeeded ? parseEngineNames(reader->readAllStandardOutput()) : QStringList{});
    };
    connect(m_settingsReader, &QProcess::finished, this, [done](int exitCode, QProcess::ExitStatus status) {
        done(status == QProcess::NormalExit && exitCode == 0);
    });
    // Without the gsettings tool the engine in use is still offered.
    connect(m_settingsReader, &QProcess::errorOccurred, this, [done](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            done(false);
    });
    m_settingsReader->start(QStringLiteral("gsettings"),
                            {QStringLiteral("get"), QStringLiteral("org.freedesktop.ibus.general"),
                             QStringLiteral("preload-engines")});
}

void IBusInputSources::readEngines(QStringList names) {
    // Without the setting (no desktop settings here), the engine in use is the one offered.
    if (names.isEmpty() && m_current)
        names << m_current->mid(kPrefix.size());
    if (names.isEmpty())
        return setSources({});
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("GetEnginesByNames"));
    call << names;
    const quint64 generation = m_generation;
    ask(this, m_connectionName, call, [this, generation](const QDBusMessage& reply) {
        if (generation != m_generation || !m_daemon)
            return;
        if (timedOut(reply))
            return setUnreachable();
        QList<InputSource> sources;
        m_layouts.clear();
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
            const QDBusArgument list = reply.arguments().constFirst().value<QDBusArgument>();
            list.beginArray();
            while (!list.atEnd()) {
                QDBusVariant item;
                list >> item;
                if (const auto desc = engineDesc(item.variant())) {
                    InputSource source;
                    source.id = kPrefix + desc->name;
                    source.name = desc->longName;
                    // IBus names its keyboard layouts "xkb:layout:variant:language".
                    source.isLayout = desc->name.startsWith(QLatin1String("xkb:"));
                    source.isASCII =
                        source.isLayout && KeyboardLayouts::typesASCII(desc->layout, desc->layoutVariant);
                    m_layouts.insert(source.id, {desc->layout, desc->layoutVariant});
                    sources << source;
                }
            }
            list.endArray();
        }
        setSources(sources);
    });
}

void IBusInputSources::setSources(const QList<InputSource>& sources) {
    if (sources == m_sources)
        return;
    m_sources = sources;
    emit sourcesChanged();
}

void IBusInputSources::readGlobalEngine() {
    // One question at a time: a daemon that does not answer is asked again after its time-out.
    if (m_asking)
        return;
    m_asking = true;
    QDBusMessage call = QDBusMessage::createMethodCall(
        kService, kPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    call << kInterface << QStringLiteral("GlobalEngine");
    const quint64 generation = m_generation;
    ask(this, m_connectionName, call, [this, generation](const QDBusMessage& reply) {
        if (generation != m_generation || !m_daemon)
            return;
        m_asking = false;
        if (timedOut(reply))
            return setUnreachable();
        std::optional<QString> current;
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
            if (const auto desc = engineDesc(reply.arguments().constFirst()))
                current = kPrefix + desc->name;
        }
        if (current != m_current) {
            m_current = current;
            emit selectionChanged();
        }
        // Without the desktop setting, the engine in use is what is offered.
        if (m_sources.isEmpty() && m_current && !m_unreachable)
            readEnabledEngines();
        // A daemon that answers again after a silence brings its engines back.
        if (m_unreachable) {
            m_unreachable = false;
            Log::write(QStringLiteral("[Larkspan] IBus 恢复响应"));
            readEnabledEngines();
        }
    });
}

void IBusInputSources::setUnreachable() {
    if (!m_unreachable)
        Log::write(
            QStringLiteral("[Larkspan] IBus 未在 %1 毫秒内响应，暂不使用其输入法").arg(kCallTimeoutMs));
    m_unreachable = true;
    const bool hadSources = !m_sources.isEmpty() || m_current;
    m_sources.clear();
    m_current.reset();
    if (hadSources)
        emit sourcesChanged();
}

void IBusInputSources::onGlobalEngineChanged(const QString& name) {
    const std::optional<QString> current =
        name.isEmpty() ? std::nullopt : std::optional<QString>(kPrefix + name);
    if (current == m_current)
        return;
    m_current = current;
    emit selectionChanged();
}

void IBusInputSources::onRegistryChanged() {
    readEnabledEngines();
}

void IBusInputSources::select(const QString& id) {
    if (!m_daemon || !id.startsWith(kPrefix))
        return;
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("SetGlobalEngine"));
    call << id.mid(kPrefix.size());
    // Not awaited: the change is announced by the daemon.
    QDBusConnection(m_connectionName).send(call);
    // The daemon itself leaves the keyboard layout alone: IBus's panel and its command-line tool
    // each run setxkbmap after a switch. A switch made with the tool left its layout behind, so
    // the engine restored here brings its own.
    const auto layout = m_layouts.constFind(id);
    if (layout == m_layouts.constEnd())
        return;
    if (const auto arguments = layoutArguments(layout->first, layout->second)) {
        auto* setting = new QProcess(this);
        connect(setting, &QProcess::finished, setting, &QObject::deleteLater);
        connect(setting, &QProcess::errorOccurred, setting, [setting](QProcess::ProcessError error) {
            if (error == QProcess::FailedToStart)
                setting->deleteLater();
        });
        setting->start(QStringLiteral("setxkbmap"), *arguments);
    }
}

std::optional<QStringList> IBusInputSources::layoutArguments(const QString& layout, const QString& variant) {
    // Names as the XKB rules spell them; anything else (an option, a path) is not passed on.
    static const QRegularExpression name(QStringLiteral("^[A-Za-z0-9_]+$"));
    if (layout.isEmpty() || layout == QLatin1String("default") || !name.match(layout).hasMatch())
        return std::nullopt;
    if (!variant.isEmpty() && !name.match(variant).hasMatch())
        return std::nullopt;
    return QStringList{QStringLiteral("-layout"), layout, QStringLiteral("-variant"), variant};
}
