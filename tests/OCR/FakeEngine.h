/*
 * Lets a test steer a recognition engine that runs on another thread and see how far it has got.
 * The test and the engine share one FakeScript: the engine counts itself in and waits there, while
 * the test sets gates and holds, waits for the counts and lets the work go on. One mutex and one
 * condition variable serve all of these waits, so each change that may end one wakes every waiter.
 * The factory and its engines share ownership of the script, so it lives as long as any of them.
 */
#pragma once

#include "OCR/OCREngine.h"
#include "OCR/RecognitionQueue.h"

#include <QImage>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

// A stand-in for the recognition engine: answers from a script, and can hold a recognition
// until the test releases it (or the queue cancels it). The making and the deletion of an
// engine can be held the same way, at a gate.
struct FakeScript {
    struct Gate {
        bool closed = false;
        // Counts the threads inside pass(), and so tells waitAt() that one has arrived.
        int waiting = 0;
    };

    std::mutex mutex;
    std::condition_variable changed;
    std::function<OCROutcome(const QImage&)> answer = [](const QImage&) { return OCRResult{}; };
    bool holding = false;
    // Permits add up: one given before anything is held lets the next held recognition through at
    // once.
    int permits = 0;
    int blocked = 0;
    int calls = 0;
    int enginesMade = 0;
    int enginesReleased = 0;
    std::thread::id engineThread;
    Gate making;
    Gate releasing;

    // Nobody waits for a gate to close, so no wake-up is needed. Close it before the work starts,
    // because a thread that passes an open gate does not stop and waitAt() would miss it.
    void close(Gate& gate) {
        std::lock_guard lock(mutex);
        gate.closed = true;
    }
    void open(Gate& gate) {
        std::lock_guard lock(mutex);
        gate.closed = false;
        changed.notify_all();
    }
    bool waitAt(Gate& gate, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return gate.waiting > 0; });
    }
    // Called by the queue's thread: waits while the gate is closed.
    void pass(Gate& gate) {
        std::unique_lock lock(mutex);
        ++gate.waiting;
        changed.notify_all();
        // There is no time limit, so a closed gate must be opened again or the thread, and whoever
        // joins it, waits forever.
        changed.wait(lock, [&] { return !gate.closed; });
        --gate.waiting;
    }
    int made() {
        std::lock_guard lock(mutex);
        return enginesMade;
    }
    int released() {
        std::lock_guard lock(mutex);
        return enginesReleased;
    }

    void hold() {
        std::lock_guard lock(mutex);
        // Affects recognitions that begin after this. One that has already passed the check runs
        // on.
        holding = true;
    }
    void release() {
        std::lock_guard lock(mutex);
        holding = false;
        changed.notify_all();
    }
    // Lets one held recognition go on; later ones stay held.
    void releaseOne() {
        std::lock_guard lock(mutex);
        ++permits;
        changed.notify_all();
    }
    bool waitBlocked(int count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex);
        // Returns false if fewer than count recognitions are held when the time runs out.
        return changed.wait_for(lock, timeout, [&] { return blocked >= count; });
    }
    int callCount() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

class FakeEngine : public OCREngine {
public:
    explicit FakeEngine(std::shared_ptr<FakeScript> script) : m_script(std::move(script)) {}
    ~FakeEngine() override {
        // pass() takes the mutex itself, so it runs before the lock below: taking it twice on one
        // thread would deadlock. The release is counted only once the gate is open.
        m_script->pass(m_script->releasing);
        std::lock_guard lock(m_script->mutex);
        ++m_script->enginesReleased;
        m_script->changed.notify_all();
    }

    OCROutcome recognize(const QImage& image, const std::atomic<bool>& cancelled) override {
        std::function<OCROutcome(const QImage&)> answer;
        {
            std::unique_lock lock(m_script->mutex);
            ++m_script->calls;
            if (m_script->holding) {
                ++m_script->blocked;
                m_script->changed.notify_all();
                // Cancelling sets an atomic flag and does not signal the condition variable, so
                // the wait wakes every 5 ms to look at it.
                while (m_script->holding && m_script->permits == 0 && !cancelled.load())
                    m_script->changed.wait_for(lock, std::chrono::milliseconds(5));
                if (m_script->permits > 0)
                    --m_script->permits;
                --m_script->blocked;
            }
            // Copied under the mutex and called after it is released, so a slow answer does not
            // block the test's calls to the script.
            answer = m_script->answer;
        }
        // Cancelling wins even if the recognition was released in the meantime. The call has been
        // counted all the same.
        if (cancelled.load())
            return OCRError{QStringLiteral("文字识别已取消")};
        return answer(image);
    }

private:
    std::shared_ptr<FakeScript> m_script;
};

inline RecognitionQueue::EngineFactory fakeFactory(std::shared_ptr<FakeScript> script) {
    return [script] {
        // An engine counts as made after it has passed the gate, so made() does not include one
        // that is still held.
        script->pass(script->making);
        {
            std::lock_guard lock(script->mutex);
            ++script->enginesMade;
            script->engineThread = std::this_thread::get_id();
        }
        return std::make_unique<FakeEngine>(script);
    };
}

inline OCRResult linesOf(std::initializer_list<const char16_t*> texts) {
    OCRResult result;
    double y = 0.9;
    for (const char16_t* text : texts) {
        // Each line sits 0.2 lower than the one before: the rectangles start at y = 0.8, 0.6, 0.4
        // and so on. A sixth line would fall below 0.
        result.lines.push_back(OCRLine{QString::fromUtf16(text), QRectF(0.1, y - 0.1, 0.5, 0.08)});
        y -= 0.2;
    }
    return result;
}

inline QImage sampleImage(QColor color = Qt::white) {
    QImage image(64, 32, QImage::Format_ARGB32);
    // A new QImage holds undefined pixels, so the fill is what makes the sample the same each
    // time.
    image.fill(color);
    return image;
}
