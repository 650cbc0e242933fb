#include "OCR/TextRecognizer.h"

#include "OCR/TesseractEngine.h"

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

std::vector<RecognitionQueue*>& madeQueues() {
    static std::vector<RecognitionQueue*> queues;
    return queues;
}

void stopAllWhenQuitting(RecognitionQueue* queue) {
    madeQueues().push_back(queue);
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || madeQueues().size() > 1)
        return;
    QObject::connect(app, &QCoreApplication::aboutToQuit, [] { TextRecognizer::stop(); });
}

RecognitionQueue* makeQueue(const char* label, RecognitionQueue::Importance importance) {
    // Opened here, on the main thread, before any engine thread exists.
    TesseractEngine::loadLibrary();
    // The user waits on a manual recognition: two readers share its lines. The background
    // indexing has all the time it needs, and keeps to one core.
    const int lineReaders = importance == RecognitionQueue::Importance::userInitiated ? 2 : 1;
    // Never deleted: the queue is stopped when the application quits, and a static destructor
    // would run after the library's own globals may be gone.
    auto* queue = new RecognitionQueue(QString::fromLatin1(label), importance, [lineReaders] {
        return std::make_unique<TesseractEngine>(lineReaders);
    });
    stopAllWhenQuitting(queue);
    return queue;
}

} // namespace

RecognitionQueue& TextRecognizer::manualQueue() {
    static RecognitionQueue* queue =
        makeQueue("ink.moro.larkspan.ocr.manual", RecognitionQueue::Importance::userInitiated);
    return *queue;
}

RecognitionQueue& TextRecognizer::backgroundQueue() {
    static RecognitionQueue* queue =
        makeQueue("ink.moro.larkspan.ocr.background", RecognitionQueue::Importance::utility);
    return *queue;
}

// Stops every queue first and only then waits for them, so quitting waits for one engine at most.
bool TextRecognizer::shutdown(WorkQueue::Clock::time_point deadline) {
    stop();
    bool ended = true;
    for (RecognitionQueue* q : madeQueues())
        ended = q->stopBy(deadline) && ended;
    return ended;
}

void TextRecognizer::stop() {
    for (RecognitionQueue* q : madeQueues())
        q->stop();
}

RecognitionQueue& TextRecognizer::queue(Priority priority) {
    return priority == Priority::manual ? manualQueue() : backgroundQueue();
}

void TextRecognizer::recognize(const QImage& image, Priority priority, QObject* receiver,
                               RecognitionQueue::Completion done) {
    queue(priority).submit(image, receiver, std::move(done));
}

void TextRecognizer::warmUp() {
    QImage blank(16, 16, QImage::Format_ARGB32_Premultiplied);
    blank.fill(Qt::white);
    // The engine goes right afterwards: what stays is the library's first-use set-up and its
    // language data in the page cache, so a later engine is made quickly without one being
    // kept all day. The manual queue makes its engine on first use.
    backgroundQueue().submit(blank, nullptr, {}, RecognitionQueue::Afterwards::releaseEngine);
}
