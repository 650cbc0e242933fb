#pragma once

#include "OCR/OCREngine.h"

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <variant>

// A serial recognition queue: one thread, running one job at a time in submission order. Its
// engine is made on that thread when work arrives and released once the queue has been idle
// for idleTime: an engine holds tens of megabytes that a tray utility must not keep all day.
// Every job completes exactly once; its completion runs on the main thread, and only while its
// receiver still exists.
class RecognitionQueue {
public:
    using EngineFactory = std::function<std::unique_ptr<OCREngine>()>;
    using Completion = std::function<void(const OCROutcome&)>;
    // An image, or encoded image data that the queue's thread decodes.
    using Input = std::variant<QImage, QByteArray>;

    enum class Importance { userInitiated, utility };
    // What becomes of the engine after a job when no other job is waiting.
    enum class Afterwards { keepEngine, releaseEngine };

    static constexpr std::chrono::milliseconds defaultIdleTime{30'000};

    RecognitionQueue(QString label, Importance importance, EngineFactory factory,
                     std::chrono::milliseconds idleTime = defaultIdleTime);
    // Cancels the running recognition and stops the thread without waiting it out.
    ~RecognitionQueue();
    RecognitionQueue(const RecognitionQueue&) = delete;
    RecognitionQueue& operator=(const RecognitionQueue&) = delete;

    const QString& label() const;

    // Queues a recognition. Without a receiver the outcome is discarded (warm-up). With
    // releaseEngine, the engine goes right after this job unless more work is waiting.
    void submit(Input input, QObject* receiver, Completion done,
                Afterwards afterwards = Afterwards::keepEngine);

    // Cancels the running job and completes the waiting ones as cancelled; returns at once.
    void stop();
    // stop(), then ends the thread. Waits at most grace for a recognition that does not notice
    // the cancellation (page layout, the engine's set-up); such a thread is left to finish on its
    // own. Answers whether the thread has ended.
    bool shutdown(std::chrono::milliseconds grace = std::chrono::seconds(2));

    // Jobs queued or running.
    int pending() const;

private:
    struct Job;
    struct State;
    static void run(std::shared_ptr<State> state, std::promise<void> finished);

    // Shared with the thread, which may outlive the queue when it cannot be stopped in time.
    std::shared_ptr<State> m_state;
    std::thread m_thread;
    std::future<void> m_finished;
};
