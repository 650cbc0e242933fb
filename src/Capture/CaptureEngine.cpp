/*
 * Captures displays and windows on a thread of its own, so that the main thread stays free during
 * a grab. A request notes our own visible windows, passes the gate and is queued to the worker;
 * its result is queued back to the engine's thread, where the gate is released before the caller
 * is told. The worker alone uses the grabber, the cached screen content and the idle timer that
 * frees the grabber's buffers. Warming up is queued to the worker directly, without the gate. On
 * destruction the thread must end before the worker is deleted.
 */
#include "Capture/CaptureEngine.h"

#include "Capture/ContentCache.h"
#include "Platform/Displays.h"

#include <QGuiApplication>
#include <QPointer>
#include <QTimer>
#include <QWindow>

#include <algorithm>

namespace {

// A window that vanishes during the grab gives the same error as one that was never listed, so
// callers have a single case to handle.
CaptureFailure failureOf(const ScreenGrabber::Error& error) {
    if (error.kind == ScreenGrabber::Error::Kind::windowGone)
        return CaptureError::windowNotFound;
    return CaptureFailure::platform(error.message);
}

// The handle is tested first because winId() would create a native window for one that has none.
// Qt's window list belongs to the main thread, so this must be called there and not from the
// worker.
std::vector<std::uint32_t> visibleTopLevelWindows() {
    std::vector<std::uint32_t> windows;
    for (QWindow* window : QGuiApplication::topLevelWindows())
        if (window->isVisible() && window->handle())
            windows.push_back(std::uint32_t(window->winId()));
    return windows;
}

// Tests and benchmarks shorten the wait before the buffers go, so as not to idle for it.
std::chrono::milliseconds buffersIdleTime() {
#ifdef LARKSPAN_TEST_HOOKS
    // Only a positive number counts: "50" gives 50 ms, while "0", "-5" or text that is no number
    // falls back to the default.
    bool ok = false;
    const int ms = qEnvironmentVariableIntValue("LARKSPAN_CAPTURE_BUFFERS_IDLE_MS", &ok);
    if (ok && ms > 0)
        return std::chrono::milliseconds(ms);
#endif
    return CaptureEngine::defaultBuffersIdleTime;
}

} // namespace

// Lives on the capture thread and owns everything used there.
class CaptureEngine::Worker : public QObject {
public:
    Worker(GrabberFactory makeGrabber, Clock clock, std::chrono::milliseconds buffersIdleTime)
        : m_makeGrabber(std::move(makeGrabber)), m_cache(std::move(clock)) {
        m_idle.setSingleShot(true);
        m_idle.setInterval(buffersIdleTime);
        connect(&m_idle, &QTimer::timeout, this, [this] {
            if (m_grabber)
                m_grabber->releaseBuffers();
        });
    }

    // After each use of the grabber, on the capture thread: its buffers are kept for the next
    // capture, for a while when an idle time is set.
    void used() {
        // Starting a running timer begins its wait anew. With an idle time of 5000 ms, uses at 0
        // and 3000 ms free the buffers at 8000 ms. An interval of zero never starts the timer, so
        // the buffers are kept.
        if (m_idle.interval() > 0)
            m_idle.start();
    }
    void stopIdleTimer() { m_idle.stop(); }

    // Made at first use and not in the constructor, which runs on the thread that creates the
    // engine. The grabber is thus created on the capture thread, where it is used.
    ScreenGrabber& grabber() {
        if (!m_grabber)
            m_grabber = m_makeGrabber();
        return *m_grabber;
    }

    std::variant<ScreenGrabber::Content, CaptureFailure> content() {
        return m_cache.get([this]() -> std::variant<ScreenGrabber::Content, CaptureFailure> {
            auto fetched = grabber().content();
            if (auto* error = std::get_if<ScreenGrabber::Error>(&fetched))
                return failureOf(*error);
            return std::get<ScreenGrabber::Content>(std::move(fetched));
        });
    }

    // When a shade is given, backdrop must point to a valid slot, as it is written without a test.
    // On failure the slot is left untouched.
    Result display(std::uint32_t id, bool showsCursor, const std::vector<std::uint32_t>& hidden,
                   const ScreenGrabber::Shade* shade = nullptr,
                   std::shared_ptr<ScreenGrabber::Backdrop>* backdrop = nullptr) {
        auto fetched = content();
        if (auto* failure = std::get_if<CaptureFailure>(&fetched))
            return *failure;
        const auto& displays = std::get<ScreenGrabber::Content>(fetched).displays;
        auto it = std::find_if(displays.begin(), displays.end(), [id](const auto& d) { return d.id == id; });
        // Without RandR monitors the root is the one display, whatever its name.
        if (it == displays.end() && displays.size() == 1 && displays.front().id == 0)
            it = displays.begin();
        if (it == displays.end())
            return CaptureError::displayNotFound;
        if (!shade)
            return toResult(grabber().grabRoot(it->rect, showsCursor, hidden));
        auto grab = grabber().grabRootShaded(it->rect, showsCursor, hidden, *shade);
        if (auto* error = std::get_if<ScreenGrabber::Error>(&grab))
            return failureOf(*error);
        auto& shaded = std::get<ScreenGrabber::ShadedGrab>(grab);
        *backdrop = std::move(shaded.backdrop);
        return std::move(shaded.image);
    }

    // Looks for the window in the kept content before grabbing. If the kept list is {5, 7} and
    // window 9 has opened since, the first look misses it, the cache is emptied, and the second
    // look finds it in the fresh list. A failed fetch is returned at once, without a second try.
    Result window(std::uint32_t id, bool showsCursor, const std::vector<std::uint32_t>& hidden) {
        const auto listed = [this, id]() -> std::variant<bool, CaptureFailure> {
            auto fetched = content();
            if (auto* failure = std::get_if<CaptureFailure>(&fetched))
                return *failure;
            const auto& windows = std::get<ScreenGrabber::Content>(fetched).windows;
            return std::find(windows.begin(), windows.end(), id) != windows.end();
        };
        auto found = listed();
        // The kept list may be older than the window: one fresh look before calling it gone.
        if (const bool* isListed = std::get_if<bool>(&found); isListed && !*isListed) {
            m_cache.forget();
            found = listed();
        }
        if (auto* failure = std::get_if<CaptureFailure>(&found))
            return *failure;
        if (!std::get<bool>(found))
            return CaptureError::windowNotFound;
        return toResult(grabber().grabWindow(id, showsCursor, hidden));
    }

private:
    static Result toResult(ScreenGrabber::Result<QImage> grabbed) {
        if (auto* error = std::get_if<ScreenGrabber::Error>(&grabbed))
            return failureOf(*error);
        return std::get<QImage>(std::move(grabbed));
    }

    GrabberFactory m_makeGrabber;
    std::unique_ptr<ScreenGrabber> m_grabber;
    ContentCache<ScreenGrabber::Content, CaptureFailure> m_cache;
    // Being a child of the worker, the timer moves to the capture thread with it; a timer cannot
    // be started from a thread other than its own.
    QTimer m_idle{this};
};

CaptureEngine::CaptureEngine(QObject* parent)
    : CaptureEngine([] { return ScreenGrabber::create(); }, [] { return std::chrono::steady_clock::now(); },
                    buffersIdleTime(), parent) {}

CaptureEngine::CaptureEngine(GrabberFactory makeGrabber, Clock clock,
                             std::chrono::milliseconds buffersIdleTime, QObject* parent)
    : QObject(parent), ownWindows(visibleTopLevelWindows),
      m_worker(new Worker(std::move(makeGrabber), std::move(clock), buffersIdleTime)) {
    m_thread.setObjectName(QStringLiteral("ink.moro.larkspan.capture"));
    // The worker is created without a parent, because Qt does not move an object that has one. The
    // destructor therefore deletes it by hand.
    m_worker->moveToThread(&m_thread);
    // The idle timer belongs to the capture thread and is stopped there, as the thread ends.
    Worker* worker = m_worker;
    connect(
        &m_thread, &QThread::finished, m_worker, [worker] { worker->stopIdleTimer(); }, Qt::DirectConnection);
    m_thread.start();
}

CaptureEngine::~CaptureEngine() {
    // A job in progress is finished first, so its use of the engine stays valid until wait()
    // returns. Jobs still queued are not run, and results not yet delivered are dropped with the
    // engine, so their completions are never called.
    m_thread.quit();
    m_thread.wait();
    // The thread has ended: the worker (and with it the X connection and the shared-memory
    // segment) can go from here.
    delete m_worker;
}

// Returns at once. The outcome is ignored here. The use is counted so that the buffers are also
// freed when no capture follows.
void CaptureEngine::prepare() {
    Worker* worker = m_worker;
    QMetaObject::invokeMethod(
        m_worker,
        [worker] {
            (void)worker->grabber().prepare();
            worker->used();
        },
        Qt::QueuedConnection);
}

void CaptureEngine::captureDisplay(std::uint32_t displayID, bool showsCursor, QObject* receiver,
                                   Completion done) {
    // The window list is taken while the closure is built, on the caller's thread, and shows the
    // windows as they are at the request. An empty ownWindows function means that nothing is
    // hidden.
    run([displayID, showsCursor, hidden = ownWindows ? ownWindows() : std::vector<std::uint32_t>()](
            Worker& worker) { return worker.display(displayID, showsCursor, hidden); },
        receiver, std::move(done));
}

void CaptureEngine::captureDisplayShaded(std::uint32_t displayID, bool showsCursor,
                                         const ScreenGrabber::Shade& shade, QObject* receiver,
                                         ShadedCompletion done) {
    // Filled on the capture thread before the completion is queued back.
    auto backdrop = std::make_shared<std::shared_ptr<ScreenGrabber::Backdrop>>();
    // The shade is copied into the job, since the caller's reference may end before the job runs.
    // The shared slot keeps the backdrop alive between the two threads; after a failure it is
    // still null when handed to the caller.
    run(
        [displayID, showsCursor, shade, backdrop,
         hidden = ownWindows ? ownWindows() : std::vector<std::uint32_t>()](Worker& worker) {
            return worker.display(displayID, showsCursor, hidden, &shade, backdrop.get());
        },
        receiver,
        [backdrop, done = std::move(done)](Result result) {
            if (done)
                done(std::move(result), std::move(*backdrop));
        });
}

void CaptureEngine::captureWindow(std::uint32_t windowID, bool showsCursor, QObject* receiver,
                                  Completion done) {
    run([windowID, showsCursor, hidden = ownWindows ? ownWindows() : std::vector<std::uint32_t>()](
            Worker& worker) { return worker.window(windowID, showsCursor, hidden); },
        receiver, std::move(done));
}

void CaptureEngine::run(std::function<Result(Worker&)> job, QObject* receiver, Completion done) {
    // A null QPointer alone could mean either that no receiver was given or that it has been
    // destroyed. The flag tells them apart: without a receiver the completion is always called,
    // with one only while it lives.
    const bool guarded = receiver != nullptr;
    QPointer<QObject> guard(receiver);
    // The closure may have to wait for its turn, so it owns all it needs. Each pass through the
    // gate must be followed by one release, or later requests could be left waiting.
    m_gate.acquire([this, job = std::move(job), guarded, guard, done = std::move(done)]() mutable {
        Worker* worker = m_worker;
        QMetaObject::invokeMethod(
            worker,
            [this, worker, job = std::move(job), guarded, guard, done = std::move(done)]() mutable {
                Result result = job(*worker);
                worker->used();
                // Back on the main thread; dropped with the engine if it is gone by then.
                QMetaObject::invokeMethod(
                    this,
                    [this, result = std::move(result), guarded, guard, done = std::move(done)]() mutable {
                        // The gate goes on before the caller hears of the result, failure or not.
                        m_gate.release();
                        if (done && (!guarded || guard))
                            done(std::move(result));
                    },
                    Qt::QueuedConnection);
            },
            Qt::QueuedConnection);
    });
}

// The result is optional, so a caller must test it before using it as a display number.
std::optional<std::uint32_t> CaptureEngine::displayID(const QScreen& screen) {
    return Displays::identifier(screen);
}

bool CaptureEngine::isDisplayAsleep() {
    return Displays::isAsleep();
}
