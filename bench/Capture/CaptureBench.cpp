// Display grab timings of the capture engine on a private Xvfb at 1920x1080 and 3840x2160:
// from the request on the main thread to the QImage back on the main thread, through MIT-SHM
// and through plain GetImage; the first grab after launch with and without the launch-time
// preparation, and after the buffers were released for idleness; resident memory over 1,000 grabs;
// and whether the shared segment is gone after.
#include "Capture/CaptureEngine.h"
#include "Capture/PrivateServer.h"
#include "support/SharedSegments.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// The display the private server lists first (Qt itself runs offscreen here).
std::uint32_t g_display = 0;

// Turns the engine's callback into a blocking call and returns the elapsed milliseconds, for a
// failed grab too. The callback writes to a local by reference, so the function must not return
// before the result has arrived.
double grabMs(CaptureEngine& engine, bool* ok = nullptr) {
    QElapsedTimer timer;
    timer.start();
    std::optional<CaptureEngine::Result> result;
    engine.captureDisplay(g_display, false, nullptr, [&](CaptureEngine::Result r) { result = std::move(r); });
    // Events have to be processed here for the result to be handed over on this thread; the 5 ms
    // limit makes the loop look at result again even when nothing else happens.
    while (!result)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    // Read before the result is examined, so printing a failure does not count towards the grab.
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    if (ok)
        *ok = std::holds_alternative<QImage>(*result);
    if (std::holds_alternative<CaptureFailure>(*result))
        std::fprintf(stderr, "grab failed: %s\n", qPrintable(std::get<CaptureFailure>(*result).description()));
    return ms;
}

// Resident memory of this process, the engine's included, or -1 if it cannot be read. For "VmRSS:
// 51200 kB", mid(6) drops the label and the first word left is 51200.
long residentKb() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

// The grabber is made when the returned function is called, not here; transfer is captured by
// value because the function outlives this call.
CaptureEngine::GrabberFactory grabber(ScreenGrabber::Transfer transfer) {
    return [transfer] { return ScreenGrabber::create(transfer); };
}

CaptureEngine::Clock clock() {
    return [] { return std::chrono::steady_clock::now(); };
}

// Each case has an engine in a scope of its own, so it is destroyed before the next case starts.
// The server is declared first and therefore outlives them all.
void measure(QSize size, int warmRounds, bool memoryRun) {
    PrivateServer server(size);
    if (!server.isRunning()) {
        std::printf("Xvfb did not start at %dx%d\n", size.width(), size.height());
        return;
    }
    std::printf("\n%dx%d\n", size.width(), size.height());
    {
        auto lister = ScreenGrabber::create();
        auto content = lister->content();
        if (auto* listed = std::get_if<ScreenGrabber::Content>(&content); listed && !listed->displays.empty())
            g_display = listed->displays.front().id;
    }
    {
        CaptureEngine cold(grabber(ScreenGrabber::Transfer::sharedMemory), clock());
        std::printf("  first grab, no preparation:          %7.1f ms\n", grabMs(cold));
    }
    {
        CaptureEngine prepared(grabber(ScreenGrabber::Transfer::sharedMemory), clock());
        prepared.prepare();
        // Outside the timer in grabMs, so the pause is not part of the printed figure.
        QThread::msleep(500); // launch goes on meanwhile
        std::printf("  first grab after launch preparation: %7.1f ms\n", grabMs(prepared));
    }
    {
        // The buffers go after an idle time: 30 s in the application, 300 ms here.
        CaptureEngine engine(grabber(ScreenGrabber::Transfer::sharedMemory), clock(), std::chrono::milliseconds(300));
        engine.prepare();
        grabMs(engine);
        std::vector<double> times;
        long held = 0, released = 0;
        int segments = 0;
        for (int i = 0; i < 5; ++i) {
            // Untimed: it puts the buffers to use again, so that the 600 ms pause, twice the idle
            // limit, leads to a fresh release. Memory and segments are read before the timed grab,
            // which needs buffers again. The printed memory and segment figures come from the last
            // round, the median from all five.
            grabMs(engine);
            held = residentKb();
            QThread::msleep(600);
            released = residentKb();
            segments = sharedSegments();
            times.push_back(grabMs(engine));
        }
        std::printf("  first grab after the idle release:   %7.1f ms median of 5 (resident %ld kB -> %ld kB, "
                    "%d segments, when released)\n",
                    stats(times).median, held, released, segments);
    }
    for (auto transfer : {ScreenGrabber::Transfer::sharedMemory, ScreenGrabber::Transfer::plain}) {
        CaptureEngine engine(grabber(transfer), clock());
        engine.prepare();
        // Keeps the cost of the first grab out of the warm series.
        grabMs(engine);
        // Plain transfer gets a fifth of the rounds but at least 5: 50 becomes 10 and 30 becomes
        // 6.
        const int rounds = transfer == ScreenGrabber::Transfer::plain ? std::max(5, warmRounds / 5) : warmRounds;
        std::vector<double> times;
        for (int i = 0; i < rounds; ++i)
            times.push_back(grabMs(engine));
        const Stats s = stats(times);
        std::printf("  warm %-6s request to QImage:      median %6.1f ms, p95 %6.1f ms, min %6.1f ms (%d grabs)\n",
                    transfer == ScreenGrabber::Transfer::plain ? "plain" : "SHM", s.median, s.p95, s.min, rounds);
    }
    if (memoryRun) {
        long before = 0;
        {
            CaptureEngine engine(grabber(ScreenGrabber::Transfer::sharedMemory), clock());
            engine.prepare();
            // Lets memory settle before the baseline is read, so the difference shows growth over
            // the 1,000 grabs and not the first allocations.
            for (int i = 0; i < 20; ++i)
                grabMs(engine);
            before = residentKb();
            for (int i = 0; i < 1000; ++i)
                grabMs(engine);
            const long after = residentKb();
            std::printf("  resident memory over 1,000 grabs:    %ld kB -> %ld kB (%+ld kB)\n", before, after, after - before);
            std::printf("  shared segments while running:       %d\n", sharedSegments());
        }
        // The engine's scope has closed by now, so this counts what is left once its destructor
        // has run.
        std::printf("  shared segments after the engine:    %d\n", sharedSegments());
    }
}

} // namespace

int main(int argc, char** argv) {
    // Must come before the application object, which picks its platform plugin when constructed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    measure(QSize(1920, 1080), 50, true);
    measure(QSize(3840, 2160), 30, false);
    return 0;
}
