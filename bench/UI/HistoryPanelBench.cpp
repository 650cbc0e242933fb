// Figures for the history panel over a seeded history of 10,000 clips: from the hot key's
// show() to the panel's first paint (median of 20), and from a keystroke in the search field
// to the repainted list (median and p95). Prints the figures; asserts nothing.
//   HistoryPanelBench [clips]
#include "Platform/PasteboardTypes.h"
#include "Platform/UserDefaults.h"
#include "Shared/AppSettings.h"
#include "Storage/ClipStore.h"
#include "UI/ClipboardPanel.h"
#include "UI/ClipboardPanelController.h"
#include "UI/HistoryView.h"
#include "UI/HistoryViewModel.h"
#include "UI/PasteBackEnvironment.h"
#include "UI/SearchField.h"

#include <QApplication>
#include <QBuffer>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QImage>
#include <QKeyEvent>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// Seeds a clip store in a temporary home, then drives a real panel controller and times each
// stimulus until a paint reaches the panel's window. PaintWatch sits on the whole application and
// raises a flag. main clears that flag before each timed stimulus, and waitForPaint turns the
// event loop until it is set again. The environment here stands in for the desktop: it reports no
// paste target and drops writes, pastes and text recognition, so the panel runs without side
// effects outside it.
class QuietEnvironment : public PasteBackEnvironment {
public:
    std::optional<RunningApplication> pasteTarget() override { return std::nullopt; }
    bool isAccessibilityTrusted() override { return true; }
    void write(const PasteboardEntries&) override {}
    void paste(const RunningApplication&) override {}
    void recognizeText(const QByteArray&) override {}
};

// Notes when any widget of the panel is painted.
class PaintWatch : public QObject {
public:
    explicit PaintWatch(QWidget& window) : m_window(window) {}
    bool painted = false;
    // Installed on the application, so it also sees events of objects that are not widgets; the
    // isWidgetType() test has to come before the cast.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && watched->isWidgetType() &&
            static_cast<QWidget*>(watched)->window() == &m_window)
            painted = true;
        // Returning true would swallow the event and the widget would never draw.
        return false;
    }

private:
    QWidget& m_window;
};

// Polls instead of blocking, and returns at once if the paint already happened inside the
// stimulus. The limit counts from the start of the caller's timer; without a paint the result is
// about 5000 ms, which enters the figures as an ordinary sample.
double waitForPaint(PaintWatch& watch, QElapsedTimer& timer) {
    while (!watch.painted && timer.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    return double(timer.nsecsElapsed()) / 1e6;
}

// Nearest rank on a sorted copy, without interpolation. For 20 values, p = 0.5 gives 19 * 0.5 +
// 0.5 = 10, the eleventh smallest, and p = 0.95 gives 18.55, cut to index 18. Needs at least one
// value, because size() - 1 wraps around on an empty vector.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
    return values[index];
}

// Holds deploy, 周报 and notes, the words main types into the search field.
const char* const kWords[] = {
    "invoice",  "meeting",  "剪贴板", "截图",   "release", "notes", "deploy",
    "服务器",   "password", "report", "合同",   "address", "周报",  "budget",
    "schedule", "设计",     "config", "kernel", "table",   "链接",  "https://example.org/a",
    "query",    "测试",     "draft"};

QByteArray png(int seed) {
    QImage image(320, 200, QImage::Format_RGB32);
    image.fill(QColor::fromHsv(seed % 360, 160, 220));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Clip i is marked as used (count - i) * 37 seconds ago, so higher indexes are more recent: with
// 10,000 clips the first lies 370,000 s back, about 4.3 days, and the last 37 s. Stops at the
// first failed insert.
bool seed(ClipStore& store, int count) {
    // A fixed seed gives the same words on every run, so figures stay comparable.
    QRandomGenerator random(20261217);
    const qsizetype wordCount = sizeof(kWords) / sizeof(kWords[0]);
    for (int i = 0; i < count; ++i) {
        CapturedClip clip;
        // One clip in 25 is an image, 400 of 10,000.
        if (i % 25 == 0) {
            const QByteArray image = png(i);
            clip.kind = ClipKind::image;
            clip.preview = QStringLiteral("截图 320×200");
            clip.entries = {{QString::fromUtf16(PasteboardTypes::png), image}};
            clip.thumbnailPNG = image;
        } else {
            QStringList words;
            // 3 to 14 words, as bounded(12) yields 0 to 11.
            const int n = 3 + int(random.bounded(12));
            for (int w = 0; w < n; ++w)
                words << QString::fromUtf8(kWords[random.bounded(wordCount)]);
            words << QString::number(i);
            clip.kind = ClipKind::text;
            clip.preview = words.join(QLatin1Char(' '));
            clip.entries = {{QString::fromUtf16(PasteboardTypes::plainText), clip.preview.toUtf8()}};
        }
        clip.byteSize = clip.entries.first().data.size();
        // The index goes into the hash because images repeat: clips 0 and 1800 both get hue 0 and
        // the same pixels.
        clip.contentHash =
            QString::fromLatin1(QCryptographicHash::hash(clip.entries.first().data + QByteArray::number(i),
                                                         QCryptographicHash::Sha256)
                                    .toHex());
        auto inserted = store.insert(clip, std::nullopt);
        if (!inserted) {
            std::fprintf(stderr, "insert failed: %s\n", qPrintable(inserted.error().description()));
            return false;
        }
        (void)store.markUsed(inserted->id, QDateTime::currentDateTimeUtc().addSecs(-qint64(count - i) * 37));
        // Multiples of 500 are also multiples of 25, so the pinned clips are all images, 20 of
        // 10,000.
        if (i % 500 == 0)
            (void)store.setPinned(true, inserted->id);
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    // Declared first so that it is destroyed last: the folder is removed only after the store and
    // the controller are gone.
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
    // A platform chosen by the caller wins. This must precede QApplication, which loads the
    // platform plugin in its constructor.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", qEnvironmentVariableIsEmpty("DISPLAY") ? "offscreen" : "xcb");
    QApplication app(argc, argv);
    // atoi gives 0 for text that is not a number, which becomes one clip.
    const int clips = argc > 1 ? std::max(1, atoi(argv[1])) : 10000;

    auto opened = ClipStore::open(home.path() + "/store");
    if (!opened) {
        std::fprintf(stderr, "store: %s\n", qPrintable(opened.error().description()));
        return 1;
    }
    ClipStore& store = *opened.value();
    QElapsedTimer seeding;
    seeding.start();
    if (!seed(store, clips))
        return 1;
    std::printf("platform %s, %d clips seeded in %.1f s\n", qPrintable(QGuiApplication::platformName()),
                clips, double(seeding.elapsed()) / 1000.0);

    UserDefaults defaults(QStringLiteral("bench.panel"));
    AppSettings settings(defaults);
    ClipboardPanelController controller(store, settings, std::make_unique<QuietEnvironment>());
    PaintWatch watch(controller.panel());
    app.installEventFilter(&watch);

    // Hot key to panel shown: show() up to the list's first paint.
    std::vector<double> shown;
    for (int round = 0; round < 21; ++round) {
        // Cleared before the stimulus, since a flag left over from an earlier paint would end the
        // wait immediately.
        watch.painted = false;
        QElapsedTimer timer;
        timer.start();
        controller.show();
        const double ms = waitForPaint(watch, timer);
        if (round > 0) // the first opening also builds fonts and caches
            shown.push_back(ms);
        controller.hidePanel();
        // Handles the pending events of hiding here, outside the timed span of the next round.
        QCoreApplication::processEvents();
    }
    std::printf("panel shown:  median %.2f ms, p95 %.2f ms, max %.2f ms (n=%zu)\n", percentile(shown, 0.5),
                percentile(shown, 0.95), percentile(shown, 1.0), shown.size());

    // Keystroke to updated list: type and erase words in the search field.
    controller.show();
    watch.painted = false;
    QElapsedTimer settle;
    settle.start();
    // The time is dropped; the wait keeps the opening paint from being credited to the first
    // keystroke.
    waitForPaint(watch, settle);
    SearchField& field = controller.view().searchField();
    const QString typed = QStringLiteral("deploy 周报 notes 42");
    std::vector<double> keystrokes;
    for (int round = 0; round < 5; ++round) {
        // Pass 0 types the 18 characters and pass 1 sends as many backspaces, so each round starts
        // from the same text. Five rounds give 5 * 2 * 18 = 180 samples.
        for (int pass = 0; pass < 2; ++pass) {
            for (QChar ch : typed) {
                const bool erase = pass == 1;
                // The character travels in the event's text; only backspace has a real key code.
                QKeyEvent press(QEvent::KeyPress, erase ? Qt::Key_Backspace : Qt::Key_unknown, Qt::NoModifier,
                                erase ? QString() : QString(ch));
                QKeyEvent release(QEvent::KeyRelease, erase ? Qt::Key_Backspace : Qt::Key_unknown,
                                  Qt::NoModifier, erase ? QString() : QString(ch));
                watch.painted = false;
                QElapsedTimer timer;
                timer.start();
                // sendEvent delivers before it returns, so the key handling itself is timed and
                // the events can live on the stack.
                QCoreApplication::sendEvent(&field, &press);
                QCoreApplication::sendEvent(&field, &release);
                keystrokes.push_back(waitForPaint(watch, timer));
            }
        }
    }
    std::printf("keystroke to list: median %.2f ms, p95 %.2f ms, max %.2f ms (n=%zu, list of %lld)\n",
                percentile(keystrokes, 0.5), percentile(keystrokes, 0.95), percentile(keystrokes, 1.0),
                keystrokes.size(), qlonglong(controller.model().items().size()));
    return 0;
}
