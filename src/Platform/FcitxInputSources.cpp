/*
 * Keeps a cached list of Fcitx 5 input methods and the current one, filled by D-Bus replies that
 * arrive later through the event loop. Two flows run side by side: refresh() chains three calls
 * and ends in readSources(), while askCurrent() repeats a single call on the timer. Both store
 * their results through setSources() and setCurrent(), which emit a signal only when the cached
 * value differs. A time-out in either flow empties both caches, and the next good answer to
 * askCurrent() starts refresh() again. Neither flow runs until onRegistered() has seen the daemon.
 */
#include "Platform/FcitxInputSources.h"

#include "Platform/KeyboardLayouts.h"
#include "Platform/Log.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QHash>

#include <functional>

namespace {

const QString kService = QStringLiteral("org.fcitx.Fcitx5");
const QString kPath = QStringLiteral("/controller");
const QString kInterface = QStringLiteral("org.fcitx.Fcitx.Controller1");
// Put before a method's name to form an identifier and cut off again in select(); it keeps these
// apart from the "ibus:" ones.
const QString kPrefix = QStringLiteral("fcitx5:");
// Shorter than the poll interval, so an unanswered question has normally expired (300 ms) before
// the next tick (350 ms).
constexpr int kCallTimeoutMs = 300;
// The lock's own interval: a switch is seen as soon as the lock's timer would see it.
constexpr int kPollMs = 350;

QDBusMessage methodCall(const QString& method, const QVariantList& arguments = {}) {
    QDBusMessage message = QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
    message.setArguments(arguments);
    // A daemon that is not running is not ours to start.
    message.setAutoStartService(false);
    return message;
}

// Sends the call and hands its reply (or its error) to done on the main thread.
void ask(QObject* context, const QDBusMessage& message, std::function<void(const QDBusMessage&)> done) {
    // The context owns the watcher, so replies still pending when it is destroyed never reach a
    // callback that captured it.
    auto* watcher = new QDBusPendingCallWatcher(
        QDBusConnection::sessionBus().asyncCall(message, kCallTimeoutMs), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                     [done = std::move(done)](QDBusPendingCallWatcher* w) {
                         w->deleteLater();
                         done(w->reply());
                     });
}

// Separates silence from refusal: other errors, such as an unknown method, came back in time and
// do not mark the daemon unreachable.
bool timedOut(const QDBusMessage& reply) {
    return reply.type() == QDBusMessage::ErrorMessage &&
           (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
            reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.Timeout"));
}

// Callers take constFirst() of the arguments, which needs a non-empty list.
bool answered(const QDBusMessage& reply) {
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty();
}

} // namespace

FcitxInputSources::FcitxInputSources() {
    m_poll.setInterval(kPollMs);
    // The tick skips a pending question itself, since askCurrent() would otherwise note a repeat
    // and ask twice in a row.
    connect(&m_poll, &QTimer::timeout, this, [this] {
        if (!m_asking)
            askCurrent();
    });
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    m_watcher = new QDBusServiceWatcher(
        kService, bus,
        QDBusServiceWatcher::WatchForRegistration | QDBusServiceWatcher::WatchForUnregistration, this);
    connect(m_watcher, &QDBusServiceWatcher::serviceRegistered, this, [this] { onRegistered(true); });
    connect(m_watcher, &QDBusServiceWatcher::serviceUnregistered, this, [this] { onRegistered(false); });
    bus.connect(kService, kPath, kInterface, QStringLiteral("InputMethodGroupsChanged"), this,
                SLOT(refresh()));
    QDBusMessage hasOwner = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
    hasOwner << kService;
    // Asked after the watcher is set up, so a daemon starting in between is not missed. If the
    // watcher reported it first, m_registered is already set and the start is not repeated.
    ask(this, hasOwner, [this](const QDBusMessage& reply) {
        if (answered(reply) && reply.arguments().constFirst().toBool() && !m_registered)
            onRegistered(true);
    });
}

FcitxInputSources::~FcitxInputSources() = default;

std::optional<std::pair<QString, QString>> FcitxInputSources::keyboardLayout(const QString& name) {
    if (!name.startsWith(QLatin1String("keyboard-")))
        return std::nullopt;
    // Drops the 9 characters of "keyboard-" and splits at the first dash only:
    // "keyboard-us-altgr-intl" gives "us" and "altgr-intl", "keyboard-de" gives "de" and an empty
    // variant.
    const QString rest = name.mid(9);
    const qsizetype dash = rest.indexOf(QLatin1Char('-'));
    if (dash < 0)
        return std::pair{rest, QString()};
    return std::pair{rest.left(dash), rest.mid(dash + 1)};
}

void FcitxInputSources::onRegistered(bool registered) {
    // Set before the calls below, because refresh() and askCurrent() return at once while it is
    // false.
    m_registered = registered;
    if (registered) {
        m_poll.start();
        refresh();
        askCurrent();
        return;
    }
    m_poll.stop();
    // Replies of a refresh still under way would otherwise refill the list after the daemon has
    // gone.
    ++m_generation;
    setSources({});
    setCurrent(std::nullopt);
}

void FcitxInputSources::refresh() {
    if (!m_registered)
        return;
    // Each step of the chain compares its captured number with the member, so a newer refresh, a
    // failure or a stop ends the older chain.
    const quint64 generation = ++m_generation;
    ask(this, methodCall(QStringLiteral("AvailableInputMethods")),
        [this, generation](const QDBusMessage& available) {
            if (generation != m_generation)
                return;
            if (available.type() != QDBusMessage::ReplyMessage)
                return failed(available);
            QHash<QString, QString> names;
            if (!available.arguments().isEmpty()) {
                // a(ssssssb): unique name, name, native name, icon, label, language, configurable
                const QDBusArgument list = available.arguments().constFirst().value<QDBusArgument>();
                list.beginArray();
                while (!list.atEnd()) {
                    QString unique, name, nativeName, icon, label, language;
                    bool configurable = false;
                    list.beginStructure();
                    // The fields are read in sequence, so the unused ones must be taken too, in
                    // exactly this order.
                    list >> unique >> name >> nativeName >> icon >> label >> language >> configurable;
                    list.endStructure();
                    names.insert(unique, name);
                }
                list.endArray();
            }
            ask(this, methodCall(QStringLiteral("CurrentInputMethodGroup")),
                [this, generation, names](const QDBusMessage& group) {
                    if (generation != m_generation)
                        return;
                    if (!answered(group))
                        return failed(group);
                    ask(this,
                        methodCall(QStringLiteral("InputMethodGroupInfo"),
                                   {group.arguments().constFirst().toString()}),
                        [this, generation, names](const QDBusMessage& info) {
                            if (generation != m_generation)
                                return;
                            readSources(names, info, generation);
                        });
                });
        });
}

void FcitxInputSources::readSources(const QHash<QString, QString>& names, const QDBusMessage& info,
                                    quint64 generation) {
    if (info.type() != QDBusMessage::ReplyMessage || info.arguments().size() < 2)
        return failed(info);
    QList<InputSource> sources;
    // (s default layout, a(ss) items of input method and layout)
    const QDBusArgument items = info.arguments().at(1).value<QDBusArgument>();
    items.beginArray();
    while (!items.atEnd()) {
        QString name, layout;
        items.beginStructure();
        items >> name >> layout;
        items.endStructure();
        InputSource source;
        source.id = kPrefix + name;
        // A method missing from the available list gets an empty name but is still offered.
        source.name = names.value(name);
        const auto keyboard = keyboardLayout(name);
        source.isLayout = keyboard.has_value();
        // The test of keyboard comes first because the layout may only be read when there is one;
        // other input methods never count as ASCII.
        source.isASCII = keyboard && KeyboardLayouts::typesASCII(keyboard->first, keyboard->second);
        sources << source;
    }
    items.endArray();
    if (generation == m_generation)
        setSources(sources);
}

void FcitxInputSources::askCurrent() {
    if (!m_registered)
        return;
    // One question at a time: a daemon that does not answer is asked again after its time-out.
    if (m_asking) {
        m_askAgain = true;
        return;
    }
    m_asking = true;
    ask(this, methodCall(QStringLiteral("CurrentInputMethod")), [this](const QDBusMessage& reply) {
        // Cleared before the early returns; left set, it would block polling for good once the
        // daemon came back.
        m_asking = false;
        const bool again = std::exchange(m_askAgain, false);
        if (!m_registered)
            return;
        // A repeat noted in the meantime is dropped on failure; the next tick asks anyway.
        if (reply.type() != QDBusMessage::ReplyMessage) {
            if (timedOut(reply))
                setUnreachable();
            else
                setCurrent(std::nullopt);
            return;
        }
        // A daemon that answers again after a silence brings its sources back.
        if (m_unreachable) {
            m_unreachable = false;
            Log::write(QStringLiteral("[Larkspan] Fcitx 5 恢复响应"));
            refresh();
        }
        const QString name = answered(reply) ? reply.arguments().constFirst().toString() : QString();
        setCurrent(name.isEmpty() ? std::nullopt : std::optional<QString>(kPrefix + name));
        if (again)
            askCurrent();
    });
}

void FcitxInputSources::setUnreachable() {
    // Also ends a refresh under way, so its late replies cannot restore the sources during the
    // silence.
    ++m_generation;
    if (!m_unreachable) {
        m_unreachable = true;
        Log::write(
            QStringLiteral("[Larkspan] Fcitx 5 未在 %1 毫秒内响应，暂不使用其输入法").arg(kCallTimeoutMs));
    }
    // Sources go first: currentID() is then already empty when sourcesChanged is handled.
    setSources({});
    setCurrent(std::nullopt);
}

void FcitxInputSources::failed(const QDBusMessage& reply) {
    if (timedOut(reply))
        return setUnreachable();
    // Answered with an error: nothing to offer, and nothing to wait for.
    ++m_generation;
    setSources({});
    setCurrent(std::nullopt);
}

std::optional<QString> FcitxInputSources::currentID() const {
    // Until the list has loaded, no current method is reported, so ownsSelection() is false as
    // well.
    if (m_sources.isEmpty())
        return std::nullopt;
    return m_current;
}

void FcitxInputSources::setSources(const QList<InputSource>& sources) {
    if (sources == m_sources)
        return;
    // Stored before the signal, so handlers that call sources() read the new list.
    m_sources = sources;
    emit sourcesChanged();
}

void FcitxInputSources::setCurrent(const std::optional<QString>& current) {
    if (current == m_current)
        return;
    m_current = current;
    emit selectionChanged();
}

void FcitxInputSources::select(const QString& id) {
    if (!id.startsWith(kPrefix) || m_sources.isEmpty())
        return;
    // Sends the bare name: "fcitx5:pinyin" becomes "pinyin".
    QDBusMessage message = methodCall(QStringLiteral("SetCurrentIM"), {id.mid(kPrefix.size())});
    QDBusConnection::sessionBus().send(message);
    // Calls are answered in order, so the next answer already tells the result.
    askCurrent();
}
