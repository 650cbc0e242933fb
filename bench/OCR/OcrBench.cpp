// Recognition time and peak memory for screenshot-sized images and a small region, the share of
// characters and of words read right on rendered Chinese and English fixture lines, and the share
// of characters read right on real screenshots made in a private X session, beside what the
// engine alone reads in them.
#include "OCR/TextRecognizer.h"

#include "OCR/RecognitionImage.h"

#include "OCR/FormScenes.h"
#include "OCR/OcrFixtures.h"
#include "OCR/ScreenScenes.h"
#include "MachineLoad.h"
#include "PrivateXSession.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QPainter>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <vector>

namespace {

OCROutcome recognize(const QImage& image) {
    QObject receiver;
    std::optional<OCROutcome> outcome;
    // Waits in the event loop rather than polling it, so the main thread takes no CPU time from
    // the recognition it measures.
    QEventLoop loop;
    TextRecognizer::recognize(image, TextRecognizer::Priority::manual, &receiver, [&](const OCROutcome& o) {
        outcome = o;
        loop.quit();
    });
    if (!outcome)
        loop.exec();
    return *outcome;
}

QString textOf(const OCROutcome& outcome) {
    if (const auto* error = std::get_if<OCRError>(&outcome))
        return QStringLiteral("<error: %1>").arg(error->description);
    return std::get<OCRResult>(outcome).text();
}

// Peak resident memory of the process since the last reset, in MiB.
double peakMiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    return 0;
}

// CPU time of the whole process in seconds: what a recognition costs over both of its readers of
// lines. Under load it varies less than the wall time, which is what the user waits.
double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

void resetPeak() {
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

// A desktop-like picture: title bar, sidebar, a list and paragraphs of mixed text.
QImage screenshot(QSize size, double scale, const std::vector<OcrFixtures::Line>& rows) {
    QImage image(size, QImage::Format_ARGB32);
    image.fill(QColor(0xf5, 0xf5, 0xf7));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const int px = int(14 * scale);
    painter.fillRect(QRect(0, 0, size.width(), int(36 * scale)), QColor(0xe0, 0xe0, 0xe4));
    painter.fillRect(QRect(0, int(36 * scale), int(240 * scale), size.height()), QColor(0xea, 0xea, 0xee));
    painter.setPen(Qt::black);
    int y = int(60 * scale);
    for (std::size_t i = 0; y < size.height() - px * 2; ++i) {
        const OcrFixtures::Line& row = rows[i % rows.size()];
        painter.setFont(OcrFixtures::fontFor(row.chinese, px));
        painter.drawText(QPoint(int(20 * scale), y), row.text.left(8));
        painter.drawText(QPoint(int(280 * scale), y), row.text);
        if (size.width() > 1200 * scale)
            painter.drawText(QPoint(size.width() / 2 + int(40 * scale), y), rows[(i + 3) % rows.size()].text);
        painter.setPen(QColor(0xcc, 0xcc, 0xcc));
        painter.drawLine(int(280 * scale), y + px / 2, size.width() - int(20 * scale), y + px / 2);
        painter.setPen(Qt::black);
        y += px * 3;
    }
    return image;
}

template <typename T> int editDistance(const QList<T>& a, const QList<T>& b) {
    std::vector<int> row(b.size() + 1);
    for (qsizetype j = 0; j <= b.size(); ++j)
        row[j] = int(j);
    for (qsizetype i = 1; i <= a.size(); ++i) {
        int diagonal = row[0];
        row[0] = int(i);
        for (qsizetype j = 1; j <= b.size(); ++j) {
            const int above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// Words as a search would see them: split on white space.
QStringList words(const QString& text) {
    return text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
}

QList<uint> withoutSpaces(const QString& text) {
    QList<uint> points;
    for (uint c : text.toUcs4())
        if (!QChar::isSpace(c))
            points.append(c);
    return points;
}

void timeCase(const char* name, const QImage& image, int runs, const char* goal = "") {
    recognize(image); // engine and caches warm
    resetPeak();
    std::vector<double> times;
    std::vector<double> cpu;
    QString text;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer timer;
        timer.start();
        const double cpuBefore = processCpuSeconds();
        text = textOf(recognize(image));
        cpu.push_back(processCpuSeconds() - cpuBefore);
        times.push_back(timer.nsecsElapsed() / 1e9);
    }
    std::sort(times.begin(), times.end());
    std::sort(cpu.begin(), cpu.end());
    if (qEnvironmentVariableIsSet("OCR_BENCH_VERBOSE"))
        std::printf("%s\n", qPrintable(text.left(600)));
    // Under load the CPU time varies from run to run as well; its least is printed beside the median.
    std::printf(
        "%-22s %5dx%-5d  median %.3f s  min %.3f s  cpu %.3f s (min %.3f s)  load %s  peak RSS %.0f MiB  "
        "lines %lld%s\n",
        name, image.width(), image.height(), times[times.size() / 2], times.front(), cpu[cpu.size() / 2],
        cpu.front(), qPrintable(loadAverage()), peakMiB(),
        static_cast<long long>(text.count(u'\n') + (text.isEmpty() ? 0 : 1)), goal);
    std::fflush(stdout);
}

// The preparation of the image alone, on this thread: what the recognition spends before the
// engine reads.
void timePreparation(const char* name, const QImage& image) {
    std::vector<double> times;
    for (int i = 0; i < 3; ++i) {
        QElapsedTimer timer;
        timer.start();
        RecognitionImage::prepare(image);
        times.push_back(timer.nsecsElapsed() / 1e9);
    }
    std::sort(times.begin(), times.end());
    std::printf("%-22s %5dx%-5d  median %.3f s  load %s\n", name, image.width(), image.height(), times[1],
                qPrintable(loadAverage()));
    std::fflush(stdout);
}

// One recognition after the queue has been idle longer than it keeps its engine: the engines are
// made again, as at the first use after a pause.
void afterPause(const char* name, const QImage& image) {
    const auto pause = std::chrono::milliseconds(RecognitionQueue::defaultIdleTime) + std::chrono::seconds(5);
    QEventLoop idle;
    QTimer::singleShot(pause, &idle, &QEventLoop::quit);
    idle.exec();
    QElapsedTimer timer;
    timer.start();
    const QString text = textOf(recognize(image));
    std::printf("%-22s %5dx%-5d  %.3f s  load %s  lines %lld\n", name, image.width(), image.height(),
                timer.nsecsElapsed() / 1e9, qPrintable(loadAverage()),
                static_cast<long long>(text.count(u'\n') + (text.isEmpty() ? 0 : 1)));
    std::fflush(stdout);
}

} // namespace

// Each screenshot read by Larkspan and by the engine alone, scored in reading order, against the
// goals.
// The scenes saved by an earlier run with OCR_BENCH_SHOTS, read from that folder.
std::vector<ScreenScenes::Scene> savedScenes(const QString& folder) {
    std::vector<ScreenScenes::Scene> scenes;
    const QDir dir(folder);
    for (const QString& truthFile : dir.entryList({QStringLiteral("*.txt")}, QDir::Files, QDir::Name)) {
        const QString name = truthFile.chopped(4);
        QFile truth(dir.filePath(truthFile));
        const QImage image(dir.filePath(name + QStringLiteral(".png")));
        if (image.isNull() || !truth.open(QIODevice::ReadOnly))
            continue;
        scenes.push_back({name, image, QString::fromUtf8(truth.readAll()).split(u'\n', Qt::SkipEmptyParts)});
    }
    return scenes;
}

void screenshots() {
    std::vector<ScreenScenes::Scene> scenes;
    if (const QString saved = qEnvironmentVariable("OCR_BENCH_FROM"); !saved.isEmpty()) {
        scenes = savedScenes(saved);
    } else {
        scenes = ScreenScenes::make();
        for (ScreenScenes::Scene& scene : FormScenes::make())
            scenes.push_back(std::move(scene));
    }
    const QString shots = qEnvironmentVariable("OCR_BENCH_SHOTS");
    const QString only = qEnvironmentVariable("OCR_BENCH_ONLY");
    int right = 0, total = 0, met = 0, engineRight = 0, count = 0;
    double seconds = 0, engineSeconds = 0;
    for (const ScreenScenes::Scene& scene : scenes) {
        if (!only.isEmpty() && !scene.name.contains(QRegularExpression(only)))
            continue;
        ++count;
        if (!shots.isEmpty() && shots != qEnvironmentVariable("OCR_BENCH_FROM")) {
            QDir().mkpath(shots);
            scene.image.save(shots + u'/' + scene.name + QStringLiteral(".png"));
            QFile truth(shots + u'/' + scene.name + QStringLiteral(".txt"));
            if (truth.open(QIODevice::WriteOnly))
                truth.write((scene.truth.join(u'\n') + u'\n').toUtf8());
            const RecognitionImage::Prepared prepared = RecognitionImage::prepare(scene.image);
            prepared.gray.save(shots + u'/' + scene.name + QStringLiteral("-prepared.png"));
            prepared.background.save(shots + u'/' + scene.name + QStringLiteral("-background.png"));
        }
        QElapsedTimer timer;
        timer.start();
        const QString read = textOf(recognize(scene.image));
        const double ours = timer.nsecsElapsed() / 1e9;
        timer.restart();
        // What the engine alone read in a saved scene is kept beside it, for quick reruns.
        const QString from = qEnvironmentVariable("OCR_BENCH_FROM");
        QFile kept(from + u'/' + scene.name + QStringLiteral(".alone"));
        QString alone;
        if (!from.isEmpty() && kept.open(QIODevice::ReadOnly)) {
            alone = QString::fromUtf8(kept.readAll());
        } else {
            alone = ScreenScenes::tesseractAlone(scene.image);
            if (!from.isEmpty() && kept.open(QIODevice::WriteOnly))
                kept.write(alone.toUtf8());
        }
        const double engineTime = timer.nsecsElapsed() / 1e9;
        const ScreenScenes::Score score = ScreenScenes::orderedScore(scene.truth, read);
        const ScreenScenes::Score engine = ScreenScenes::orderedScore(scene.truth, alone);
        const bool good = score.share() >= engine.share() - 2.0;
        met += good ? 1 : 0;
        right += score.right;
        engineRight += engine.right;
        total += score.total;
        seconds += ours;
        engineSeconds += engineTime;
        std::printf("%-28s %5dx%-5d  in order %3d/%-3d (%5.1f %%) %5.2f s  tesseract alone %3d (%5.1f %%) "
                    "%5.2f s  %s\n",
                    qPrintable(scene.name), scene.image.width(), scene.image.height(), score.right,
                    score.total, score.share(), ours, engine.right, engine.share(), engineTime,
                    good ? "ok" : "BELOW ENGINE");
        if (qEnvironmentVariableIsSet("OCR_BENCH_VERBOSE"))
            std::printf("  read:\n%s\n  tesseract alone:\n%s\n", qPrintable(read),
                        qPrintable(alone.trimmed()));
        std::fflush(stdout);
    }
    std::printf("screenshots  in order %d/%d (%.1f %%) in %.1f s  tesseract alone %d (%.1f %%) in %.1f s  "
                "at least the engine's (within 2 points) on %d/%d  load %s\n",
                right, total, 100.0 * right / std::max(1, total), seconds, engineRight,
                100.0 * engineRight / std::max(1, total), engineSeconds, met, count,
                qPrintable(loadAverage()));
    std::printf(
        "goal: every screenshot at least as well as tesseract alone (within 2 points), the set >= 90 %%\n");
}

int main(int argc, char** argv) {
    // The screenshots are made on an X server of its own.
    if (const int status = reenterPrivateXSession(LARKSPAN_XENV, argc, argv))
        return status;
    QApplication app(argc, argv);
    // OCR_BENCH_SCREENSHOTS=only skips the timings and the fixture lines; =none skips the
    // timings and the screenshots; =timings runs the timings alone.
    const bool linesOnly = qEnvironmentVariable("OCR_BENCH_SCREENSHOTS") == u"none";
    const bool timingsOnly = qEnvironmentVariable("OCR_BENCH_SCREENSHOTS") == u"timings";
    if (qEnvironmentVariable("OCR_BENCH_SCREENSHOTS") == u"only") {
        TextRecognizer::warmUp();
        screenshots();
        return 0;
    }
    // From the source tree, wherever the benchmark is started.
    const QString dataDir = QStringLiteral(LARKSPAN_SOURCE_DIR "/tests/data");
    const std::vector<OcrFixtures::Line> rows = OcrFixtures::lines(dataDir);
    if (rows.empty()) {
        std::fprintf(stderr, "no fixture lines in %s\n", qPrintable(dataDir));
        return 1;
    }

    QElapsedTimer warm;
    warm.start();
    TextRecognizer::warmUp();
    recognize(QImage(16, 16, QImage::Format_RGB32));
    std::printf("first use (library, language data)  %.3f s\n", warm.nsecsElapsed() / 1e9);

    if (!linesOnly) {
        const std::vector<OcrFixtures::Line> region = {rows[0], rows[1], rows[4], rows[5]};
        timeCase("region 600x200", OcrFixtures::render(region, QSize(600, 200), 14).copy(0, 0, 600, 200), 7);
        timePreparation("preparation 1920x1080", screenshot(QSize(1920, 1080), 1.0, rows));
        timeCase("screenshot 1920x1080", screenshot(QSize(1920, 1080), 1.0, rows), 5, "  (goal <= 1.5 s)");
        timeCase("screenshot 3840x2160", screenshot(QSize(3840, 2160), 2.0, rows), 3);
        afterPause("1080p after a pause", screenshot(QSize(1920, 1080), 1.0, rows));
        afterPause("4K after a pause", screenshot(QSize(3840, 2160), 2.0, rows));
    }
    if (timingsOnly)
        return 0;

    // Accuracy: every fixture line alone, at common screen sizes, dark on light and light on dark.
    // Characters are counted on every line, Chinese characters on lines holding CJK, and words
    // (split on white space, as a search sees them) on the others.
    struct Tally {
        int right = 0, total = 0, cjkRight = 0, cjkTotal = 0, wordsRight = 0, wordCount = 0, exact = 0,
            cases = 0;
        static int matched(int expected, int wrong) { return expected - std::min(expected, wrong); }
        void add(const QString& expected, const QString& read) {
            const QList<uint> want = withoutSpaces(expected);
            const int chars = matched(int(want.size()), editDistance(want, withoutSpaces(read)));
            right += chars;
            total += int(want.size());
            if (std::any_of(want.begin(), want.end(), [](uint c) { return RecognitionImage::isCJK(c); })) {
                cjkRight += chars;
                cjkTotal += int(want.size());
            } else {
                const QStringList wantWords = words(expected);
                wordsRight += matched(int(wantWords.size()), editDistance(wantWords, words(read)));
                wordCount += int(wantWords.size());
            }
            exact += read == expected ? 1 : 0;
            ++cases;
        }
        void print(const char* label) const {
            const auto share = [](int part, int whole) { return 100.0 * part / std::max(1, whole); };
            std::printf("%-12s characters %4d/%-4d (%5.1f %%)  Chinese %4d/%-4d (%5.1f %%)  "
                        "English words %3d/%-3d (%5.1f %%)  lines exact %3d/%-3d\n",
                        label, right, total, share(right, total), cjkRight, cjkTotal,
                        share(cjkRight, cjkTotal), wordsRight, wordCount, share(wordsRight, wordCount), exact,
                        cases);
        }
    };
    Tally all;
    for (int px : {12, 13, 14, 15, 16, 18, 20, 24}) {
        for (bool dark : {false, true}) {
            Tally size;
            for (const OcrFixtures::Line& row : rows) {
                const QColor ink = dark ? QColor(0xdd, 0xdd, 0xdd) : Qt::black;
                const QColor paper = dark ? QColor(0x1e, 0x1e, 0x1e) : Qt::white;
                const QImage image =
                    OcrFixtures::render({row}, QSize(px * 2 + px * 30, px * 4), px, ink, paper);
                const QString read = textOf(recognize(image));
                size.add(row.text, read);
                all.add(row.text, read);
                if (read != row.text && qEnvironmentVariableIsSet("OCR_BENCH_VERBOSE"))
                    std::printf("  %2dpx %s: %s -> %s\n", px, dark ? "dark " : "light", qPrintable(row.text),
                                qPrintable(read));
            }
            size.print(qPrintable(QStringLiteral("%1px %2").arg(px).arg(dark ? "dark" : "light")));
        }
    }
    all.print("accuracy");
    std::printf("goal: Chinese characters >= 98.5 %%, English words >= 99 %%\n");

    if (!linesOnly)
        screenshots();
    return 0;
}
