#include "Platform/FcitxInputSources.h"

#include "Platform/KeyboardLayouts.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QHash>

namespace {

const QString kService = QStringLiteral("org.fcitx.Fcitx5");
const QString kPath = QStringLiteral("/controller");
const QString kInterface = QStringLiteral("org.fcitx.Fcitx.Controller1");
const QString kPrefix = QStringLiteral("fcitx5:");
constexpr int kCallTimeoutMs = 300;

std::optional<QDBusMessage> call(const QString& method, const QVariantList& arguments = {}) {
    QDBusMessage message = QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
    message.setArguments(arguments);
    const QDBusMessage reply = QDBusConnection::sessionBus().call(message, QDBus::Block, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return std::nullopt;
    return reply;
}

} // namespace

FcitxInputSources::FcitxInputSources() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    m_watcher = new QDBusServiceWatcher(
        kService, bus,
        QDBusServiceWatcher::WatchForRegistration | QDBusServiceWatcher::WatchForUnregistration, this);
    connect(m_watcher, &QDBusServiceWatcher::serviceRegistered, this, &FcitxInputSources::refresh);
    connect(m_watcher, &QDBusServiceWatcher::serviceUnregistered, this, &FcitxInputSources::refresh);
    bus.connect(kService, kPath, kInterface, QStringLiteral("InputMethodGroupsChanged"), this,
                SLOT(refresh()));
    refresh();
}

FcitxInputSources::~FcitxInputSources() = default;

std::optional<std::pair<QString, QString>> FcitxInputSources::keyboardLayout(const QString& name) {
    if (!name.startsWith(QLatin1String("keyboard-")))
        return std::nullopt;
    const QString rest = name.mid(9);
    const qsizetype dash = rest.indexOf(QLatin1Char('-'));
    if (dash < 0)
        return std::pair{rest, QString()};
    return std::pair{rest.left(dash), rest.mid(dash + 1)};
}

void FcitxInputSources::refresh() {
    QList<InputSource> sources;
    const auto registered = QDBusConnection::sessionBus().interface()->isServiceRegistered(kService);
    if (registered.isValid() && registered.value()) {
        QHash<QString, QString> names;
        if (const auto available = call(QStringLiteral("AvailableInputMethods"))) {
            // a(ssssssb): unique name, name, native name, icon, label, language, configurable
            const QDBusArgument list = available->arguments().constFirst().value<QDBusArgument>();
            list.beginArray();
            while (!list.atEnd()) {
                QString unique, name, nativeName, icon, label, language;
                bool configurable = false;
                list.beginStructure();
                list >> unique >> name >> nativeName >> icon >> label >> language >> configurable;
                list.endStructure();
                names.insert(unique, name);
            }
            list.endArray();
        }
        const auto group = call(QStringLiteral("CurrentInputMethodGroup"));
        const auto info =
            group ? call(QStringLiteral("InputMethodGroupInfo"), {group->arguments().constFirst().toString()})
                  : std::nullopt;
        if (info && info->arguments().size() >= 2) {
            // (s default layout, a(ss) items of input method and layout)
            const QDBusArgument items = info->arguments().at(1).value<QDBusArgument>();
            items.beginArray();
            while (!items.atEnd()) {
                QString name, layout;
                items.beginStructure();
                items >> name >> layout;
                items.endStructure();
                InputSource source;
                source.id = kPrefix + name;
                source.name = names.value(name);
                const auto keyboard = keyboardLayout(name);
                source.isLayout = keyboard.has_value();
                source.isASCII = keyboard && KeyboardLayouts::typesASCII(keyboard->first, keyboard->second);
                sources << source;
            }
            items.endArray();
        }
    }
    if (sources != m_sources) {
        m_sources = sources;
        emit sourcesChanged();
    }
}

std::optional<QString> FcitxInputSources::currentID() const {
    if (m_sources.isEmpty())
        return std::nullopt;
    const auto reply = call(QStringLiteral("CurrentInputMethod"));
    const QString name = reply ? reply->arguments().constFirst().toString() : QString();
    if (name.isEmpty())
        return std::nullopt;
    return kPrefix + name;
}

void FcitxInputSources::select(const QString& id) {
    if (!id.startsWith(kPrefix) || m_sources.isEmpty())
        return;
    QDBusMessage message =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("SetCurrentIM"));
    message << id.mid(kPrefix.size());
    // Not awaited: the next look at the current input method sees the result.
    QDBusConnection::sessionBus().send(message);
}
