// The annotation editor on a 3840 x 2160 history entry: opening it up to a drawn window, and
// finishing it, split into what blocks the main thread and the whole round trip.
#include "Annotate/AnnotationCanvasView.h"
#include "Annotate/AnnotationExporter.h"
#include "Annotate/AnnotationService.h"
#include "Annotate/DesktopPicture.h"
#include "Clipboard/ClipboardService.h"
#include "Clipboard/FakePasteboard.h"
#include "Platform/PasteboardTypes.h"
#include "Platform/UserDefaults.h"
#include "Shared/AppSettings.h"
#include "Storage/BlobStore.h"
#include "Storage/ClipStore.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>
#include <QWidget>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

// A store holding one 4K screenshot, and the services around it.
struct Desk {
    Desk() {
        auto opened = ClipStore::open(folder.path());
        if (!opened)
            qFatal("store: %s", qPrintable(opened.error().description()));
        store = std::move(opened.value());
        defaults = std::make_unique<UserDefaults>(QStringLiteral("bench.annotation-editor"));
        settings = std::make_unique<AppSettings>(*defaults);
        clipboard = std::make_unique<ClipboardService>(*store, *settings, pasteboard,
                                                       [] { return std::optional<RunningApplication>(); });
        service = std::make_unique<AnnotationService>(*store, *clipboard, *settings);
        const QByteArray png = *AnnotationExporter::png(desktopPicture(true));
        CapturedClip clip;
        clip.kind = ClipKind::image;
        clip.preview = QStringLiteral("截图 3840×2160");
        clip.entries = {{QString::fromUtf16(PasteboardTypes::png), png}};
        clip.byteSize = png.size();
        clip.contentHash = QString(64, u'a');
        item = store->insert(clip, std::nullopt).value();
    }

    // Lets go of the open editor outside the timing.
    // Opens the editor on the entry and waits for its decode.
    AnnotationWindowController* openEditor() {
        service->begin(item);
        while (!service->controller())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        return service->controller();
    }

    void closeEditor() {
        if (AnnotationWindowController* editor = service->controller())
            editor->cancelTapped();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    QTemporaryDir folder;
    FakePasteboard pasteboard;
    std::unique_ptr<ClipStore> store;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<AppSettings> settings;
    std::unique_ptr<ClipboardService> clipboard;
    std::unique_ptr<AnnotationService> service;
    ClipItem item;
};

Desk& desk() {
    static Desk shared;
    return shared;
}

void drawSomething(AnnotationWindowController& editor) {
    for (int i = 0; i < 20; ++i) {
        const QPointF p(100 + i * 150, 100 + i * 80);
        editor.document().add(
            Annotation::make(Annotation::Rectangle{}, p, p + QPointF(400, 250), Ink::palette[0], 12, 36));
        editor.document().add(Annotation::make(Annotation::Mosaic{}, p + QPointF(0, 300),
                                               p + QPointF(300, 420), Ink::palette[0], 12, 36));
    }
}

// From the panel's request to a window whose every widget has been drawn once.
void BM_OpenEditorUntilDrawn(benchmark::State& state) {
    Desk& d = desk();
    double longestRequest = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        if (!d.service->begin(d.item))
            state.SkipWithError("the entry did not open");
        longestRequest = std::max(longestRequest, double(timer.nsecsElapsed()) / 1e6);
        // Idle meanwhile, as the application's main thread is: no spinning beside the decoding threads.
        while (!d.service->controller())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        const QPixmap drawn = d.service->controller()->window()->grab();
        benchmark::DoNotOptimize(drawn);
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        d.closeEditor();
    }
    // The main thread's part before the decode: reading the payload file.
    state.counters["request_max_ms"] = longestRequest;
}
// The share of opening that reading and decoding the entry take.
void BM_OpenEditorDecodeOnly(benchmark::State& state) {
    Desk& d = desk();
    for (auto _ : state) {
        const auto image = AnnotationService::decodeImage(
            AnnotationService::imageData(BlobStore::loadPayload(d.item.payloadPath)));
        benchmark::DoNotOptimize(image);
    }
}
BENCHMARK(BM_OpenEditorDecodeOnly)->Unit(benchmark::kMillisecond)->Iterations(10);

// The share of opening after the decode: the window made, shown and drawn once.
void BM_OpenEditorFromDecodedImage(benchmark::State& state) {
    Desk& d = desk();
    const QImage image = AnnotationService::decodeImage(
                             AnnotationService::imageData(BlobStore::loadPayload(d.item.payloadPath)))
                             .value();
    for (auto _ : state) {
        d.service->begin(image);
        const QPixmap drawn = d.service->controller()->window()->grab();
        benchmark::DoNotOptimize(drawn);
        state.PauseTiming();
        d.closeEditor();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_OpenEditorFromDecodedImage)->Unit(benchmark::kMillisecond)->Iterations(10);

BENCHMARK(BM_OpenEditorUntilDrawn)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// The main thread's share of finishing: the request itself, and filing the result (clipboard,
// payload file, row, retention) once the worker delivered it.
void BM_FinishMainThreadRequest(benchmark::State& state) {
    Desk& d = desk();
    for (auto _ : state) {
        state.PauseTiming();
        AnnotationWindowController* editor = d.openEditor();
        drawSomething(*editor);
        state.ResumeTiming();
        editor->finishTapped();
        state.PauseTiming();
        while (d.service->controller())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        d.closeEditor();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FinishMainThreadRequest)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_FinishMainThreadFiling(benchmark::State& state) {
    Desk& d = desk();
    AnnotationWindowController* editor = d.openEditor();
    drawSomething(*editor);
    std::optional<AnnotationOutput> output;
    // Keeps a copy of the result; the service still files it and lets the editor go.
    editor->onFinish = [&output, filing = editor->onFinish](const AnnotationOutput& made) {
        output = made;
        filing(made);
    };
    editor->finishTapped();
    while (!output)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    d.closeEditor();
    int round = 0;
    for (auto _ : state) {
        // A new hash each round, so every round writes a new payload file and row.
        output->contentHash = QStringLiteral("%1").arg(++round, 64, 10, QLatin1Char('0'));
        d.service->persist(*output);
    }
    state.counters["png_MB"] = double(output->png.size()) / (1 << 20);
}
BENCHMARK(BM_FinishMainThreadFiling)->Unit(benchmark::kMillisecond)->Iterations(10);

// The whole finish, worker included: from the request to the filed result.
void BM_FinishRoundTrip(benchmark::State& state) {
    Desk& d = desk();
    bool filed = false;
    d.service->onFinish = [&](QSize) { filed = true; };
    for (auto _ : state) {
        state.PauseTiming();
        drawSomething(*d.openEditor());
        filed = false;
        state.ResumeTiming();
        d.service->controller()->finishTapped();
        while (!filed)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        state.PauseTiming();
        d.closeEditor();
        state.ResumeTiming();
    }
    d.service->onFinish = nullptr;
}
BENCHMARK(BM_FinishRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Settings and store stay in a private folder.
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path() + QStringLiteral("/config")));
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.path() + QStringLiteral("/data")));
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
