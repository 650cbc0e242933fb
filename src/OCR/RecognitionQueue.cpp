#include "OCR/RecognitionQueue.h"

#include <QPointer>

#include <algorithm>
#include <atomic>
#include <exception>
#include <malloc.h>
#include <stop_token>
#include <utility>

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

    // Hands the outcome to the main thread: exactly once, and only while the receiver exists.
    void deliver(OCROutcome outcome) {
        Completion call = std::exchange(done, nullptr);
        if (!call)
            return;
        WorkQueue::deliver(receiver,
                           [call = std::move(call), outcome = std::move(outcome)] { call(outcome); });
    }
};

RecognitionQueue::RecognitionQueue(QString label, Importance importance, EngineFactory factory,
                                   std::chrono::milliseconds idleTime)
    : m_label(std::move(label)), m_factory(std::move(factory)),
      m_work(m_label, WorkQueue::Options{
                          importance, (QStringLiteral("ocr-") + m_label.section(u'.', -1)).toUtf8(),
                          std::max(idleTime, std::chrono::milliseconds(0)), [this] { releaseEngine(); }}) {}

// The work queue, going next, joins the thread.
RecognitionQueue::~RecognitionQueue() {
    stop();
}

const QString& RecognitionQueue::label() const {
    return m_label;
}

void RecognitionQueue::submit(Input input, QObject* receiver, Completion done, Afterwards afterwards) {
    auto job = std::make_shared<Job>(Job{std::move(input), receiver, std::move(done), afterwards});
    m_work.post([this, job](std::stop_token stop) { recognize(*job, std::move(stop)); },
                [job] { job->deliver(cancelled()); });
}

int RecognitionQueue::pending() const {
    return m_work.pending();
}

bool RecognitionQueue::hasStopped() const {
    return m_work.hasStopped();
}

void RecognitionQueue::stop() {
    m_work.stop(WorkQueue::Waiting::drop);
}

bool RecognitionQueue::stopBy(WorkQueue::Clock::time_point deadline) {
    stop();
    return m_work.waitUntilStopped(deadline);
}

bool RecognitionQueue::shutdown(std::chrono::milliseconds grace) {
    return stopBy(WorkQueue::Clock::now() + std::max(grace, std::chrono::milliseconds(0)));
}

void RecognitionQueue::releaseEngine() {
    release(m_engine);
}

void RecognitionQueue::recognize(Job& job, std::stop_token stop) {
    if (stop.stop_requested()) {
        job.deliver(cancelled());
        return;
    }
    // The engine's cancel hook reads a flag; the queue's stop sets it, also mid-recognition.
    std::atomic<bool> cancel{false};
    std::stop_callback onStop(stop, [&cancel] { cancel = true; });
    OCROutcome outcome = cancelled();
    try {
        if (!m_engine)
            m_engine = m_factory();
        QImage image;
        if (const QImage* given = std::get_if<QImage>(&job.input))
            image = *given;
        else
            image = QImage::fromData(std::get<QByteArray>(job.input));
        // The encoded data is not needed once decoded.
        job.input = QImage();
        if (image.isNull())
            outcome = OCRError{QStringLiteral("无法读取图像")};
        else if (!m_engine)
            outcome = OCRError{QStringLiteral("文字识别引擎不可用")};
        else
            outcome = m_engine->recognize(image, cancel);
    } catch (const std::exception& error) {
        outcome = OCRError{QString::fromLocal8Bit(error.what())};
    } catch (...) {
        outcome = OCRError{QStringLiteral("文字识别未能完成")};
    }
    job.deliver(std::move(outcome));
    if (job.afterwards == Afterwards::releaseEngine && m_work.waiting() == 0)
        releaseEngine();
}
