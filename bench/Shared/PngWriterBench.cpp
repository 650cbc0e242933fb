// PNG of a 4K screenshot: the project's writer (strips deflated side by side) against libspng's
// encoder fed row by row, as a stop-checking encoder would feed it; and the stop during the
// conversion of a hundred megapixels.
#include "Annotate/DesktopPicture.h"
#include "Shared/PngWriter.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QRandomGenerator>

#include <benchmark/benchmark.h>
#include <spng.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stop_token>
#include <thread>

namespace {

// The picture is made at the first call and kept, so both encoders are given the same pixels.
const QImage& screenshot() {
    static const QImage image = desktopPicture(true);
    return image;
}

void BM_PngWriter4K(benchmark::State& state) {
    const int level = int(state.range(0));
    qint64 bytes = 0;
    for (auto _ : state) {
        const auto png = PngWriter::encode(screenshot(), level);
        // An encode that yields nothing is counted as 0 bytes, so a failure shows in the png_bytes
        // counter instead of ending the run.
        bytes = png ? png->size() : 0;
        benchmark::DoNotOptimize(png);
    }
    state.counters["png_bytes"] = double(bytes);
}
BENCHMARK(BM_PngWriter4K)
    ->Arg(PngWriter::fastestLevel)
    ->Arg(PngWriter::defaultLevel)
    ->Unit(benchmark::kMillisecond);

// libspng, one thread, rows converted one at a time and handed over with spng_encode_row.
void BM_Spng4K(benchmark::State& state) {
    const int level = int(state.range(0));
    const int filters = int(state.range(1));
    const QImage& image = screenshot();
    qint64 bytes = 0;
    for (auto _ : state) {
        // A context encodes one picture, so each iteration makes its own, and the pointer frees it
        // at the end of the pass.
        std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(SPNG_CTX_ENCODER),
                                                                spng_ctx_free);
        spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
        spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, level);
        spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, filters);
        spng_ihdr ihdr{};
        ihdr.width = uint32_t(image.width());
        ihdr.height = uint32_t(image.height());
        // Eight bits in three channels make 3 bytes a pixel, which must match both the RGB888 rows
        // and the length passed with them below.
        ihdr.bit_depth = 8;
        ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
        spng_set_ihdr(ctx.get(), &ihdr);
        // With the progressive flag and no pixels this call just sets the encoder up, so it has to
        // come before the first row. The finalize flag has the end of the PNG written after the
        // last one.
        spng_encode_image(ctx.get(), nullptr, 0, SPNG_FMT_PNG,
                          SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE);
        for (int y = 0; y < image.height(); ++y) {
            const QImage row = image.copy(0, y, image.width(), 1).convertToFormat(QImage::Format_RGB888);
            // The length is the pixels alone, without the padding QImage adds to reach a multiple
            // of 4: a row 3 pixels wide is 9 bytes, though its scan line takes 12.
            const int rc = spng_encode_row(ctx.get(), row.constBits(), std::size_t(image.width()) * 3);
            // SPNG_EOI is how libspng answers the last row, so it counts as success here.
            if (rc != 0 && rc != SPNG_EOI) {
                state.SkipWithError(spng_strerror(rc));
                break;
            }
        }
        std::size_t length = 0;
        int error = 0;
        // The finished buffer passes to the caller with this call; freeing the context no longer
        // releases it, hence the free below.
        void* png = spng_get_png_buffer(ctx.get(), &length, &error);
        bytes = qint64(length);
        std::free(png);
    }
    state.counters["png_bytes"] = double(bytes);
}
BENCHMARK(BM_Spng4K)
    ->Args({PngWriter::fastestLevel, SPNG_FILTER_CHOICE_PAETH})
    ->Args({PngWriter::defaultLevel, SPNG_FILTER_CHOICE_PAETH})
    ->Args({PngWriter::defaultLevel, SPNG_FILTER_CHOICE_ALL})
    ->Unit(benchmark::kMillisecond);

// A hundred megapixels of each format, the stop given 100 ms in: the time to return.
void BM_StopDuringAHundredMegapixels(benchmark::State& state) {
    const auto format = QImage::Format(state.range(0));
    // 10,000 by 10,000 pixels take 400 MB in RGB32 and 100 MB in the two formats of one byte a
    // pixel.
    QImage image(10'000, 10'000, format);
    // The noise below uses every byte value as an index, so the table needs all 256 entries.
    if (format == QImage::Format_Indexed8) {
        QList<QRgb> palette;
        for (int i = 0; i < 256; ++i)
            palette.append(qRgb(i, 255 - i, i / 2));
        image.setColorTable(palette);
    }
    // Noise: seconds of work, so the stop falls in the middle of it.
    QRandomGenerator(3).fillRange(reinterpret_cast<quint32*>(image.bits()), image.sizeInBytes() / 4);
    for (auto _ : state) {
        std::stop_source stop;
        QElapsedTimer clock;
        clock.start();
        std::jthread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            stop.request_stop();
        });
        const auto png = PngWriter::encode(image, PngWriter::defaultLevel, stop.get_token());
        // Joining first means the 100 ms have passed before the clock is read, so the figure
        // cannot be negative even if the encoder returned early. A reading of 130 ms gives 30.
        stopper.join();
        state.counters["returned_ms_after_stop"] = double(clock.elapsed() - 100);
        benchmark::DoNotOptimize(png);
    }
}
BENCHMARK(BM_StopDuringAHundredMegapixels)
    ->Arg(QImage::Format_RGB32)
    ->Arg(QImage::Format_Grayscale8)
    ->Arg(QImage::Format_Indexed8)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    // Qt picks its platform when the application object is made, so this must come first. A
    // platform set by the caller is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
