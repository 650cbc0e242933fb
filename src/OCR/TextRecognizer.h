#pragma once

#include "OCR/OCRResult.h"
#include "OCR/RecognitionQueue.h"

#include <QImage>
#include <QObject>

#include <chrono>

// Text recognition on two serial queues, each with its own engine: a user's recognition never
// waits behind a backlog of screenshots being indexed. No instances.
class TextRecognizer {
public:
    enum class Priority { manual = 0, background = 1 };

    TextRecognizer() = delete;

    // "ink.moro.larkspan.ocr.manual", user-initiated; made on first use, kept for the process.
    // Each queue's engine exists only while the queue has work (see RecognitionQueue).
    static RecognitionQueue& manualQueue();
    // "ink.moro.larkspan.ocr.background", utility; made on first use, kept for the process.
    static RecognitionQueue& backgroundQueue();
    static RecognitionQueue& queue(Priority priority);

    // Recognises image on the queue of priority; done runs on the main thread while receiver exists.
    static void recognize(const QImage& image, Priority priority, QObject* receiver,
                          RecognitionQueue::Completion done);

    // Ends the queues made so far: every running recognition cancelled first, then each thread
    // waited for until the deadline. Makes no queue; later submissions complete as cancelled.
    // True when every thread has ended (and is joined); a thread still in a recognition that
    // has not yet looked at the cancellation stays running, to end with the process.
    static bool shutdown(WorkQueue::Clock::time_point deadline);
    // What the quit gives the recognition threads, together.
    static constexpr std::chrono::milliseconds quitGrace{250};
    // Cancels the running recognitions and the waiting ones without waiting; the quit does this
    // by itself when nothing has called shutdown().
    static void stop();

    // Recognises a blank 16 x 16 image on the background queue and releases that engine, so
    // the library is set up and its language data read before the first real request.
    // Returns at once.
    static void warmUp();
};
