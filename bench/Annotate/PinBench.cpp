// Pins on a private X session (Xvfb 1920x1080, openbox): how long from pin(image:at:scale:) until
// the pin's pixels are on screen for a 1920x1080 capture; how long one zoom step of a 4K capture
// takes to repaint; and resident memory with ten 4K pins open, against their pixels alone.
// Asserts nothing. Runs itself under tests/harness/xenv.sh.
#include "PrivateXSession.h"
#include "Annotate/PinBoard.h"
#include "Annotate/PinImageView.h"
#include "Annotate/PinPanel.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QScreen>
#include <QWindow>

#include <algorithm>
#include <cstdio>
#include <unistd.h>
#include <vector>

namespace {

QImage capture(int w, int h, int seed) {
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < w; ++x)
            line[x] = qRgb((x + seed * 37) & 0xFF, (y + seed * 11) & 0xFF, ((x ^ y) + seed) & 0xFF);
    }
    return image;
}

// Kilobytes of a line of /proc/self/status ("VmRSS:", "RssAnon:", "RssShmem:").
double statusKB(const char* key) {
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : file.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(qstrlen(key)).trimmed().split(' ').value(0).toDouble();
    return 0;
}

double mb(double kb) {
    return kb / 1024.0;
}

QRgb onScreen(QPoint at) {
    return QGuiApplication::primaryScreen()->grabWindow(0, at.x(), at.y(), 1, 1).toImage().pixel(0, 0);
}

void printStats(const char* what, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    double sum = 0;
    for (double v : ms)
        sum += v;
    std::printf("%-52s median %6.2f ms  mean %6.2f ms  max %6.2f ms  (n=%zu)\n", what, ms[ms.size() / 2],
                sum / ms.size(), ms.back(), ms.size());
}

PinServices services() {
    PinServices s = PinServices::standard();
    s.recognize = nullptr;
    s.chooseSavePath = nullptr;
    return s;
}

void timeToScreen() {
    PinBoard board(services());
    std::vector<double> times;
    for (int round = 0; round < 15; ++round) {
        const QImage image = capture(1920, 1080, round + 1);
        const QPoint probe(960, 540);
        QElapsedTimer timer;
        timer.start();
        board.pin(image, QRectF(0, 0, 1920, 1080), 1);
        // Kept inside the visible frame, the pin may sit a little off the captured corner.
        const QRgb expected = image.pixel(probe - board.pins().constFirst()->panel()->geometry().topLeft());
        while (onScreen(probe) != expected && timer.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        times.push_back(timer.nsecsElapsed() / 1e6);
        board.pins().constFirst()->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
    printStats("1920x1080 capture: pin() until its pixels are on screen", times);
}

void zoomRepaint() {
    PinBoard board(services());
    // A 4K capture at backing scale 2: 1920 x 1080 points.
    board.pin(capture(3840, 2160, 3), QRectF(0, 0, 1920, 1080), 2);
    PinWindowController* pin = board.pins().constFirst();
    QWidget* panel = pin->panel();
    while (!panel->windowHandle()->isExposed())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QCoreApplication::processEvents();
    std::vector<double> paints;
    std::vector<double> steps;
    const double factors[] = {0.8, 0.8, 0.8, 1.25, 1.25, 1.25, 1.25, 0.8};
    for (int round = 0; round < 4; ++round) {
        for (const double step : factors) {
            QElapsedTimer timer;
            timer.start();
            pin->view()->onZoomStep(step, QPointF(200, 150));
            QCoreApplication::processEvents();
            steps.push_back(timer.nsecsElapsed() / 1e6);
            // The same frame once more: the paint and flush alone.
            QElapsedTimer paint;
            paint.start();
            pin->view()->repaint();
            paints.push_back(paint.nsecsElapsed() / 1e6);
        }
    }
    std::printf("4K capture (3840x2160 px at scale 2), zoom 0.51 ... 1.25 in x1.25 / x0.8 steps:\n");
    printStats("  repaint of the view (paint and flush)", paints);
    printStats("  whole step (new frame, resize, its paint)", steps);
}

void tenPins() {
    PinBoard board(services());
    QCoreApplication::processEvents();
    const double rss0 = statusKB("VmRSS:");
    const double anon0 = statusKB("RssAnon:");
    const double shmem0 = statusKB("RssShmem:");
    for (int i = 0; i < 10; ++i) {
        // The capture's only holder is the pin once pin() returns.
        board.pin(capture(3840, 2160, i), QRectF(20 * i, 20 * i, 1920, 1080), 2);
        QWidget* panel = board.pins().constLast()->panel();
        while (!panel->windowHandle()->isExposed())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QCoreApplication::processEvents();
    }
    const double pixels = 10 * 3840.0 * 2160 * 4 / 1024;
    const double rss = statusKB("VmRSS:") - rss0;
    std::printf("ten 4K pins (each 3840x2160 px = %.1f MB of pixels, a 1920x1080 window):\n",
                mb(pixels / 10));
    std::printf("  resident growth %7.1f MB total, %6.1f MB per pin (%.2f x the pixels)\n", mb(rss),
                mb(rss) / 10, rss / pixels);
    std::printf("  of which anonymous %6.1f MB, shared memory (window backing stores) %6.1f MB\n",
                mb(statusKB("RssAnon:") - anon0), mb(statusKB("RssShmem:") - shmem0));
}

} // namespace

int main(int argc, char* argv[]) {
    if (const int rc = reenterPrivateXSession(LARKSPAN_XENV, argc, argv))
        return rc;
    QApplication app(argc, argv);
    timeToScreen();
    zoomRepaint();
    tenPins();
    std::fflush(stdout);
    return 0;
}
