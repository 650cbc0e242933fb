#include "Clipboard/PasteboardWatcher.h"

#include "Clipboard/PasteboardReader.h"
#include "Platform/Pasteboard.h"

PasteboardWatcher::PasteboardWatcher(Pasteboard& pasteboard, QObject* parent)
    : QObject(parent), m_pasteboard(pasteboard), m_consumedCount(pasteboard.changeCount()) {
    m_timer.setInterval(interval);
    // A coarse timer lets the system coalesce the wake-ups, as the drift tolerance allows.
    m_timer.setTimerType(Qt::CoarseTimer);
    connect(&m_timer, &QTimer::timeout, this, &PasteboardWatcher::tick);
    m_pending.setSingleShot(true);
    m_pending.setInterval(debounce);
    m_pending.setTimerType(Qt::PreciseTimer);
    connect(&m_pending, &QTimer::timeout, this, &PasteboardWatcher::readNow);
    m_thread.setObjectName(QStringLiteral("pasteboard-reader"));
}

PasteboardWatcher::~PasteboardWatcher() {
    stop();
    if (m_thread.isRunning()) {
        m_thread.quit();
        m_thread.wait();
    }
    delete m_worker;
}

void PasteboardWatcher::start() {
    stop();
    m_consumedCount = m_pasteboard.changeCount();
    m_timer.start();
}

void PasteboardWatcher::stop() {
    m_timer.stop();
    m_pending.stop();
    cancelRead();
}

void PasteboardWatcher::cancelRead() {
    if (m_reading) {
        // The running read ends at once and its result is dropped.
        ++m_generation;
        m_reading = false;
        m_pasteboard.cancelReads();
    }
}

void PasteboardWatcher::tick() {
    const qint64 count = m_pasteboard.changeCount();
    // A read of older content would only be dropped when it ends, which for a slow owner
    // can take seconds: give it up now and read the newer content instead.
    if (m_reading && count != m_readingCount)
        cancelRead();
    if (count == m_consumedCount)
        return;
    m_pending.start(); // replaces a read already scheduled
}

void PasteboardWatcher::readNow() {
    m_pending.stop();
    // One read at a time; the running one either consumes the change or leaves it to a
    // later tick.
    if (m_reading)
        return;
    const qint64 count = m_pasteboard.changeCount();
    const quint64 generation = ++m_generation;
    m_reading = true;
    m_readingCount = count;
    if (!shouldCapture) {
        typesArrived(generation, count, std::nullopt);
        return;
    }
    Pasteboard* pasteboard = &m_pasteboard;
    runInBackground([this, pasteboard, generation, count] {
        const auto types = pasteboard->types();
        QMetaObject::invokeMethod(
            this, [this, generation, count, types] { typesArrived(generation, count, types); },
            Qt::QueuedConnection);
    });
}

void PasteboardWatcher::typesArrived(quint64 generation, qint64 count,
                                     const std::optional<QStringList>& types) {
    if (generation != m_generation)
        return;
    if (shouldCapture && !shouldCapture(types)) {
        m_reading = false;
        m_consumedCount = count;
        return;
    }
    Pasteboard* pasteboard = &m_pasteboard;
    runInBackground([this, pasteboard, generation, count] {
        const auto clip = PasteboardReader::capture(*pasteboard);
        QMetaObject::invokeMethod(
            this, [this, generation, count, clip] { clipArrived(generation, count, clip); },
            Qt::QueuedConnection);
    });
}

void PasteboardWatcher::clipArrived(quint64 generation, qint64 count,
                                    const std::optional<CapturedClip>& clip) {
    if (generation != m_generation)
        return;
    m_reading = false;
    if (!clip) {
        m_consumedCount = count;
        return;
    }
    if (m_pasteboard.changeCount() != count)
        return; // changed during the read: the next tick reads the newer content
    m_consumedCount = count;
    if (onCapture)
        onCapture(*clip);
}

void PasteboardWatcher::runInBackground(std::function<void()> work) {
    if (!m_worker) {
        m_worker = new QObject;
        m_worker->moveToThread(&m_thread);
    }
    if (!m_thread.isRunning())
        m_thread.start();
    QMetaObject::invokeMethod(m_worker, std::move(work), Qt::QueuedConnection);
}
