/*
 * Finds the interface element under a point in another application through a chain of asynchronous
 * D-Bus calls. elementsAt() makes a Probe, which passes through withBus(), withApplication(),
 * findFrame(), descend() and describe(), each step started by the replies to the one before.
 * finish() ends a probe on success, failure or time-out, and replies that come after it are
 * dropped. Probes share the bus connections, the table from process to bus name and the window
 * stacking; prepare() empties the last two, so call it before the questions of a new overlay.
 */
#include "Platform/AtspiAccessibleElements.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QFileInfo>
#include <QPointer>
#include <QThreadPool>

#include <algorithm>

namespace {

const QString accessibleInterface = QStringLiteral("org.a11y.atspi.Accessible");
const QString componentInterface = QStringLiteral("org.a11y.atspi.Component");
const QString rootPath = QStringLiteral("/org/a11y/atspi/accessible/root");
// The path with which a reference says that there is no object.
const QString nullPath = QStringLiteral("/org/a11y/atspi/null");
// Asks for positions relative to the screen rather than to the element's window, to match the
// root-window point.
constexpr quint32 screenCoordinates = 0;
// Roles of top-level windows: dialog, frame, window.
constexpr quint32 roleDialog = 16, roleFrame = 23, roleWindow = 69;
// A descent deeper than this is a broken tree.
constexpr int deepest = 32;

using Reference = AtspiAccessibleElements::Reference;

// One (so) structure at the argument's position.
Reference readReference(const QDBusArgument& argument) {
    // The caller checks the signature first. Reading moves the argument on by one structure, which
    // the loop in referencesIn() relies on.
    Reference reference;
    QDBusObjectPath path;
    argument.beginStructure();
    argument >> reference.service >> path;
    argument.endStructure();
    reference.path = path.path();
    return reference;
}

// None for another type as well as for the null reference, so descend() takes either as the end of
// the way down.
std::optional<Reference> referenceIn(const QVariant& value) {
    if (!value.canConvert<QDBusArgument>())
        return std::nullopt;
    const QDBusArgument argument = value.value<QDBusArgument>();
    if (argument.currentSignature() != QLatin1String("(so)"))
        return std::nullopt;
    const Reference reference = readReference(argument);
    if (reference.service.isEmpty() || reference.path.isEmpty() || reference.path == nullPath)
        return std::nullopt;
    return reference;
}

// A value of another type gives an empty list, just as an object without children does, so callers
// need only one check.
std::vector<Reference> referencesIn(const QVariant& value) {
    std::vector<Reference> references;
    if (!value.canConvert<QDBusArgument>())
        return references;
    const QDBusArgument argument = value.value<QDBusArgument>();
    if (argument.currentSignature() != QLatin1String("a(so)"))
        return references;
    argument.beginArray();
    while (!argument.atEnd())
        references.push_back(readReference(argument));
    argument.endArray();
    return references;
}

// An error reply, another signature and a size of zero or less all count as telling no extents:
// (10, 20, 300, 40) gives a rectangle, (10, 20, 0, 0) none.
std::optional<QRect> extentsIn(const QDBusMessage& reply) {
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return std::nullopt;
    const QVariant value = reply.arguments().constFirst();
    if (!value.canConvert<QDBusArgument>())
        return std::nullopt;
    const QDBusArgument argument = value.value<QDBusArgument>();
    if (argument.currentSignature() != QLatin1String("(iiii)"))
        return std::nullopt;
    int x = 0, y = 0, width = 0, height = 0;
    argument.beginStructure();
    argument >> x >> y >> width >> height;
    argument.endStructure();
    if (width <= 0 || height <= 0)
        return std::nullopt;
    return QRect(x, y, width, height);
}

QString textIn(const QDBusMessage& reply) {
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    // A method such as GetAddress returns the string itself, while Properties.Get wraps it in a
    // variant, which is taken off here. Anything but a string then gives an empty text.
    QVariant value = reply.arguments().constFirst();
    if (value.canConvert<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    return value.typeId() == QMetaType::QString ? value.toString() : QString();
}

// Without an address in the environment or a bus socket in the runtime folder there is no
// session bus: the library's fallback would start one through X11, which is not ours to do.
bool hasSessionBus() {
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return true;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/bus"));
}

// The front-most visible window of the process that holds the point; none when it has none
// there.
std::optional<QRect> frontWindowAt(const WindowList::Snapshot& stacking, QPoint point, qint64 pid) {
    // The first match wins, so this depends on the snapshot listing the windows from front to
    // back.
    for (const WindowList::Entry& entry : stacking.windows) {
        if (entry.pid == pid && !entry.hidden && entry.frame.contains(point))
            return entry.frame;
    }
    return std::nullopt;
}

} // namespace

// The state of one question, held jointly by the callbacks that wait for its replies. The deadline
// is a point in time rather than a duration, so all the steps together share one time-out.
struct AtspiAccessibleElements::Probe {
    QPoint point;
    qint64 pid = 0;
    int limit = 0;
    std::chrono::steady_clock::time_point deadline;
    Reply reply;
    // Set by finish() and by cancel(). Callbacks look at it before they go on, as a call already
    // sent still brings its reply.
    bool done = false;
    // The application's front-most window at the point, as the window manager stacks them.
    std::optional<QRect> frontWindow;
    // The descent from the frame down to the element under the point.
    std::vector<Reference> path;
};

AccessibleElements& AccessibleElements::shared() {
    // Never deleted, so the destructor does not run at exit.
    static AtspiAccessibleElements* const instance = new AtspiAccessibleElements;
    return *instance;
}

AtspiAccessibleElements::AtspiAccessibleElements() = default;

AtspiAccessibleElements::~AtspiAccessibleElements() {
    cancel();
    // Qt keeps a connection under its name until it is told to let go of it; resetting the member
    // alone would leave it open.
    for (const auto* bus : {&m_bus, &m_session}) {
        if (*bus)
            QDBusConnection::disconnectFromBus((*bus)->name());
    }
}

void AtspiAccessibleElements::prepare() {
    // Applications come and go between overlays; the list is read again for each one.
    m_applications.clear();
    m_applicationsRead = false;
    m_stacking.reset();
    // This probe does not become m_current, so a question or cancel() leaves the reading alone. A
    // question that comes before the reading has ended, and does not find its process in the table
    // yet, starts a reading of its own.
    auto probe = std::make_shared<Probe>();
    probe->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    probe->reply = [](Chain) {};
    // Nothing follows the reading: its result is what it leaves in m_applications.
    withBus(probe, [this, probe] { readApplications(probe, [] {}); });
}

void AtspiAccessibleElements::cancel() {
    // Calls under way are not withdrawn; their replies and the timer find the probe done and stop
    // there, so its reply is never called.
    if (m_current)
        m_current->done = true;
    m_current.reset();
}

void AtspiAccessibleElements::elementsAt(QPoint native, qint64 pid, int limit, std::chrono::milliseconds timeout,
                                         Reply reply) {
    cancel();
    auto probe = std::make_shared<Probe>();
    probe->point = native;
    probe->pid = pid;
    probe->limit = limit;
    probe->deadline = std::chrono::steady_clock::now() + timeout;
    probe->reply = std::move(reply);
    // Set before the early exit below, so that finish() can clear it again.
    m_current = probe;
    // Stacking is read once per overlay, as the window index reads it.
    if (!m_stacking)
        m_stacking = WindowList::shared().read().value_or(WindowList::Snapshot{});
    // A failed read stays an empty stacking until the next prepare(). There is no front window
    // then, and frameSeenAt() falls back to the smallest frame.
    probe->frontWindow = frontWindowAt(*m_stacking, native, pid);
    // describe() casts the limit to an unsigned size and needs at least one element, so a limit
    // below 1 must stop here. The reply then runs before elementsAt() returns.
    if (!hasSessionBus() || limit <= 0) {
        finish(probe, {});
        return;
    }
    // Held weakly, so the timer does not keep a finished probe and its path in memory until it
    // fires.
    std::weak_ptr<Probe> weak = probe;
    // Each call has a time-out of its own, but the wait for the connection in connectBus() has
    // none; this timer covers it.
    QTimer::singleShot(timeout, this, [this, weak] {
        if (auto probe = weak.lock())
            finish(probe, {});
    });
    // The probe travels along in the callbacks, which keep it alive from one reply to the next.
    withBus(probe, [this, probe] {
        withApplication(probe, [this, probe](std::optional<QString> service) {
            if (!service)
                return finish(probe, {});
            findFrame(probe, *service);
        });
    });
}

void AtspiAccessibleElements::finish(const std::shared_ptr<Probe>& probe, Chain chain) {
    if (probe->done)
        return;
    // All state is settled before the reply runs, because the reply may ask the next question
    // straight away.
    probe->done = true;
    // The probe of prepare() is not the current one, and its end must not drop a question that is.
    if (m_current == probe)
        m_current.reset();
    // Moved out, so what the reply has captured is released after this call rather than with the
    // last reference to the probe.
    const Reply reply = std::move(probe->reply);
    if (reply)
        reply(std::move(chain));
}

// Sends one method call on the accessibility bus. An error or a time-out of the call reaches done
// too, as an error message, so done has to check the type of what it gets. For a probe that has
// ended, done is not called.
void AtspiAccessibleElements::call(const std::shared_ptr<Probe>& probe, const Reference& object,
                                   const QString& interface, const QString& method, const QList<QVariant>& arguments,
                                   Done done) {
    if (probe->done)
        return;
    // What the earlier steps have left over: with 500 ms in all and 120 used, this call may take
    // 380.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(probe->deadline -
                                                                            std::chrono::steady_clock::now());
    if (left.count() <= 0 || !m_bus)
        return finish(probe, {});
    QDBusMessage message = QDBusMessage::createMethodCall(object.service, object.path, interface, method);
    message.setArguments(arguments);
    // A child of this object, so a reply that arrives after its destruction calls nothing.
    auto* watcher = new QDBusPendingCallWatcher(m_bus->asyncCall(message, int(left.count())), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [probe, done = std::move(done)](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        if (!probe->done)
            done(w->reply());
    });
}

// Runs next at once when the connection is up. Otherwise it asks the session bus for the address
// of the accessibility bus and connects to that first; any failure on the way finishes the probe
// with an empty chain.
void AtspiAccessibleElements::withBus(const std::shared_ptr<Probe>& probe, std::function<void()> next) {
    if (m_bus && m_bus->isConnected())
        return next();
    // The dead connection has to give up its name: connecting again under a name still in use
    // would return the old one.
    if (m_bus) {
        QDBusConnection::disconnectFromBus(m_bus->name());
        m_bus.reset();
    }
    if (!hasSessionBus())
        return finish(probe, {});
    // A connection of our own: the shared one stays broken when it was first asked for
    // before the session bus was there.
    if (!m_session || !m_session->isConnected()) {
        if (m_session)
            QDBusConnection::disconnectFromBus(m_session->name());
        m_session = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("larkspan-session"));
        if (!m_session->isConnected()) {
            QDBusConnection::disconnectFromBus(m_session->name());
            m_session.reset();
            return finish(probe, {});
        }
    }
    QDBusConnection session = *m_session;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(probe->deadline - std::chrono::steady_clock::now());
    QDBusMessage message = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                                          QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress"));
    // At least 1 ms, because a negative time-out would stand for the library's own, much longer
    // default.
    auto* watcher = new QDBusPendingCallWatcher(session.asyncCall(message, int(std::max<qint64>(1, left.count()))), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, probe, next = std::move(next)](QDBusPendingCallWatcher* w) {
                w->deleteLater();
                if (probe->done)
                    return;
                const QString address = textIn(w->reply());
                if (address.isEmpty())
                    return finish(probe, {});
                // Another probe may have made the connection while this one waited for the
                // address.
                if (m_bus && m_bus->isConnected())
                    return next();
                // The connection is kept even when the probe has ended in the meantime; the next
                // question finds it ready.
                connectBus(address, [this, probe, next](bool connected) {
                    if (probe->done)
                        return;
                    if (!connected)
                        return finish(probe, {});
                    next();
                });
            });
}

void AtspiAccessibleElements::connectBus(const QString& address, std::function<void(bool)> done) {
    m_connecting.push_back(std::move(done));
    // Only the first caller starts a handshake; the others wait for its result. When prepare() and
    // a question both need the bus, one connection serves them both.
    if (m_connecting.size() > 1)
        return;
    // The handshake waits for the accessibility bus's daemon, so it is made on a worker; the
    // answer comes back through the application object, which outlives this one. Not
    // WorkQueue::deliver: a connection that arrives after this object has gone must still be
    // closed. The shared pool: a handshake that hangs on a dead daemon must not hold the quit.
    QThreadPool::globalInstance()->start([address, context = QPointer<QObject>(this)] {
        const QString name = QStringLiteral("larkspan-atspi");
        // The object returned is only a temporary: the connection itself stays registered under
        // its name, by which the main thread picks it up below.
        const bool connected = QDBusConnection::connectToBus(address, name).isConnected();
        QCoreApplication* app = QCoreApplication::instance();
        if (!app)
            return;
        QMetaObject::invokeMethod(
            app,
            [context, name, connected] {
                // Looked up only now, on the main thread, where this object lives, so it cannot go
                // away between the check and the use.
                auto* self = static_cast<AtspiAccessibleElements*>(context.data());
                if (!self || !connected) {
                    // Frees the name, both after a failure, so that the next attempt starts
                    // afresh, and when nobody is left to own the connection.
                    QDBusConnection::disconnectFromBus(name);
                    if (!self)
                        return;
                } else {
                    self->m_bus = QDBusConnection(name);
                }
                // The list is emptied before the callbacks run, so one that calls connectBus()
                // again is the first in it and starts a new handshake.
                for (auto& waiting : std::exchange(self->m_connecting, {}))
                    waiting(connected);
            },
            Qt::QueuedConnection);
    });
}

void AtspiAccessibleElements::withApplication(const std::shared_ptr<Probe>& probe,
                                              std::function<void(std::optional<QString>)> next) {
    // An entry counts even while the reading is still going on, so a process found early need not
    // wait for the others.
    if (const auto it = m_applications.constFind(probe->pid); it != m_applications.constEnd())
        return next(*it);
    // Read once per overlay: a process without accessibility costs nothing after that.
    if (m_applicationsRead)
        return next(std::nullopt);
    readApplications(probe, [this, probe, next = std::move(next)] {
        const auto it = m_applications.constFind(probe->pid);
        next(it == m_applications.constEnd() ? std::nullopt : std::optional<QString>(*it));
    });
}

// Fills the table in two steps: the children of the registry's root are the applications, and the
// bus daemon tells the process behind each one's bus name. next runs when the last answer is in,
// or at once when there are no applications.
void AtspiAccessibleElements::readApplications(const std::shared_ptr<Probe>& probe, std::function<void()> next) {
    const Reference registry{QStringLiteral("org.a11y.atspi.Registry"), rootPath};
    call(probe, registry, accessibleInterface, QStringLiteral("GetChildren"), {},
         [this, probe, next = std::move(next)](const QDBusMessage& reply) {
             const auto applications =
                 reply.arguments().isEmpty() ? std::vector<Reference>{} : referencesIn(reply.arguments().constFirst());
             if (applications.empty()) {
                 // An error reply counts as read too, so the registry is not asked again before
                 // the next prepare().
                 m_applicationsRead = true;
                 return next();
             }
             auto waiting = std::make_shared<std::size_t>(applications.size());
             const Reference daemon{QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus")};
             for (const Reference& application : applications) {
                 call(probe, daemon, QStringLiteral("org.freedesktop.DBus"),
                      QStringLiteral("GetConnectionUnixProcessID"), {application.service},
                      [this, waiting, next, service = application.service](const QDBusMessage& answer) {
                          // An application whose process is not told is left out of the table, but
                          // it still counts as answered, or next would never run.
                          if (answer.type() == QDBusMessage::ReplyMessage && !answer.arguments().isEmpty())
                              m_applications.insert(answer.arguments().constFirst().toLongLong(), service);
                          // If the probe ends first, its remaining answers no longer count down.
                          // The list then stays unread, and the next question that misses in the
                          // table reads it again.
                          if (--*waiting == 0) {
                              m_applicationsRead = true;
                              next();
                          }
                      });
             }
         });
}

void AtspiAccessibleElements::findFrame(const std::shared_ptr<Probe>& probe, const QString& service) {
    call(probe, {service, rootPath}, accessibleInterface, QStringLiteral("GetChildren"), {},
         [this, probe](const QDBusMessage& reply) {
             const auto frames =
                 reply.arguments().isEmpty() ? std::vector<Reference>{} : referencesIn(reply.arguments().constFirst());
             if (frames.empty())
                 return finish(probe, {});
             struct Found {
                 std::size_t waiting;
                 std::vector<std::optional<QRect>> extents;
             };
             // One slot for each frame, in the order of frames, whatever the order of the answers:
             // the index that frameSeenAt() returns is then valid for both.
             auto found = std::make_shared<Found>(
                 Found{frames.size(), std::vector<std::optional<QRect>>(frames.size())});
             for (std::size_t i = 0; i < frames.size(); ++i) {
                 call(probe, frames[i], componentInterface, QStringLiteral("GetExtents"), {screenCoordinates},
                      [this, probe, found, frames, i](const QDBusMessage& answer) {
                          // A frame that tells no extents stays in its slot as none and is passed
                          // over in the choice.
                          found->extents[i] = extentsIn(answer);
                          if (--found->waiting > 0)
                              return;
                          // With a dialog of 400 x 300 in front of a 1000 x 800 frame that
                          // surrounds it, the dialog scores 0 and the frame 800000 + 120000 - 2 *
                          // 120000 = 680000, so the dialog is taken.
                          const auto seen = frameSeenAt(found->extents, probe->point, probe->frontWindow);
                          if (!seen)
                              return finish(probe, {});
                          // The path starts with the frame, so it is never empty when describe()
                          // turns it round.
                          probe->path = {frames[*seen]};
                          descend(probe, frames[*seen]);
                      });
             }
         });
}

// Goes down one step per reply, each time asking the element just found for the one at the same
// point. When there is nothing further, or the reply is an error, the last element found is the
// answer.
void AtspiAccessibleElements::descend(const std::shared_ptr<Probe>& probe, const Reference& from) {
    call(probe, from, componentInterface, QStringLiteral("GetAccessibleAtPoint"),
         {probe->point.x(), probe->point.y(), screenCoordinates}, [this, probe, from](const QDBusMessage& reply) {
             std::optional<Reference> child;
             if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
                 child = referenceIn(reply.arguments().constFirst());
             // An element may name itself or one of its ancestors; going on from there would run
             // in a circle until the depth limit.
             const bool seen = child && std::find(probe->path.begin(), probe->path.end(), *child) != probe->path.end();
             if (!child || seen || int(probe->path.size()) >= deepest)
                 return describe(probe);
             probe->path.push_back(*child);
             descend(probe, *child);
         });
}

void AtspiAccessibleElements::describe(const std::shared_ptr<Probe>& probe) {
    // The element first, then its ancestors up to the limit. The top of the descent is one of
    // the application's windows, whatever role it gives itself.
    std::vector<Reference> walk(probe->path.rbegin(), probe->path.rend());
    // Taken before the cut: a path of frame, panel and button becomes button, panel, frame, with
    // the window at 2. With a limit of 2 the frame is dropped, and the check below marks nothing.
    const std::size_t windowAt = walk.size() - 1;
    if (int(walk.size()) > probe->limit)
        walk.resize(std::size_t(probe->limit));
    struct Gathered {
        Chain chain;
        std::size_t waiting = 0;
    };
    auto gathered = std::make_shared<Gathered>();
    // Sized once, before any call: the callbacks keep pointers into this vector, and growing it
    // later would leave them dangling.
    gathered->chain.resize(walk.size());
    if (windowAt < walk.size())
        gathered->chain[windowAt].isWindow = true;
    // Has to match the number of calls in the loop below, five for each element: 3 elements wait
    // for 15 answers. With too high a count, only the time-out would end the probe, with an empty
    // chain.
    gathered->waiting = walk.size() * 5;
    // Its copies in the callbacks keep the gathered chain alive. A call that fails settles as well
    // and just leaves its field empty, so one silent property does not cost the whole answer.
    auto settle = [this, probe, gathered] {
        if (--gathered->waiting == 0)
            finish(probe, std::move(gathered->chain));
    };
    const QString properties = QStringLiteral("org.freedesktop.DBus.Properties");
    for (std::size_t i = 0; i < walk.size(); ++i) {
        Element* element = &gathered->chain[i];
        call(probe, walk[i], accessibleInterface, QStringLiteral("GetRole"), {},
             [element, settle](const QDBusMessage& reply) {
                 if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
                     const quint32 role = reply.arguments().constFirst().toUInt();
                     // Or-ed in, so the mark already given to the top of the descent survives a
                     // role that is not on the list.
                     element->isWindow |= role == roleDialog || role == roleFrame || role == roleWindow;
                 }
                 settle();
             });
        call(probe, walk[i], componentInterface, QStringLiteral("GetExtents"), {screenCoordinates},
             [element, settle](const QDBusMessage& reply) {
                 element->extents = extentsIn(reply);
                 settle();
             });
        call(probe, walk[i], properties, QStringLiteral("Get"), {accessibleInterface, QStringLiteral("Name")},
             [element, settle](const QDBusMessage& reply) {
                 element->name = textIn(reply);
                 settle();
             });
        call(probe, walk[i], properties, QStringLiteral("Get"), {accessibleInterface, QStringLiteral("Description")},
             [element, settle](const QDBusMessage& reply) {
                 element->description = textIn(reply);
                 settle();
             });
        // The role as a text for people; the number from GetRole only serves to recognise windows.
        call(probe, walk[i], accessibleInterface, QStringLiteral("GetLocalizedRoleName"), {},
             [element, settle](const QDBusMessage& reply) {
                 element->roleName = textIn(reply);
                 settle();
             });
    }
    if (walk.empty())
        finish(probe, {});
}
