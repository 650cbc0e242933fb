#include "OCR/RecognitionQueue.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <malloc.h>
#include <mutex>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

OCROutcome cancelled() {
    return OCRError::cancelled();
}

// Deletes the engine and hands the freed memory back to the system: without the trim, glibc
// keeps most of an engine's heap for reuse and the process's resident size does not fall.
void release(std::unique_ptr<OCREngine>& engine) {
    if (!engine)
        return;
    engine.reset();
    malloc_trim(0);
}

} // namespace

struct RecognitionQueue::Job {
    Input input;
    QPointer<QObject> receiver;
    Completion done;
    Afterwards afterwards = Afterwards::keepEngine;
};

struct RecognitionQueue::State {
    QString label;
    Importance importance;
    EngineFactory factory;
    std::chrono::milliseconds idleTime{0};

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> jobs;
    bool running = false;
    bool stopping = false;
    std::atomic<bool> cancel{false};
    // Hands the outcome to the main thread: exactly once per job, and never after the queue is gone.
    void deliver(Job& job, OCROutcome outcome) {
        Completion done = std::move(job.done);
        job.done = nullptr;
        if (!done || job.receiver.isNull())
            return;
        // Posted to the application object, which outlives every receiver; the receiver itself is
        // checked on the main thread, the only place where it can be deleted.
        QCoreApplication* app = QCoreApplication::instance();
        if (!app)
            return;
        QMetaObject::invokeMethod(
            app,
            [receiver = job.receiver, done = std::move(done), outcome = std::move(outcome)] {
                if (receiver)
                    done(outcome);
            },
            Qt::QueuedConnection);
    }
};

RecognitionQueue::RecognitionQueue(QString label, Importance importance, EngineFactory factory,
                                   std::chrono::milliseconds idleTime)
    : m_state(std::make_shared<State>()) {
    m_state->label = std::move(label);
    m_state->importance = importance;
    m_state->factory = std::move(factory);
    m_state->idleTime = std::max(idleTime, std::chrono::milliseconds(0));
    std::promise<void> finished;
    m_finished = finished.get_future();
    m_thread = std::thread(&RecognitionQueue::run, m_state, std::move(finished));
}

RecognitionQueue::~RecognitionQueue() {
    shutdown();
}

const QString& RecognitionQueue::label() const {
    return m_state->label;
}

void RecognitionQueue::submit(Input input, QObject* receiver, Completion done, Afterwards afterwards) {
    Job job{std::move(input), receiver, std::move(done), afterwards};
    {
        std::lock_guard lock(m_state->mutex);
        if (!m_state->stopping) {
            m_state->jobs.push_back(std::move(job));
            m_state->wake.notify_one();
            return;
        }
    }
    m_state->deliver(job, cancelled());
}

int RecognitionQueue::pending() const {
    std::lock_guard lock(m_state->mutex);
    return int(m_state->jobs.size()) + (m_state->running ? 1 : 0);
}

void RecognitionQueue::stop() {
    std::deque<Job> waiting;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->stopping)
            return;
        m_state->stopping = true;
        m_state->cancel = true;
        waiting.swap(m_state->jobs);
        m_state->wake.notify_one();
    }
    for (Job& job : waiting)
        m_state->deliver(job, cancelled());
}

bool RecognitionQueue::shutdown(std::chrono::milliseconds grace) {
    stop();
    if (!m_thread.joinable())
        return !m_finished.valid() || m_finished.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    // The engine checks the cancellation between words; page layout does not, so allow a moment.
    if (m_finished.wait_for(grace) == std::future_status::ready) {
        m_thread.join();
        return true;
    }
    m_thread.detach();
    return false;
}

void RecognitionQueue::run(std::shared_ptr<State> state, std::promise<void> finished) {
    const QByteArray name = (QStringLiteral("ocr-") + state->label.section(u'.', -1)).left(15).toUtf8();
    pthread_setname_np(pthread_self(), name.constData());
    if (state->importance == Importance::utility)
        setpriority(PRIO_PROCESS, gettid(), 10);

    std::unique_ptr<OCREngine> engine;
    const auto hasWork = [&] { return state->stopping || !state->jobs.empty(); };
    for (;;) {
        Job job;
        {
            std::unique_lock lock(state->mutex);
            if (engine && !state->wake.wait_for(lock, state->idleTime, hasWork)) {
                // Idle for idleTime: the engine goes. A job arriving meanwhile waits in the
                // queue and gets a new engine on the next turn.
                lock.unlock();
                release(engine);
                continue;
            }
            state->wake.wait(lock, hasWork);
            if (state->stopping)
                break;
            job = std::move(state->jobs.front());
            state->jobs.pop_front();
            state->running = true;
        }

        OCROutcome outcome = cancelled();
        try {
            if (!engine)
                engine = state->factory();
            QImage image;
            if (const QImage* given = std::get_if<QImage>(&job.input))
                image = *given;
            else
                image = QImage::fromData(std::get<QByteArray>(job.input));
            // The encoded data is not needed once decoded.
            job.input = QImage();
            if (image.isNull())
                outcome = OCRError{QStringLiteral("无法读取图像")};
            else if (!engine)
                outcome = OCRError{QStringLiteral("文字识别引擎不可用")};
            else
                outcome = engine->recognize(image, state->cancel);
        } catch (const std::exception& error) {
            outcome = OCRError{QString::fromLocal8Bit(error.what())};
        } catch (...) {
            outcome = OCRError{QStringLiteral("文字识别未能完成")};
        }
        state->deliver(job, std::move(outcome));
        bool releaseNow = false;
        {
            std::lock_guard lock(state->mutex);
            state->running = false;
            releaseNow = job.afterwards == Afterwards::releaseEngine && state->jobs.empty();
        }
        if (releaseNow)
            release(engine);
    }
    release(engine);
    finished.set_value();
}
