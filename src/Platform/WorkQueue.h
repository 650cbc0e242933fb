#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

// A named thread that runs jobs one at a time, in the order they were posted. Every job gets the
// queue's stop token, so stop() can cut a running job short. The queue owns its thread: the
// destructor stops it and joins it; a thread is never detached. Fed and stopped from the thread
// that made it (the main thread); results go back there through a context object.
class WorkQueue {
public:
    using Job = std::function<void(std::stop_token)>;
    using Clock = std::chrono::steady_clock;

    enum class Importance { userInitiated, utility };
    // What stop() does with the jobs that have not started: dropped (each job's dropped call runs
    // instead), or run to the end before the thread ends.
    enum class Waiting { drop, finish };

    struct Options {
        Importance importance = Importance::userInitiated;
        // The thread's name as tools show it (at most 15 bytes); the name's last part when empty.
        QByteArray threadName;
        // Runs on the queue's thread once no job has come for idleAfter since the last one, and
        // as the thread ends after a job: where a job's thread-bound resources are let go.
        std::chrono::milliseconds idleAfter{0};
        std::function<void()> idle;
    };

    explicit WorkQueue(QString name);
    WorkQueue(QString name, Options options);
    // stop(Waiting::drop), then joins the thread: a running job is waited out.
    ~WorkQueue();
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    const QString& name() const { return m_name; }

    // Queues job. Once the queue is stopping the job never runs: dropped runs instead, here and
    // now, and the answer is false. dropped also runs, on stop()'s caller, for a job stop() drops.
    bool post(Job job, std::function<void()> dropped = {});

    // Runs work on the queue's thread and hands its result to done on the main thread, only
    // while context exists. A job that is dropped, or finds the queue stopping before it starts,
    // delivers nothing.
    template <class Work, class Done> bool run(Work work, QObject* context, Done done);

    // Calls call on the main thread in a later turn of its event loop, unless context is gone by
    // then. From any thread; without an application, or without a context, nothing is called.
    static void deliver(const QPointer<QObject>& context, std::function<void()> call);

    // Takes no new jobs; with drop also requests the stop token, which cancels the running job.
    // Returns at once; may be called again, to drop what finish would still have run.
    void stop(Waiting waiting = Waiting::drop);
    // Waits until the thread has ended or the deadline has passed; true when it has ended (and
    // then it is joined).
    bool waitUntilStopped(Clock::time_point deadline);
    bool hasStopped() const;

    // Jobs waiting or running.
    int pending() const;
    // Jobs that have not started.
    int waiting() const;

    // Queues of the process whose thread has not ended. A process that ends while one runs must
    // end without static destructors, which could pull things from under that thread.
    static int running();

private:
    struct Entry {
        Job job;
        std::function<void()> dropped;
    };
    void loop(std::stop_token stop);

    const QString m_name;
    const Options m_options;
    mutable std::mutex m_mutex;
    std::condition_variable_any m_wake;
    std::condition_variable m_ended;
    std::deque<Entry> m_jobs;
    bool m_closing = false;
    bool m_busy = false;
    bool m_stopped = false;
    // Last, so that it is joined before the members its thread uses go.
    std::jthread m_thread;
};

template <class Work, class Done> bool WorkQueue::run(Work work, QObject* context, Done done) {
    using Result = std::invoke_result_t<Work&, std::stop_token>;
    return post([work = std::move(work), context = QPointer<QObject>(context),
                 done = std::move(done)](std::stop_token stop) mutable {
        if (stop.stop_requested())
            return;
        Result result = work(stop);
        deliver(context,
                [done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
    });
}
