/*
 * Runs posted jobs on one thread per queue, with a mutex guarding the deque and the closing, busy
 * and stopped flags. post() appends an entry and wakes loop(), which takes entries from the front
 * and runs them unlocked. stop() sets the closing flag and either takes the waiting entries away
 * and requests the token, or lets loop() empty the deque. As loop() ends it sets the stopped flag,
 * which waitUntilStopped() waits for before it joins. deliver() carries a result back through the
 * application's event queue.
 */
#include "Platform/WorkQueue.h"

#include "Platform/Log.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <atomic>
#include <exception>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

std::atomic<int> g_running{0};

} // namespace

WorkQueue::WorkQueue(QString name) : WorkQueue(std::move(name), Options()) {}

WorkQueue::WorkQueue(QString name, Options options) : m_name(std::move(name)), m_options(std::move(options)) {
    // Counted here rather than in loop(), so running() includes a queue whose thread has not begun
    // yet.
    ++g_running;
    m_thread = std::jthread([this](std::stop_token stop) { loop(std::move(stop)); });
}

WorkQueue::~WorkQueue() {
    stop(Waiting::drop);
    if (m_thread.joinable())
        m_thread.join();
}

bool WorkQueue::post(Job job, std::function<void()> dropped) {
    {
        std::lock_guard lock(m_mutex);
        if (!m_closing) {
            m_jobs.push_back(Entry{std::move(job), std::move(dropped)});
            m_wake.notify_one();
            return true;
        }
    }
    // The lock is released by now, so the callback may use this queue without deadlocking.
    if (dropped)
        dropped();
    return false;
}

void WorkQueue::deliver(const QPointer<QObject>& context, std::function<void()> call) {
    if (context.isNull() || !call)
        return;
    // Posted to the application object, which outlives every context; the context itself is
    // checked on the main thread, the only place where it can be deleted.
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    QMetaObject::invokeMethod(
        app,
        [context, call = std::move(call)] {
            if (context)
                call();
        },
        Qt::QueuedConnection);
}

void WorkQueue::stop(Waiting waiting) {
    std::deque<Entry> dropped;
    {
        std::lock_guard lock(m_mutex);
        m_closing = true;
        // Taken in the same locked step that closes the queue, so loop() cannot start a job whose
        // dropped call is about to run.
        if (waiting == Waiting::drop)
            dropped.swap(m_jobs);
    }
    if (waiting == Waiting::drop)
        m_thread.request_stop(); // wakes the thread and fires the running job's stop callbacks
    else
        m_wake.notify_all();
    for (Entry& entry : dropped)
        if (entry.dropped)
            entry.dropped();
}

bool WorkQueue::waitUntilStopped(Clock::time_point deadline) {
    {
        std::unique_lock lock(m_mutex);
        if (!m_ended.wait_until(lock, deadline, [&] { return m_stopped; }))
            return false;
    }
    if (m_thread.joinable())
        m_thread.join();
    return true;
}

bool WorkQueue::hasStopped() const {
    std::lock_guard lock(m_mutex);
    return m_stopped;
}

int WorkQueue::pending() const {
    std::lock_guard lock(m_mutex);
    return int(m_jobs.size()) + (m_busy ? 1 : 0);
}

int WorkQueue::waiting() const {
    std::lock_guard lock(m_mutex);
    return int(m_jobs.size());
}

int WorkQueue::running() {
    return g_running.load();
}

void WorkQueue::loop(std::stop_token stop) {
    // Linux allows a thread name 15 bytes plus the terminator; a queue named "app.sound" shows as
    // "sound".
    const QByteArray threadName =
        (m_options.threadName.isEmpty() ? m_name.section(u'.', -1).toUtf8() : m_options.threadName).left(15);
    pthread_setname_np(pthread_self(), threadName.constData());
    if (m_options.importance == Importance::utility)
        setpriority(PRIO_PROCESS, gettid(), 10);

    // A job ran since the idle call last did.
    bool idleDue = false;
    const auto hasWork = [&] { return m_closing || !m_jobs.empty(); };
    for (;;) {
        Entry entry;
        {
            std::unique_lock lock(m_mutex);
            // False means there is still no work: the idle time ran out or a stop was requested,
            // which the next test tells apart. A new job or a close skips this branch, and the
            // wait below then returns at once.
            if (idleDue && m_options.idle && !m_wake.wait_for(lock, stop, m_options.idleAfter, hasWork)) {
                if (stop.stop_requested())
                    break;
                idleDue = false;
                lock.unlock();
                m_options.idle();
                continue;
            }
            m_wake.wait(lock, stop, hasWork);
            // Closing with nothing left, or stopped: stop() has taken what was waiting.
            if (stop.stop_requested() || m_jobs.empty())
                break;
            entry = std::move(m_jobs.front());
            m_jobs.pop_front();
            m_busy = true;
        }
        // An exception leaving the thread's function would end the process, so it is logged and
        // the loop goes on.
        try {
            entry.job(stop);
        } catch (const std::exception& error) {
            Log::line(u"[Larkspan] 后台任务失败（%@）：%@", {m_name, QString::fromLocal8Bit(error.what())});
        } catch (...) {
            Log::line(u"[Larkspan] 后台任务失败（%@）", {m_name});
        }
        // What the job held goes on this thread, before the job counts as done.
        entry = Entry{};
        {
            std::lock_guard lock(m_mutex);
            m_busy = false;
        }
        idleDue = true;
    }
    if (idleDue && m_options.idle)
        m_options.idle();
    {
        std::lock_guard lock(m_mutex);
        // Set after the last idle call, so whoever sees it knows that call is over.
        m_stopped = true;
        --g_running;
    }
    m_ended.notify_all();
}
