/*
 * Merges the sources of several backends into one table and puts the locked one back when another
 * gets selected. Backend signals and a repeating timer both lead to enforce(), which compares
 * currentSource() with the locked ID and schedules a delayed select(). Names, locking, selecting
 * and the Caps Lock exception all look IDs up in m_sources, so refreshSources() has to run before
 * them. A lock outlasts the loss of its source and works again once the source is back in the
 * table.
 */
#include "Input/InputSourceLock.h"

#include "Platform/UserDefaults.h"

#include <QCollator>
#include <QPointer>
#include <QTimer>

#include <algorithm>

namespace {

const QString kRestoreOnLaunchKey = QStringLiteral("inputLock.restoreOnLaunch");
const QString kLockedIDKey = QStringLiteral("inputLock.lockedID");
constexpr int kTimerIntervalMs = 350;
constexpr int kCorrectionDelayMs = 80;
// How long a stored lock waits for its source at creation: the frameworks' first answers.
constexpr int kRestoreWaitMs = 5000;

} // namespace

InputSourceLock::InputSourceLock(std::vector<InputSourceBackend*> backends, UserDefaults& defaults,
                                 QObject* parent)
    : QObject(parent), m_backends(std::move(backends)), m_defaults(defaults) {
    m_restoreOnLaunch = m_defaults.boolValue(kRestoreOnLaunchKey);
    // The table has to be filled first: the current name and the stored ID are both looked up in
    // it.
    refreshSources();
    m_currentName = currentSourceName();
    installObservers();
    if (m_restoreOnLaunch) {
        // A stored source that is not enabled now is ignored; the stored key stays.
        const auto stored = m_defaults.string(kLockedIDKey);
        if (stored && !stored->isEmpty() && m_sources.contains(*stored)) {
            lock(*stored);
        } else if (stored && !stored->isEmpty()) {
            // Kept for the observers, which lock this ID if it turns up before the timer clears
            // it. A successful lock() or an unlock() drops it sooner.
            m_pendingRestore = *stored;
            QTimer::singleShot(kRestoreWaitMs, this, [this] { m_pendingRestore.reset(); });
        }
    }
}

InputSourceLock::~InputSourceLock() = default;

void InputSourceLock::setRestoreOnLaunch(bool value) {
    m_restoreOnLaunch = value;
    m_defaults.set(kRestoreOnLaunchKey, value);
}

// Walks both names in step, one run of digits or non-digits at a time, and the first unequal pair
// decides. "Layout 2" comes before "Layout 10": the text runs are equal, then 2 has fewer digits
// than 10.
int InputSourceLock::compareNames(const QString& a, const QString& b) {
    // Runs of digits compare by value, everything else case-insensitively in the locale's order.
    static const QCollator collator = [] {
        QCollator c;
        c.setCaseSensitivity(Qt::CaseInsensitive);
        return c;
    }();
    qsizetype i = 0;
    qsizetype j = 0;
    while (i < a.size() && j < b.size()) {
        const bool digitA = a[i].isDigit();
        const bool digitB = b[j].isDigit();
        const auto runEnd = [](const QString& s, qsizetype from, bool digits) {
            while (from < s.size() && s[from].isDigit() == digits)
                ++from;
            return from;
        };
        const qsizetype endA = runEnd(a, i, digitA);
        const qsizetype endB = runEnd(b, j, digitB);
        int order = 0;
        if (digitA && digitB) {
            const QStringView runA = QStringView(a).mid(i, endA - i);
            const QStringView runB = QStringView(b).mid(j, endB - j);
            // The last digit is never skipped, so "000" is compared as "0" and not as an empty
            // run.
            qsizetype zerosA = 0;
            while (zerosA < runA.size() - 1 && runA[zerosA] == u'0')
                ++zerosA;
            qsizetype zerosB = 0;
            while (zerosB < runB.size() - 1 && runB[zerosB] == u'0')
                ++zerosB;
            const QStringView valueA = runA.mid(zerosA);
            const QStringView valueB = runB.mid(zerosB);
            // Without leading zeros the longer run is the larger number, and runs of equal length
            // compare as text. Nothing is converted to an integer, so long runs cannot overflow.
            order = valueA.size() != valueB.size() ? (valueA.size() < valueB.size() ? -1 : 1)
                                                   : valueA.compare(valueB);
        } else {
            order = collator.compare(QStringView(a).mid(i, endA - i), QStringView(b).mid(j, endB - j));
        }
        if (order != 0)
            return order < 0 ? -1 : 1;
        i = endA;
        j = endB;
    }
    // At least one name is used up here, and the one with text left sorts later: "Layout" comes
    // before "Layout2".
    return (a.size() - i) == (b.size() - j) ? 0 : (i < a.size() ? 1 : -1);
}

void InputSourceLock::refreshSources() {
    QHash<QString, Entry> sources;
    QList<InputSourceOption> options;
    for (InputSourceBackend* backend : m_backends) {
        for (const InputSource& source : backend->sources()) {
            if (source.id.isEmpty())
                continue;
            // A later duplicate replaces an earlier one.
            if (sources.contains(source.id))
                options.removeIf([&](const InputSourceOption& o) { return o.id == source.id; });
            sources.insert(source.id, Entry{backend, source});
            // Only the option takes the ID in place of an empty name. The entry in the table keeps
            // the name empty, so currentSourceName() and lock() make the same substitution
            // themselves.
            InputSourceOption option = source;
            if (option.name.isEmpty())
                option.name = source.id;
            options.append(option);
        }
    }
    std::stable_sort(options.begin(), options.end(),
                     [](const InputSourceOption& a, const InputSourceOption& b) {
                         return InputSourceLock::compareNames(a.name, b.name) < 0;
                     });
    m_sources = std::move(sources);
    m_options = std::move(options);
}

// Asks in three rounds: backends that own the selection, then the one whose selection changed
// last, then all in their given order. A backend without an ID, or with an empty one, is passed
// over.
std::optional<InputSourceLock::Current> InputSourceLock::currentSource() const {
    const auto currentOf = [](InputSourceBackend* backend) -> std::optional<Current> {
        const auto id = backend->currentID();
        if (!id || id->isEmpty())
            return std::nullopt;
        return Current{backend, *id};
    };
    for (InputSourceBackend* backend : m_backends) {
        if (!backend->ownsSelection())
            continue;
        if (auto current = currentOf(backend))
            return current;
    }
    if (m_active) {
        if (auto current = currentOf(m_active))
            return current;
    }
    // Without a recent change, the first backend that has a selection (frameworks come first).
    for (InputSourceBackend* backend : m_backends) {
        if (auto current = currentOf(backend))
            return current;
    }
    return std::nullopt;
}

QString InputSourceLock::currentSourceName() const {
    const auto current = currentSource();
    if (!current)
        return {};
    const auto it = m_sources.constFind(current->id);
    if (it != m_sources.constEnd() && !it->source.name.isEmpty())
        return it->source.name;
    return current->id;
}

// True only with Caps Lock on, a locked source that is not a layout, and a current source that is
// an ASCII layout. If either source is missing from the table there is no exception.
bool InputSourceLock::allowsTemporary(const Current& current) const {
    const bool capsLock = std::any_of(m_backends.begin(), m_backends.end(),
                                      [](auto* backend) { return backend->isCapsLockOn(); });
    if (!capsLock || !m_isLocked || !m_lockedID)
        return false;
    const auto locked = m_sources.constFind(*m_lockedID);
    if (locked == m_sources.constEnd())
        return false;
    const auto now = m_sources.constFind(current.id);
    if (now == m_sources.constEnd() || !now->source.isLayout || !now->source.isASCII)
        return false;
    return !locked->source.isLayout;
}

// An unknown ID returns before anything changes, so an earlier lock or a pending restore stays in
// force.
void InputSourceLock::lock(const QString& id) {
    const auto it = m_sources.constFind(id);
    if (it == m_sources.constEnd())
        return;
    m_pendingRestore.reset();
    m_lockedID = id;
    m_lockedName = it->source.name.isEmpty() ? id : it->source.name;
    m_isLocked = true;
    m_defaults.set(kLockedIDKey, id);
    startTimer();
    enforce();
}

void InputSourceLock::lockCurrent() {
    const auto current = currentSource();
    if (!current)
        return;
    lock(current->id);
    enforce();
}

// A correction already scheduled is not cancelled; its callback finds m_isLocked false and selects
// nothing. Removing the stored ID leaves the next launch nothing to restore.
void InputSourceLock::unlock() {
    m_pendingRestore.reset();
    m_isLocked = false;
    m_lockedID.reset();
    m_lockedName.clear();
    delete m_enforceTimer;
    m_enforceTimer = nullptr;
    m_defaults.remove(kLockedIDKey);
}

void InputSourceLock::startTimer() {
    if (m_enforceTimer)
        return;
    m_enforceTimer = new QTimer(this);
    m_enforceTimer->setInterval(kTimerIntervalMs);
    connect(m_enforceTimer, &QTimer::timeout, this, &InputSourceLock::tick);
    m_enforceTimer->start();
}

void InputSourceLock::tick() {
    m_currentName = currentSourceName();
    enforce();
}

void InputSourceLock::enforce() {
    if (!m_isLocked || m_isEnforcing || !m_lockedID)
        return;
    if (!m_sources.contains(*m_lockedID))
        return;
    const auto current = currentSource();
    if (!current || current->id == *m_lockedID)
        return;
    if (allowsTemporary(*current))
        return;
    // Stays set until the callback has selected, so ticks and signals arriving meanwhile,
    // including those select() itself causes, do not schedule a second correction.
    m_isEnforcing = true;
    QTimer::singleShot(kCorrectionDelayMs, this, [self = QPointer<InputSourceLock>(this)] {
        if (!self)
            return;
        // The source locked now, not the one locked when the drift was seen: a lock of
        // another source within the delay must not be undone.
        if (self->m_isLocked && self->m_lockedID)
            self->select(QString(*self->m_lockedID));
        self->m_isEnforcing = false;
        self->m_currentName = self->currentSourceName();
    });
}

void InputSourceLock::select(const QString& id) {
    const auto it = m_sources.constFind(id);
    if (it == m_sources.constEnd())
        return;
    // Selecting announces the change at once, and that refreshes the table.
    InputSourceBackend* backend = it->backend;
    // Set before the call, because the observer may run inside it and currentSource() then
    // consults m_active.
    m_active = backend;
    backend->select(QString(id));
}

void InputSourceLock::installObservers() {
    for (InputSourceBackend* backend : m_backends) {
        const auto changed = [this, backend](bool selection) {
            if (selection)
                m_active = backend;
            // The name, the pending restore and enforce() read the table, so it is refreshed
            // first. lock() gets a copy of the pending ID because it resets m_pendingRestore
            // before it is done with its argument.
            refreshSources();
            m_currentName = currentSourceName();
            if (m_pendingRestore && m_sources.contains(*m_pendingRestore))
                lock(QString(*m_pendingRestore));
            enforce();
        };
        connect(backend, &InputSourceBackend::sourcesChanged, this, [changed] { changed(false); });
        connect(backend, &InputSourceBackend::selectionChanged, this, [changed] { changed(true); });
    }
}
