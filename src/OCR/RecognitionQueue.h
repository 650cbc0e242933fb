#pragma once

#include "OCR/OCREngine.h"
#include "Platform/WorkQueue.h"

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <variant>

// A serial recognition queue: one thread, running one job at a time in submission order. Its
// engine is made on that thread when work arrives and released once the queue has been idle
// for idleTime: an engine holds tens of megabytes that a tray utility must not keep all day.
// Every job completes exactly once; its completion runs on the main thread, and only while its
// receiver still exists. The thread is a WorkQueue: stopping cancels the running recognition
// through the engine's cancel hook, and the thread is joined, never left running on its own.
class RecognitionQueue {
public:
    using EngineFactory = std::function<std::unique_ptr<OCREngine>()>;
    using Completion = std::function<void(const OCROutcome&)>;
    // An image, or encoded image data that the queue's thread decodes.
    using Input = std::variant<QImage, QByteArray>;

    using Importance = WorkQueue::Importance;
    // What becomes of the engine after a job when no other job is waiting.
    enum class Afterwards { keepEngine, releaseEngine };

    static constexpr std::chrono::milliseconds defaultIdleTime{30'000};

    RecognitionQueue(QString label, Importance importance, EngineFactory factory,
                     std::chrono::milliseconds idleTime = defaultIdleTime);
    // Cancels the running recognition and joins the thread.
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
    // stop(), then waits for the thread until the deadline; true once it has ended (joined).
    // The engine checks the cancellation between words; page layout and the engine's set-up do
    // not, and a thread still in them keeps running, owned by the queue, joined when it goes.
    bool stopBy(WorkQueue::Clock::time_point deadline);
    // stopBy() at most grace from now.
    bool shutdown(std::chrono::milliseconds grace = std::chrono::seconds(2));

    // Jobs queued or running.
    int pending() const;
    // Whether the queue's thread has ended.
    bool hasStopped() const;

private:
    struct Job;
    void recognize(Job& job, std::stop_token stop);
    // Deletes the engine, on the queue's thread.
    void releaseEngine();

    const QString m_label;
    const EngineFactory m_factory;
    // Made, used and deleted on the queue's thread only.
    std::unique_ptr<OCREngine> m_engine;
    // Last: its thread is joined before the engine goes.
    WorkQueue m_work;
};
