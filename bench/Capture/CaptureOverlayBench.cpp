// The capture overlay on a private Xvfb at 3840x2160 (no window manager, some xterm windows):
//   - begin(frames:mode:format:) to the overlay's first frame on screen (painted, flushed and
//     processed by the server), and the part of it that begin() itself takes;
//   - one pointer move at 4K, from the event to the changed rectangles on screen, against a
//     full repaint of the view;
//   - the window list read at begin() and the element probe's share of begin().
// Each figure is wall-clock time; the main thread's processor time is printed beside the main
// ones, since a loaded machine makes the wall clock count waiting for a processor as well.
#include "Capture/CaptureOverlay.h"
#include "Capture/CaptureOverlayView.h"
#include "Capture/OverlayWindow.h"
#include "Capture/PrivateServer.h"
#include "Capture/WindowIndex.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <QRandomGenerator>
#include <QScreen>

#include <xcb/xcb.h>

#include <cstdio>
#include <ctime>
#include <cstdlib>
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

} // namespace

int main(int argc, char** argv) {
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
    std::printf("\nCapture overlay at %dx%d, %lld windows listed\n", screen->geometry().width(),
                screen->geometry().height(), static_cast<long long>(WindowIndex::onScreen().size()));
    const QList<FrozenFrame> frames{FrozenFrame(screen, picture(size))};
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
