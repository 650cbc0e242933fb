#pragma once

#include "Platform/WorkQueue.h"
#include "Storage/CapturedClip.h"

#include <QObject>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

class Pasteboard;

// Polls the pasteboard's change count and reads each change once, a short moment after it
// settled. The reading itself runs on a worker thread (a slow owner must not freeze the
// panel or the hot keys); its result comes back here, on the main thread, where every
// decision is taken. A newer change cuts the running read short, image work included, so
// that the newer copy is read at once.
class PasteboardWatcher : public QObject {
    Q_OBJECT
public:
    static constexpr int interval = 400;  // ms between polls
    static constexpr int tolerance = 200; // ms the poll may drift
    static constexpr int debounce = 60;   // ms from a seen change to the read

    // How long the destructor waits for the reading thread.
    static constexpr std::chrono::milliseconds quitGrace{300};

    explicit PasteboardWatcher(Pasteboard& pasteboard, QObject* parent = nullptr);
    // shutdown() with quitGrace.
    ~PasteboardWatcher() override;

    Pasteboard& pasteboard() const { return m_pasteboard; }

    // The last change count that counts as handled; writers set it after their own writes.
    qint64 consumedCount() const { return m_consumedCount; }
    void setConsumedCount(qint64 count) { m_consumedCount = count; }

    void start();
    void stop();
    // Stops for good: stop(), then the reading thread ends, waited for until the deadline. True
    // when it has ended; one that has not (a step that does not look at the cancellation) is
    // left to end with the process.
    bool shutdown(WorkQueue::Clock::time_point deadline);
    bool isRunning() const { return m_timer.isActive(); }
    // True while a read is on its way.
    bool isReading() const { return m_reading; }
    // True from a tick that saw a change until the read starts.
    bool isReadScheduled() const { return m_pending.isActive(); }

    // Steps of the poll, public for tests. readNow() starts the scheduled read at once.
    void tick();
    void readNow();

    // Runs work on the reading thread, after any read already on its way. Its stop token is
    // requested at shutdown.
    void runInBackground(WorkQueue::Job work);

    // Where a read clip goes.
    std::function<void(const CapturedClip&)> onCapture;
    // Asked with the offered types (none when unavailable) before reading; false skips.
    std::function<bool(const std::optional<QStringList>& types)> shouldCapture;

private:
    void cancelRead();
    void typesArrived(quint64 generation, qint64 count, const std::optional<QStringList>& types);
    void clipArrived(quint64 generation, qint64 count, const std::optional<CapturedClip>& clip);

    Pasteboard& m_pasteboard;
    qint64 m_consumedCount = 0;
    QTimer m_timer;
    QTimer m_pending;
    std::unique_ptr<WorkQueue> m_queue;
    // Requested when the running read is given up.
    std::stop_source m_readStop;
    // A shutdown passed its deadline with the thread still running.
    bool m_late = false;
    quint64 m_generation = 0;
    bool m_reading = false;
    qint64 m_readingCount = 0;
};
