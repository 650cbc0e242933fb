// The capture overlay on a private Xvfb at 3840x2160 (no window manager, some xterm windows),
// the screen frozen as the screenshot service freezes it (with its dimmed backdrop):
//   - begin(frames:mode:format:) to the overlay's first paint on screen (painted, flushed and
//     processed by the server; the backdrop itself shows before it), and the part of it that
//     begin() itself takes;
//   - one pointer move at 4K, from the event to the changed rectangles on screen, against a
//     full repaint of the view;
//   - the window list read at begin() and the element probe's share of begin().
// Before those, what a user feels: the real release binary at 1920x1080 and 3840x2160, from
// the region hot key (XTest) to the frozen, dimmed overlay on the screen and to the complete
// overlay, warm and once the capture buffers have been let go.
// Each figure is wall-clock time; the main thread's processor time is printed beside the main
// ones, since a loaded machine makes the wall clock count waiting for a processor as well.
#include "Annotate/DesktopPicture.h"
#include "App/XSession.h"
#include "Capture/CaptureOverlay.h"
#include "Capture/CaptureOverlayView.h"
#include "Capture/OverlayWindow.h"
#include "Capture/PrivateServer.h"
#include "Capture/WindowIndex.h"
#include "MachineLoad.h"
#include "Platform/Bundle.h"
#include "Platform/UserDefaults.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMouseEvent>
#include <QRandomGenerator>
#include <QPainter>
#include <QScreen>

#include <xcb/xcb.h>

#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

// The server has handled everything sent so far once it answers a request.
void roundTrip() {
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* c = x11->connection();
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

// Counts the paint events of the overlay's views.
class PaintCounter : public QObject {
public:
    int paints = 0;
    // When the last paint began.
    QElapsedTimer lastPaint;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && dynamic_cast<CaptureOverlayView*>(watched)) {
            ++paints;
            lastPaint.start();
        }
        return false;
    }
};

double ms(const QElapsedTimer& timer) { return double(timer.nsecsElapsed()) / 1e6; }

// The main thread's own processor time: on a loaded machine the wall clock also counts the
// time the thread waits for a processor.
double cpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// Handles events until a view has painted (a paint is flushed before processEvents returns);
// the main thread's part ends there. Then waits for the server to have drawn it.
double untilPainted(PaintCounter& counter, int before, const QElapsedTimer& timer) {
    while (counter.paints == before)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    const double mainThread = double(timer.nsecsElapsed()) / 1e6;
    roundTrip();
    return mainThread;
}

// A desktop-like picture: bands of colour with fine noise, so nothing compresses to a fill.
QImage picture(QSize size) {
    QImage image(size, QImage::Format_RGB32);
    auto* random = QRandomGenerator::global();
    for (int y = 0; y < size.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            const int n = int(random->bounded(16));
            line[x] = qRgb((x / 7 + n) & 0xff, (y / 5 + n) & 0xff, ((x + y) / 11) & 0xff);
        }
    }
    return image;
}

void print(const char* what, const Stats& s, const char* goal) {
    std::printf("  %-52s median %6.2f ms, p95 %6.2f ms, min %6.2f ms  (goal %s)\n", what, s.median, s.p95, s.min, goal);
}

// The real release binary in a private X session (openbox, a tray) of the size in XENV_SCREEN:
// the region hot key through XTest until the overlay is on the screen, first frozen and dimmed,
// then complete (the crosshair, the colour panel and the hint drawn as well). The desktop is a
// busy picture with patches: three white ones across it show the dimming, so the whole frame is
// there, not only its first part; a black one on the crosshair's line, a white one under the
// colour panel and one under the hint show the rest. Warm (one capture after the other), after
// 65 s idle (OVERLAY_BENCH_IDLE_S), larkspan's memory at rest, and once more with the capture
// buffers let go before every capture (larkspan told to let them go after a second idle).
int hotKeyToOverlay() {
    using namespace BenchX;
    constexpr xcb_keysym_t kControl = 0xffe3, kTwo = 0x0032;
    const QSize screen = qgetenv("XENV_SCREEN").startsWith("3840") ? QSize(3840, 2160) : QSize(1920, 1080);
    const bool large = screen.width() >= 3840;
    const QList<QRect> patches{QRect(20, screen.height() / 2 + 20, 60, 60),
                               QRect(screen.width() / 2 + 200, 40, 60, 60),
                               QRect(screen.width() - 100, screen.height() - 200, 60, 60)};
    // The pointer rests here; its crosshair crosses the black patch, its colour panel lies on the
    // white one above and beside it, and the hint's pill on the one at the bottom middle.
    const QPoint pointer(screen.width() / 4, screen.height() / 4);
    const QRect crosshairPatch(pointer.x() + 270, pointer.y() - 30, 60, 60);
    const QRect panelPatch(pointer.x() + 10, pointer.y() - 60, 80, 50);
    const QRect hintPatch(screen.width() / 2 - 30, screen.height() - 100, 60, 60);
    QImage picture = desktopPicture(true).scaled(screen, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    {
        QPainter painter(&picture);
        for (const QRect& patch : patches + QList<QRect>{panelPatch, hintPatch})
            painter.fillRect(patch, Qt::white);
        painter.fillRect(crosshairPatch, Qt::black);
    }
    QLabel desktop(nullptr, Qt::Window | Qt::X11BypassWindowManagerHint | Qt::FramelessWindowHint |
                                Qt::WindowStaysOnBottomHint);
    desktop.setPixmap(QPixmap::fromImage(picture));
    desktop.setGeometry(QRect(QPoint(0, 0), screen));
    desktop.show();
    pump(500);
    UserDefaults defaults(Bundle::identifier());
    defaults.set(QStringLiteral("onboarding.completed"), true);
    X x;
    const auto level = [&](QPoint at) {
        const QByteArray pixel = x.pixels(QRect(at, QSize(1, 1)));
        return pixel.size() >= 3 ? int(uchar(pixel[0])) : -1;
    };
    const auto dimmed = [&] {
        for (const QRect& patch : patches)
            if (const int v = level(patch.center()); v <= 150 || v >= 230)
                return false;
        return true;
    };
    // The crosshair lightens the black; the panel and the pill darken the white far below the
    // dimming alone.
    const auto complete = [&] {
        return level(QPoint(crosshairPatch.center().x(), pointer.y())) > 100 &&
               level(pointer + QPoint(24, -24)) < 120 && level(QPoint(screen.width() / 2, screen.height() - 59)) < 120;
    };
    const auto white = [&] {
        for (const QRect& patch : patches)
            if (level(patch.center()) != 255)
                return false;
        return true;
    };
    // Escape until the overlay has gone.
    const auto close = [&] {
        for (int i = 0; i < 10; ++i) {
            x.chord({kEscape});
            if (pumpUntil(white, 500))
                return;
        }
    };
    int rc = 0;
    // Key to dimmed and key to complete, each capture after a rest of restMs.
    const auto measure = [&](int rounds, int restMs, std::vector<double>& toDimmed, std::vector<double>& toComplete) {
        for (int i = 0; i < rounds && rc == 0; ++i) {
            pump(restMs);
            const double pressed = nowMs();
            x.chord({kControl, kShift, kTwo});
            if (!pumpUntil(dimmed, 5000))
                rc = 1;
            toDimmed.push_back(nowMs() - pressed);
            if (!pumpUntil(complete, 5000)) {
                std::fprintf(stderr, "CaptureOverlayBench: crosshair %d, colour panel %d, hint %d\n",
                             level(QPoint(crosshairPatch.center().x(), pointer.y())), level(pointer + QPoint(24, -24)),
                             level(QPoint(screen.width() / 2, screen.height() - 59)));
                rc = 1;
            }
            toComplete.push_back(nowMs() - pressed);
            close();
        }
    };
    const auto line = [&](const char* what, const std::vector<double>& times, int goal) {
        const Stats s = stats(times);
        std::printf("  %dx%d  %-46s median %6.1f ms, max %6.1f ms, min %6.1f ms  (goal <= %d ms)%s\n",
                    screen.width(), screen.height(), what, s.median, *std::max_element(times.begin(), times.end()),
                    s.min, goal, s.median <= goal ? "" : "  MISSED");
        std::fflush(stdout);
    };
    // Larkspan as installed, or told to let its capture buffers go after idleMs; the session
    // runs once it is ready.
    const auto withLarkspan = [&](std::optional<int> releaseAfterMs, const std::function<void(qint64 pid)>& session) {
        QProcess larkspan;
        // Another build of larkspan may be compared: LARKSPAN_BENCH_BINARY names it.
        larkspan.setProgram(qEnvironmentVariable("LARKSPAN_BENCH_BINARY", QStringLiteral(LARKSPAN_BINARY)));
        larkspan.setProcessChannelMode(QProcess::ForwardedOutputChannel);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        if (releaseAfterMs)
            environment.insert(QStringLiteral("LARKSPAN_CAPTURE_BUFFERS_IDLE_MS"), QString::number(*releaseAfterMs));
        larkspan.setProcessEnvironment(environment);
        larkspan.start();
        if (!larkspan.waitForStarted(5000)) {
            std::fprintf(stderr, "CaptureOverlayBench: larkspan did not start\n");
            rc = 1;
            return;
        }
        x.move(pointer.x(), pointer.y());
        // Ready once the hot key opens the overlay.
        if (pumpUntil(
                [&] {
                    x.chord({kControl, kShift, kTwo});
                    return pumpUntil(dimmed, 300);
                },
                15000)) {
            close();
            pump(1500);
            session(larkspan.processId());
        } else {
            rc = 1;
        }
        larkspan.terminate();
        larkspan.waitForFinished(5000);
    };
    const int idleSeconds = qEnvironmentVariableIntValue("OVERLAY_BENCH_IDLE_S") > 0
                                ? qEnvironmentVariableIntValue("OVERLAY_BENCH_IDLE_S")
                                : 65;
    std::printf("  load %s\n", qPrintable(loadAverage()));
    withLarkspan(std::nullopt, [&](qint64 pid) {
        std::vector<double> warmDimmed, warmComplete, idleDimmed, idleComplete;
        measure(12, 300, warmDimmed, warmComplete);
        if (rc == 0) {
            line("warm: key to frozen, dimmed", warmDimmed, large ? 60 : 30);
            line("warm: key to complete overlay", warmComplete, large ? 150 : 60);
        }
        measure(3, idleSeconds * 1000, idleDimmed, idleComplete);
        if (rc == 0) {
            const QByteArray after = QByteArray::number(idleSeconds) + " s idle: ";
            line(after + "key to frozen, dimmed", idleDimmed, large ? 60 : 30);
            line(after + "key to complete overlay", idleComplete, large ? 150 : 60);
            pump(3000);
            const Status rest = status(pid);
            std::printf("  %dx%d  at rest after the captures: RssAnon %.1f MB (goal <= 10 MB), PSS %.1f MB, "
                        "RSS %.1f MB  (load %s)\n",
                        screen.width(), screen.height(), rest.anon, rest.pss, rest.rss, qPrintable(loadAverage()));
        }
    });
    // The buffers made afresh for every capture, as a release after an idle time would have them.
    constexpr int releaseAfterMs = 1000;
    withLarkspan(releaseAfterMs, [&](qint64) {
        std::vector<double> toDimmed, toComplete;
        measure(8, releaseAfterMs + 800, toDimmed, toComplete);
        if (rc == 0) {
            line("buffers let go: key to frozen, dimmed", toDimmed, large ? 60 : 30);
            line("buffers let go: key to complete overlay", toComplete, large ? 150 : 60);
        }
    });
    if (rc)
        std::fprintf(stderr, "CaptureOverlayBench: the region hot key showed no complete overlay\n");
    std::fflush(stdout);
    return rc;
}

// This program again inside a private X session per screen size, measuring the hot key there.
void hotKeyRuns(int argc, char** argv) {
    std::printf("\nRegion hot key to overlay, real release binary (openbox, tray), load %s\n", qPrintable(loadAverage()));
    std::fflush(stdout);
    for (const char* size : {"1920x1080x24", "3840x2160x24"}) {
        const pid_t child = fork();
        if (child == 0) {
            setenv("XENV_SCREEN", size, 1);
            setenv("OVERLAY_BENCH_HOTKEY", "1", 1);
            std::vector<char*> args{const_cast<char*>(LARKSPAN_XENV)};
            for (int i = 0; i < argc; ++i)
                args.push_back(argv[i]);
            args.push_back(nullptr);
            execv(LARKSPAN_XENV, args.data());
            std::perror("CaptureOverlayBench: cannot run the X harness");
            _exit(2);
        }
        int status = 0;
        waitpid(child, &status, 0);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsSet("OVERLAY_BENCH_HOTKEY")) {
        qputenv("QT_QPA_PLATFORM", "xcb");
        QApplication app(argc, argv);
        QApplication::setApplicationName(Bundle::identifier());
        return hotKeyToOverlay();
    }
    hotKeyRuns(argc, argv);

    const QSize size(3840, 2160);
    PrivateServer server(size);
    if (!server.isRunning()) {
        std::printf("Xvfb did not start at %dx%d\n", size.width(), size.height());
        return 1;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    std::vector<std::unique_ptr<QProcess>> others;
    for (int i = 0; i < 12; ++i) {
        others.push_back(std::make_unique<QProcess>());
        others.back()->start(QStringLiteral("xterm"), {QStringLiteral("-geometry"),
                                                       QStringLiteral("60x20+%1+%2").arg(100 + i * 250).arg(80 + i * 120)});
    }
    QThread::msleep(1500);

    QScreen* screen = QGuiApplication::primaryScreen();
    std::printf("\nCapture overlay at %dx%d, %lld windows listed, load %s\n", screen->geometry().width(),
                screen->geometry().height(), static_cast<long long>(WindowIndex::onScreen().size()),
                qPrintable(loadAverage()));
    // Frozen as the screenshot service freezes for the overlay: a grab with its dimmed backdrop.
    auto grabber = ScreenGrabber::create();
    FrozenFrame frame(screen, picture(size));
    auto grabbed = grabber->grabRootShaded(QRect(QPoint(0, 0), size), false, {}, CaptureOverlay::backdropShade());
    if (auto* shaded = std::get_if<ScreenGrabber::ShadedGrab>(&grabbed)) {
        frame.image = shaded->image;
        frame.backdrop = shaded->backdrop;
    }
    std::printf("  frozen by the grab %s the dimmed backdrop the X server paints as the windows map\n",
                frame.backdrop ? "with" : "WITHOUT");
    const QList<FrozenFrame> frames{frame};
    PaintCounter counter;
    app.installEventFilter(&counter);

    CaptureOverlay overlay;
    overlay.onCancel = [] {};
    std::vector<double> first, firstMain, beginOnly, list, firstPaint, firstCpu;
    for (int round = 0; round < 15; ++round) {
        QElapsedTimer timer;
        timer.start();
        const double cpuStart = cpuMs();
        const int before = counter.paints;
        overlay.begin(frames, CaptureOverlay::Mode::region, ColorFormat::hex);
        beginOnly.push_back(ms(timer));
        firstMain.push_back(untilPainted(counter, before, timer));
        firstCpu.push_back(cpuMs() - cpuStart);
        firstPaint.push_back(ms(counter.lastPaint));
        first.push_back(ms(timer));
        overlay.close();
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
        roundTrip();

        QElapsedTimer listTimer;
        listTimer.start();
        (void)WindowIndex::onScreen();
        list.push_back(ms(listTimer));
    }
    print("begin() to the first frame on screen", stats(first), "<= 50 ms");
    print("  of which the main thread (until painted and flushed)", stats(firstMain), "-");
    print("  the main thread's processor time in it", stats(firstCpu), "-");
    print("  of which begin() itself (windows, list, first hover)", stats(beginOnly), "-");
    print("  of which painting, flushing and the server's drawing", stats(firstPaint), "-");
    print("  of which the window list read", stats(list), "-");
    std::printf("  %-52s asynchronous: answered later, never waited for\n", "  element probe");

    // Pointer moves: each from the event to its rectangles processed by the server.
    overlay.begin(frames, CaptureOverlay::Mode::region, ColorFormat::hex);
    {
        QElapsedTimer timer;
        timer.start();
        untilPainted(counter, counter.paints, timer);
    }
    CaptureOverlayView* view = overlay.views().front();
    std::vector<double> moves, movesMain, movesCpu, full, fullMain;
    for (int i = 0; i < 300; ++i) {
        const QPointF local(200 + (i * 37) % 3400, 150 + (i * 23) % 1900);
        QMouseEvent event(QEvent::MouseMove, local, screen->geometry().topLeft() + local, Qt::NoButton,
                          Qt::NoButton, Qt::NoModifier);
        QElapsedTimer timer;
        timer.start();
        const double cpuStart = cpuMs();
        const int before = counter.paints;
        QApplication::sendEvent(view, &event);
        movesMain.push_back(untilPainted(counter, before, timer));
        movesCpu.push_back(cpuMs() - cpuStart);
        moves.push_back(ms(timer));
    }
    for (int i = 0; i < 30; ++i) {
        QElapsedTimer timer;
        timer.start();
        const int before = counter.paints;
        view->update();
        fullMain.push_back(untilPainted(counter, before, timer));
        full.push_back(ms(timer));
    }
    // The drawing alone, into an image of the screen's size: no X server involved.
    {
        std::vector<double> paint;
        QImage target(size, QImage::Format_RGB32);
        for (int i = 0; i < 20; ++i) {
            QElapsedTimer timer;
            timer.start();
            view->render(&target);
            paint.push_back(ms(timer));
        }
        print("drawing the whole view into an image (no server)", stats(paint), "-");
    }
    print("one pointer move, main thread (changed rectangles only)", stats(movesMain), "p95 <= 8 ms");
    print("  the main thread's processor time in it", stats(movesCpu), "-");
    print("  the same until the server has drawn it", stats(moves), "-");
    print("for comparison: a full repaint, main thread", stats(fullMain), "-");
    print("  the same until the server has drawn it", stats(full), "-");
    overlay.close();

    for (auto& other : others) {
        other->kill();
        other->waitForFinished(1000);
    }
    return 0;
}
