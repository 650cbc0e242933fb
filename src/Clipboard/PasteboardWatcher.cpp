#include "Clipboard/PasteboardWatcher.h"

#include "Clipboard/PasteboardReader.h"
#include "Platform/Log.h"
#include "Platform/Pasteboard.h"

#include <QPointer>

namespace {

// Requested as soon as either of the two is: the read given up, or the thread stopping.
class EitherStop {
public:
    EitherStop(std::stop_token a, std::stop_token b)
        : m_a(std::move(a), [this] { m_source.request_stop(); }),
          m_b(std::move(b), [this] { m_source.request_stop(); }) {}
    std::stop_token token() const { return m_source.get_token(); }

private:
    std::stop_source m_source;
    std::stop_callback<std::function<void()>> m_a;
    std::stop_callback<std::function<void()>> m_b;
};

} // namespace

PasteboardWatcher::PasteboardWatcher(Pasteboard& pasteboard, QObject* parent)
    : QObject(parent), m_pasteboard(pasteboard), m_consumedCount(pasteboard.changeCount()),
      m_queue(std::make_unique<WorkQueue>(QStringLiteral("pasteboard-reader"))) {
    m_timer.setInterval(interval);
    // A coarse timer lets the system coalesce the wake-ups, as the drift tolerance allows.
    m_timer.setTimerType(Qt::CoarseTimer);
    connect(&m_timer, &QTimer::timeout, this, &PasteboardWatcher::tick);
    m_pending.setSingleShot(true);
    m_pending.setInterval(debounce);
    m_pending.setTimerType(Qt::PreciseTimer);
    connect(&m_pending, &QTimer::timeout, this, &PasteboardWatcher::readNow);
}

PasteboardWatcher::~PasteboardWatcher() {
    // A thread already waited out at the quit is not waited for twice.
    const auto deadline = m_late ? WorkQueue::Clock::now() : WorkQueue::Clock::now() + quitGrace;
    if (!shutdown(deadline))
        (void)m_queue.release(); // ends with the process (see main); its jobs reach no member
}

bool PasteboardWatcher::shutdown(WorkQueue::Clock::time_point deadline) {
    stop();
    m_queue->stop(WorkQueue::Waiting::drop);
    if (m_queue->waitUntilStopped(deadline))
        return true;
    if (!m_late)
        Log::line(u"[Larkspan] 剪贴板读取未能及时结束，随进程退出");
    m_late = true;
    return false;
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
        m_readStop.request_stop();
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
    m_readStop = std::stop_source();
    if (!shouldCapture) {
        typesArrived(generation, count, std::nullopt);
        return;
    }
    Pasteboard* pasteboard = &m_pasteboard;
    // Results come back only while the watcher exists: the context is checked on the main thread.
    runInBackground(
        [context = QPointer<QObject>(this), self = this, pasteboard, generation, count](std::stop_token) {
            const auto types = pasteboard->types();
            WorkQueue::deliver(
                context, [self, generation, count, types] { self->typesArrived(generation, count, types); });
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
    runInBackground([context = QPointer<QObject>(this), self = this, pasteboard, generation, count,
                     read = m_readStop.get_token()](std::stop_token stopping) {
        const EitherStop stop(read, stopping);
        const auto clip = PasteboardReader::capture(*pasteboard, stop.token());
        WorkQueue::deliver(context,
                           [self, generation, count, clip] { self->clipArrived(generation, count, clip); });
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

void PasteboardWatcher::runInBackground(WorkQueue::Job work) {
    // After shutdown the job is dropped, as the read it belongs to is.
    m_queue->post(std::move(work));
}
