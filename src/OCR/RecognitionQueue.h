#pragma once

#include "OCR/OCREngine.h"

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <variant>

// A serial recognition queue: one thread owning one engine (made on that thread at its first
// job and kept), running one job at a time in submission order. Every job completes exactly
// once; its completion runs on the main thread, and only while its receiver still exists.
class RecognitionQueue {
public:
    using EngineFactory = std::function<std::unique_ptr<OCREngine>()>;
    using Completion = std::function<void(const OCROutcome&)>;
    // An image, or encoded image data that the queue's thread decodes.
    using Input = std::variant<QImage, QByteArray>;

    enum class Importance { userInitiated, utility };

    RecognitionQueue(QString label, Importance importance, EngineFactory factory);
    // Cancels the running recognition and stops the thread without waiting it out.
    ~RecognitionQueue();
    RecognitionQueue(const RecognitionQueue&) = delete;
    RecognitionQueue& operator=(const RecognitionQueue&) = delete;

    const QString& label() const;

    // Queues a recognition. Without a receiver the outcome is discarded (warm-up).
    void submit(Input input, QObject* receiver, Completion done);

    // Cancels the running job and completes the waiting ones as cancelled; returns at once.
    void stop();
    // stop(), then ends the thread. Waits at most a short while for a recognition that does not
    // notice the cancellation; such a thread is left to finish on its own.
    void shutdown();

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
