// The main thread's share of finishing a 4K capture, headless: the stage's flattening and
// encoding, then the screenshot service's delivery (copy, save and record on), split into the
// part before the slow work goes to its worker and the part after it comes back; and the whole
// delivery up to the HUD. Medians of 10 over a 3840x2160 desktop picture with a photo.
#include "Annotate/AnnotationDocument.h"
#include "Annotate/DesktopPicture.h"
#include "Annotate/AnnotationExporter.h"
#include "Capture/ScreenshotService.h"
#include "Clipboard/ClipboardService.h"
#include "Platform/UserDefaults.h"
#include "Shared/AppSettings.h"
#include "Storage/ClipStore.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The longest time the event loop went without turning, measured by a 1 ms timer.
class LoopWatch : public QObject {
public:
    LoopWatch() {
        m_timer.start();
        startTimer(1);
    }
    double longestSince(qint64 from) const {
        double most = 0;
        for (const auto& [at, gap] : m_gaps)
            if (at >= from)
                most = std::max(most, gap);
        return most;
    }
    qint64 now() const { return m_timer.nsecsElapsed(); }

protected:
    void timerEvent(QTimerEvent*) override {
        const qint64 now = m_timer.nsecsElapsed();
        m_gaps.emplace_back(m_last, double(now - m_last) / 1e6);
        m_last = now;
    }

private:
    QElapsedTimer m_timer;
    qint64 m_last = 0;
    std::vector<std::pair<qint64, double>> m_gaps;
};

} // namespace

int main(int argc, char* argv[]) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toUtf8());
    auto opened = ClipStore::open(home.filePath(QStringLiteral("store")));
    if (!opened) {
        std::fprintf(stderr, "DeliveryBench: %s\n", qPrintable(opened.error().description()));
        return 1;
    }
    ClipStore& store = *opened.value();
    UserDefaults defaults(QStringLiteral("bench.delivery"));
    AppSettings settings(defaults);
    settings.setScreenshotDirectory(home.filePath(QStringLiteral("shots")));
    settings.setScreenshotSavesFile(true);
    settings.setScreenshotCopiesToClipboard(true);
    ClipboardService clipboard(store, settings);
    ScreenshotService::Environment environment = ScreenshotService::systemEnvironment();
    environment.index = [](const QString&, const QByteArray&, ClipStore&) {}; // recognition is measured elsewhere
    ScreenshotService service(settings, store, clipboard, environment, std::make_unique<CaptureEngine>());
    LoopWatch watch;

    std::vector<double> flatten, encode, handOver, whole, longestHold;
    for (int i = 0; i < 10; ++i) {
        QImage image = desktopPicture(true);
        image.setPixel(i, 0, qRgb(i, i, i)); // a new picture each time: no duplicate in the history
        AnnotationDocument document;
        QElapsedTimer timer;
        timer.start();
        const auto flat = AnnotationExporter::render(document, image);
        flatten.push_back(double(timer.nsecsElapsed()) / 1e6);
        timer.restart();
        const auto png = AnnotationExporter::png(*flat);
        encode.push_back(double(timer.nsecsElapsed()) / 1e6);

        CaptureStage::Result result{*flat, *png, CaptureStage::Action::commit, false,
                                    CaptureGeometry{QGuiApplication::primaryScreen(), QRectF(0, 0, 3840, 2160), {}}};
        service.hud().hide(true);
        const qint64 from = watch.now();
        timer.restart();
        service.stage().onFinish(result);
        handOver.push_back(double(timer.nsecsElapsed()) / 1e6);
        while (!service.hud().panel())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        whole.push_back(double(timer.nsecsElapsed()) / 1e6);
        longestHold.push_back(watch.longestSince(from + qint64(handOver.back() * 1e6)));
    }
    std::printf("3840x2160 stage: flatten %.1f ms, encode %.1f ms (on the main thread, in the stage)\n",
                median(flatten), median(encode));
    std::printf("3840x2160 delivery: hand-over on the main thread %.1f ms; longest main-thread hold after it "
                "%.1f ms; file, record and HUD done after %.1f ms\n",
                median(handOver), median(longestHold), median(whole));
    return 0;
}
