// The capture stage on a 3840 x 2160 screen: presenting a 1920 x 1080 capture up to its first
// drawn frame, finishing with 20 annotations up to the result handed on, and the repaint that
// one brush step causes on a full-screen 4K capture.
#include "Annotate/AnnotationCanvasView.h"
#include "Annotate/AnnotationDocument.h"
#include "Annotate/DesktopPicture.h"
#include "Capture/CaptureStage.h"
#include "Capture/StageToolbar.h"
#include "Capture/StageView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace {

// Counts the paints of one widget; a paint's children are drawn before the event loop
// turns again.
class PaintCounter : public QObject {
public:
    int paints = 0;

protected:
    // Runs before the widget handles the event, so the count rises just ahead of the drawing. The
    // waiting loops look at it only after processEvents returns, when that paint is done.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            ++paints;
        // False lets the event go on to the widget; true would swallow the paint.
        return false;
    }
};

// Built on the first call and kept. The benchmarks call it before their timed loops, so making the
// picture is in no measurement.
const QImage& desktop() {
    static const QImage picture = desktopPicture(true);
    return picture;
}

QScreen* screen() {
    return QGuiApplication::primaryScreen();
}

CaptureGeometry geometry(const QRect& area) {
    return CaptureGeometry{screen(), QRectF(area), desktop()};
}

// Ends a presentation between measurements. Deferred deletes are sent by hand because
// processEvents leaves them queued when no event loop is running; without that, deleted objects
// would pile up over the iterations.
void settle(CaptureStage& stage) {
    stage.dismiss();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

void BM_PresentStageUntilFirstFrame(benchmark::State& state) {
    CaptureStage stage;
    const QRect area(960, 540, 1920, 1080);
    const QImage capture = desktop().copy(area);
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        // The view is asked for its filter only after presenting, and the clock already runs, so
        // the cost of presenting is included.
        stage.presentStage(capture, geometry(area));
        PaintCounter counter;
        stage.stageView()->installEventFilter(&counter);
        while (counter.paints == 0)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        // Manual time is given in seconds. The clock is read before settle, which keeps the
        // teardown out of the figure.
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        stage.stageView()->removeEventFilter(&counter);
        settle(stage);
    }
}
BENCHMARK(BM_PresentStageUntilFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// Five rounds of four kinds make the 20 annotations. The last round starts at (1380, 680) and its
// arrow ends at (1660, 1000), so all of them fit in a 1920 x 1080 capture.
void annotate(AnnotationDocument& document) {
    for (int i = 0; i < 5; ++i) {
        const QPointF p(60 + i * 330, 80 + i * 150);
        const Ink ink = Ink::palette[std::size_t(i % 7)];
        document.add(Annotation::make(Annotation::Rectangle{}, p, p + QPointF(300, 180), ink, 6, 18));
        document.add(
            Annotation::make(Annotation::Arrow{}, p + QPointF(0, 200), p + QPointF(280, 320), ink, 6, 18));
        document.add(
            Annotation::make(Annotation::Mosaic{}, p + QPointF(20, 20), p + QPointF(220, 140), ink, 6, 18));
        Annotation::Brush stroke;
        // 60 points, 4 apart, along a sine wave 30 high: a stroke 236 wide.
        for (int k = 0; k < 60; ++k)
            stroke.points.append(p + QPointF(k * 4, 30 * std::sin(k / 6.0)));
        document.add(Annotation::make(stroke, p, stroke.points.last(), ink, 6, 18));
    }
}

// From the finish request to the result handed on; the flattening and encoding run on a
// worker, so the main thread is busy only for the request and for each turn of its loop.
void BM_FinishWith20AnnotationsUntilHandedOn(benchmark::State& state) {
    CaptureStage stage;
    const QRect area(960, 540, 1920, 1080);
    const QImage capture = desktop().copy(area);
    qsizetype bytes = 0;
    // The size doubles as the finished signal: the wait below ends once a non-empty PNG has
    // arrived.
    stage.onFinish = [&](const CaptureStage::Result& result) { bytes = result.png.size(); };
    double longestBlock = 0;
    for (auto _ : state) {
        // Presenting and annotating are setup. The pause keeps them out of the CPU time; the
        // reported time is the manual one.
        state.PauseTiming();
        stage.presentStage(capture, geometry(area));
        annotate(*stage.document());
        QCoreApplication::processEvents();
        // Cleared for each round, or the size left by the previous one would end the wait at once.
        bytes = 0;
        state.ResumeTiming();
        QElapsedTimer timer;
        timer.start();
        QElapsedTimer turn;
        turn.start();
        // The request runs synchronously here, so its whole duration counts as one block of the
        // main thread.
        stage.stageView()->toolbar().copyTapped();
        longestBlock = std::max(longestBlock, double(turn.nsecsElapsed()) / 1e6);
        while (bytes == 0) {
            turn.restart();
            // Called without a time limit, this makes a single pass over the events; with one it
            // would repeat passes, and several short turns would look like one long block.
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            longestBlock = std::max(longestBlock, double(turn.nsecsElapsed()) / 1e6);
        }
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        state.PauseTiming();
        settle(stage);
        state.ResumeTiming();
    }
    // The PNG size is that of the last iteration, while the longest block is taken over all of
    // them.
    state.counters["png_MB"] = double(bytes) / (1 << 20);
    state.counters["main_block_max_ms"] = longestBlock;
}
BENCHMARK(BM_FinishWith20AnnotationsUntilHandedOn)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// One pointer step of a brush drag on a full-screen 4K capture: the move, and the repaint
// it asks for, up to the drawn frame.
void BM_BrushStepRepaint4K(benchmark::State& state) {
    CaptureStage stage;
    const QRect area = screen()->geometry();
    stage.presentStage(desktop(), geometry(area));
    QCoreApplication::processEvents();
    // Gives the repaint existing annotations to draw. The events are processed afterwards so that
    // the full paints are over before counting starts.
    annotate(*stage.document());
    QCoreApplication::processEvents();
    AnnotationCanvasView& canvas = stage.stageView()->canvas();
    canvas.setTool(AnnotationTool::brush);
    PaintCounter counter;
    canvas.installEventFilter(&counter);
    QPointF at(400, 400);
    // Opens the drag that every measured move continues; no release follows, so all steps belong
    // to one drag.
    QMouseEvent press(QEvent::MouseButtonPress, at, canvas.mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(&canvas, &press);
    QCoreApplication::processEvents();
    std::vector<double> times;
    int step = 0;
    for (auto _ : state) {
        ++step;
        // Moves 5 to the right per step on a wave between y 100 and 700. Step 63 is at about (715,
        // 700), and step 300 ends at x 1900.
        at = QPointF(400 + (step % 600) * 5, 400 + 300 * std::sin(step / 40.0));
        QElapsedTimer timer;
        timer.start();
        // Read before the move is sent, so a paint made while handling it counts too.
        const int before = counter.paints;
        // A move has no button of its own; the held left button is what makes it a drag.
        QMouseEvent move(QEvent::MouseMove, at, canvas.mapToGlobal(at), Qt::NoButton, Qt::LeftButton,
                         Qt::NoModifier);
        QCoreApplication::sendEvent(&canvas, &move);
        while (counter.paints == before)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        state.SetIterationTime(seconds);
        times.push_back(seconds * 1e3);
    }
    std::sort(times.begin(), times.end());
    // With 300 sorted times the index is 299 * 0.95 = 284.05, cut to 284.
    state.counters["p95_ms"] = times[std::size_t(double(times.size() - 1) * 0.95)];
    state.counters["max_ms"] = times.back();
    canvas.removeEventFilter(&counter);
    settle(stage);
}
BENCHMARK(BM_BrushStepRepaint4K)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);

} // namespace

int main(int argc, char** argv) {
    // One 3840 x 2160 screen of the offscreen platform.
    QTemporaryDir home;
    const QString config = home.filePath(QStringLiteral("screens.json"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly))
        return 1;
    // A device pixel ratio of 1 makes logical coordinates equal to pixels.
    file.write(R"({"screens": [{"name": "4K", "x": 0, "y": 0, "width": 3840, "height": 2160,
                 "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
    // Closing flushes the file, which the platform plugin reads when the application is
    // constructed.
    file.close();
    // Set before QApplication, which picks its platform on construction. Another platform chosen
    // in the environment, such as xcb, is kept, and the size check below then warns if its screen
    // differs.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") || qgetenv("QT_QPA_PLATFORM") == "offscreen")
        qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + QFile::encodeName(config));
    // Settings and data go to the temporary directory, away from the user's own. It is declared
    // before the application and so outlives it.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path() + QStringLiteral("/config")));
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.path() + QStringLiteral("/data")));
    QApplication app(argc, argv);
    if (screen()->geometry().size() != QSize(3840, 2160))
        qWarning("the screen is %dx%d, not 3840x2160", screen()->geometry().width(),
                 screen()->geometry().height());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
