// Pixelation of a whole 4K screenshot, and flattening plus PNG of a 4K screenshot carrying
// fifty annotations of every kind.
#include "Annotate/AnnotationExporter.h"
#include "Annotate/AnnotationRenderer.h"
#include "Annotate/DesktopPicture.h"

#include <QApplication>
#include <QRandomGenerator>

#include <benchmark/benchmark.h>

namespace {

// Times three stages with Google Benchmark: pixelating a patch, rendering a document, and
// rendering plus PNG encoding. Both rendering benchmarks build the same seeded annotation list and
// fill a document before their loop, so only the exporter calls are timed. The difference between
// the two is roughly the cost of the encoder. The benchmarks register themselves statically, and
// main runs them once a QApplication exists.
constexpr int W = 3840, H = 2160;

// Makes 300 annotations, six kinds in each of 50 passes. The fixed seed repeats the same positions
// on each call, which keeps the render benchmarks comparable.
QList<Annotation> fiftyOfEveryKind() {
    QList<Annotation> list;
    QRandomGenerator random(7);
    auto point = [&] { return QPointF(random.bounded(W - 400) + 100, random.bounded(H - 300) + 100); };
    for (int i = 0; i < 50; ++i) {
        // Cycles through indexes 0 to 6, so the palette needs at least seven inks.
        const Ink ink = Ink::palette[std::size_t(i % 7)];
        const QPointF p = point();
        list.append(Annotation::make(Annotation::Rectangle{}, p, p + QPointF(300, 180), ink, 6, 18));
        const QPointF a = point();
        list.append(Annotation::make(Annotation::Arrow{}, a, a + QPointF(220, -140), ink, 6, 18));
        const QPointF t = point();
        list.append(
            Annotation::make(Annotation::Text{QStringLiteral("标注 note %1").arg(i)}, t, t, ink, 6, 28));
        const QPointF n = point();
        list.append(Annotation::make(Annotation::Number{i + 1}, n, n, ink, 6, 18));
        QList<QPointF> points;
        QPointF b = point();
        // The stroke moves 240 pixels right in 40 steps. Its vertical steps run from -4.5 to 4.5
        // and cancel out every ten points, giving a wave that doesn't drift.
        for (int k = 0; k < 40; ++k)
            points.append(b += QPointF(6, (k % 10) - 4.5));
        list.append(Annotation::make(Annotation::Brush{points}, points.first(), points.last(), ink, 6, 18));
        const QPointF m = point();
        list.append(Annotation::make(Annotation::Mosaic{}, m, m + QPointF(260, 120), ink, 6, 18));
    }
    return list;
}

void BM_MosaicPatchOfWholeImage(benchmark::State& state) {
    // Built outside the loop, so its construction isn't timed.
    const AnnotationRenderer renderer(desktopPicture());
    for (auto _ : state) {
        auto patch = renderer.makePatch(QRect(0, 0, W, H), 15.6, {});
        benchmark::DoNotOptimize(patch);
    }
}
BENCHMARK(BM_MosaicPatchOfWholeImage)->Unit(benchmark::kMillisecond);

void BM_RenderFiftyOfEveryKind(benchmark::State& state) {
    const QImage image = desktopPicture();
    AnnotationDocument document;
    for (const Annotation& a : fiftyOfEveryKind())
        document.add(a);
    for (auto _ : state) {
        auto out = AnnotationExporter::render(document, image);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_RenderFiftyOfEveryKind)->Unit(benchmark::kMillisecond);

void BM_RenderAndPngFiftyOfEveryKind(benchmark::State& state) {
    const QImage image = desktopPicture();
    AnnotationDocument document;
    for (const Annotation& a : fiftyOfEveryKind())
        document.add(a);
    qint64 bytes = 0;
    for (auto _ : state) {
        auto out = AnnotationExporter::render(document, image);
        auto png = AnnotationExporter::png(*out);
        // Keeps the size from the last iteration; 0 means that encoding failed.
        bytes = png ? png->size() : 0;
        benchmark::DoNotOptimize(png);
    }
    state.counters["png_bytes"] = double(bytes);
}
BENCHMARK(BM_RenderAndPngFiftyOfEveryKind)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    // Must come before QApplication, which picks its platform plugin when constructed. A value
    // already set wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv); // fonts for the text annotations
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
