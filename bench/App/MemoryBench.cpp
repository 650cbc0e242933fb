// Memory and responsiveness of the real larkspan binary (build it in release mode) in a private X
// session, over a seeded history of 10,000 clips. Prints, from /proc/PID/status and smaps_rollup:
//   RssAnon (the goal at rest: at most 10 MB), PSS and VmRSS 1 s and 3 s after launch, idle 60 s after the last recognition,
//   after the panel was opened and closed, after 100 recognitions (+60 s); at idle and after the
//   recognitions also where the resident memory lies, per mapping from /proc/PID/smaps;
//   the first opening of the history panel (hot key to painted) against later ones, 0.4 s and
//   3 s after the last;
//   the first manual recognition of a 600 x 200 image after an idle period, beside the same
//   engine made and used in this process;
//   a 20 MB PNG copied while the panel is open: longest main-thread stall (_NET_WM_PING round
//   trips), peak RSS, and RSS 10 s later.
// Takes about five minutes; asserts nothing. Runs itself under tests/harness/xenv.sh.
//   MemoryBench [recognitions | seed | idle]   (idle: stops after the idle figures)
#include "App/ResidentMap.h"
#include "App/VisibleWindow.h"
#include "App/XSession.h"
#include "PrivateXSession.h"
#include "App/SeededHistory.h"
#include "OCR/TesseractEngine.h"
#include "Platform/Bundle.h"
#include "Platform/UserDefaults.h"
#include "Shared/AppPaths.h"
#include "Storage/ClipStore.h"
#include "support/EncodedImage.h"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QMimeData>
#include <QPainter>
#include <QProcess>
#include <QRandomGenerator>
#include <QThread>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <csignal>
#include <poll.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

using namespace BenchX;

namespace {

// The recognition sample: two lines on 600 x 200.
QImage textImage() {
    QImage image(600, 200, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setPen(Qt::black);
    QFont font(QStringLiteral("Noto Sans CJK SC"));
    font.setPixelSize(16);
    painter.setFont(font);
    painter.drawText(16, 32, QStringLiteral("Hello World"));
    painter.drawText(16, 64, QStringLiteral("世界你好"));
    return image;
}

// 10,000 clips, one in fifty an image, and the recognition sample as the newest entry.
void seed(int count) {
    // A user with 10,000 clips went through the first-run guide long ago: it stays closed.
    UserDefaults(Bundle::identifier()).set(QStringLiteral("onboarding.completed"), true);
    SeededHistory::addNewestImage(*SeededHistory::seed(count), textImage());
}

class Bench {
public:
    Bench(int recognitions, bool idleOnly) : m_recognitions(recognitions), m_idleOnly(idleOnly) {}

    int run() {
        std::printf("seeding 10,000 clips...\n");
        std::fflush(stdout);
        seed(10000);
        m_larkspan.setProgram(QStringLiteral(LARKSPAN_BINARY));
        m_larkspan.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_larkspan.start();
        if (!m_larkspan.waitForStarted(5000))
            return fail("larkspan did not start");
        const double launched = nowMs();
        m_pid = m_larkspan.processId();
        connect();

        // A person's keyboard has typed before the hot key. The first key from another input
        // device (here the XTest one) makes the server announce a new keyboard, and every client
        // reads the keymap again: that would land on the first opening and is no part of it.
        pump(500);
        m_x.chord({kShift});
        pump(int(launched + 1000 - nowMs()));
        report("1 s after launch", status(m_pid));
        pump(int(launched + 3000 - nowMs()));
        report("3 s after launch (warm-up at 2.0 s)", status(m_pid));
        // The warm-up at 2.0 s is the last recognition so far.
        pump(int(launched + 2000 + 60000 - nowMs()));
        const Status idle = status(m_pid);
        report("idle, 10,000 clips, 60 s after the last recognition", idle);
        std::printf("%-58s %6.1f MB of at most 10.0 MB%s\n", "  RssAnon at rest", idle.anon,
                    idle.anon <= 10.0 ? "" : " (over)");
        printResidentMap("  where it lies", residentMap(m_pid));
        if (m_idleOnly)
            return 0;

        // History panel: the first opening, then five more.
        std::vector<double> openings;
        for (int i = 0; i < 6; ++i) {
            const auto ms = openPanel();
            if (!ms)
                return fail("the history panel did not open");
            openings.push_back(*ms);
            closePanel();
            pump(400);
        }
        std::printf("%-58s %6.1f ms\n", "first panel opening, hot key to painted", openings.front());
        std::sort(openings.begin() + 1, openings.end());
        std::printf("%-58s %6.1f ms (min %.1f, max %.1f)\n", "later openings, median of 5", openings[3],
                    openings[1], openings.back());
        // Larkspan lets go of its libraries' resident code a second after its last window closed.
        std::vector<double> afterRest;
        for (int i = 0; i < 3; ++i) {
            pump(3000);
            const auto ms = openPanel();
            if (!ms)
                return fail("the history panel did not open");
            afterRest.push_back(*ms);
            closePanel();
        }
        std::sort(afterRest.begin(), afterRest.end());
        std::printf("%-58s %6.1f ms (min %.1f, max %.1f)\n", "openings 3 s after the last, median of 3", afterRest[1],
                    afterRest[0], afterRest[2]);
        pump(2000);
        const Status afterPanel = status(m_pid);
        report("after the panel was opened and closed", afterPanel);
        std::printf("%-58s %+6.1f MB\n", "  against idle", afterPanel.rss - idle.rss);

        // Recognitions from the history panel's row menu.
        const auto first = recognizeFirstRow();
        if (!first)
            return fail("the recognition did not reach the clipboard");
        std::printf("%-58s %6.1f ms\n", "first manual recognition (600x200) after idle", *first);
        const auto second = recognizeFirstRow();
        if (second)
            std::printf("%-58s %6.1f ms\n", "the next one, engine warm", *second);
        // What the library itself takes on this machine right now: the share of the first figure
        // that is not Larkspan's.
        const auto [made, warm] = engineAlone();
        std::printf("%-58s %6.1f ms (warm %.1f ms)\n", "  the same engine in this process: made + first", made, warm);
        report("right after it", status(m_pid));
        for (int i = 2; i < m_recognitions; ++i)
            if (!recognizeFirstRow())
                return fail("a recognition did not reach the clipboard");
        const double last = nowMs();
        char moment[100];
        std::snprintf(moment, sizeof moment, "after %d recognitions, at once", m_recognitions);
        report(moment, status(m_pid));
        closeResultWindow();
        pump(int(last + 35000 - nowMs()));
        std::snprintf(moment, sizeof moment, "after %d recognitions, 35 s later", m_recognitions);
        report(moment, status(m_pid));
        pump(int(last + 60000 - nowMs()));
        const Status afterRecognitions = status(m_pid);
        std::snprintf(moment, sizeof moment, "after %d recognitions, 60 s later", m_recognitions);
        report(moment, afterRecognitions);
        printResidentMap("  where it lies", residentMap(m_pid));
        std::printf("%-58s %+6.1f MB\n", "  against idle", afterRecognitions.rss - idle.rss);

        return copyLargeImage(afterRecognitions);
    }

private:
    int fail(const char* why) {
        std::fprintf(stderr, "MemoryBench: %s\n", why);
        return 1;
    }

    void connect() {
        QObject::connect(QGuiApplication::clipboard(), &QClipboard::changed, [this](QClipboard::Mode mode) {
            if (mode == QClipboard::Clipboard) {
                ++m_clipboardChanges;
                m_clipboardChangedAt = nowMs();
            }
        });
    }

    // The frame of larkspan's visible panel window "Larkspan", if any.
    std::optional<QRect> panelGeometry(QString* windowId = nullptr) {
        return visibleWindowFrame(m_pid, QStringLiteral("^Larkspan$"), windowId);
    }

    // Hot key to the first screen read that equals the panel as it finally stands (ms). The area
    // read lies inside the list, wherever the available area starts: the panel is centred 60 px
    // below its top. The search field's blinking caret stays out of it.
    std::optional<double> openPanel() {
        const QRect area(760, 180, 400, 280);
        std::vector<std::pair<double, QByteArray>> frames;
        frames.reserve(2000);
        m_x.chord({kSuper, kShift, kV});
        const double pressed = nowMs();
        while (nowMs() - pressed < 1000)
            frames.emplace_back(nowMs(), m_x.pixels(area));
        const auto geometry = panelGeometry();
        if (!geometry)
            return std::nullopt;
        m_panelArea = *geometry;
        const QByteArray final = m_x.pixels(area);
        for (const auto& [at, frame] : frames)
            if (frame == final)
                return at - pressed;
        return std::nullopt;
    }

    void closePanel() {
        m_x.chord({kEscape});
        pumpUntil([&] { return !panelGeometry(); }, 2000);
    }

    // As a person closes it: Escape in the window (destroying it from outside would leave
    // Larkspan holding a window it believes open).
    void closeResultWindow() {
        QProcess::execute(QStringLiteral("sh"),
                          {"-c", QStringLiteral("for w in $(xdotool search --all --onlyvisible --pid %1 --name '识别文字'); do "
                                                "xdotool windowactivate --sync $w key Escape; done")
                                     .arg(m_pid)});
    }

    // Opens the panel, recognises its first row from the row menu; the time from choosing the menu
    // item to the recognised text on the clipboard (ms).
    std::optional<double> recognizeFirstRow() {
        m_x.chord({kSuper, kShift, kV});
        if (!pumpUntil([&] { return panelGeometry().has_value(); }, 3000))
            return std::nullopt;
        pump(150);
        const QRect panel = *m_panelArea;
        m_x.click(panel.x() + 140, panel.y() + 110, 3);
        pump(250);
        m_x.chord({kDown});
        m_x.chord({kDown});
        pump(30);
        const int before = m_clipboardChanges;
        m_x.chord({kReturn});
        const double chosen = nowMs();
        if (!pumpUntil([&] { return m_clipboardChanges > before; }, 10000))
            return std::nullopt;
        const double took = m_clipboardChangedAt - chosen;
        pump(100);
        return took;
    }

    // A new engine's first recognition of the sample (made + read), and a second one (ms).
    static std::pair<double, double> engineAlone() {
        const QImage sample = textImage();
        std::atomic<bool> cancelled{false};
        TesseractEngine engine;
        const double start = nowMs();
        engine.recognize(sample, cancelled);
        const double first = nowMs();
        engine.recognize(sample, cancelled);
        return {first - start, nowMs() - first};
    }

    int copyLargeImage(const Status& idle) {
        // Incompressible pixels, so the PNG stays about 20 MB.
        QImage noise(3000, 2300, QImage::Format_RGB888);
        auto* random = QRandomGenerator::global();
        for (int y = 0; y < noise.height(); ++y)
            random->fillRange(reinterpret_cast<quint32*>(noise.scanLine(y)), noise.bytesPerLine() / 4);
        const QByteArray png = encodedImage(noise);
        noise = QImage();

        m_x.chord({kSuper, kShift, kV});
        QString window;
        if (!pumpUntil([&] { return panelGeometry(&window).has_value(); }, 3000))
            return fail("the history panel did not open for the copy");
        // The client window of the panel answers the pings.
        Pinger pinger(xcb_window_t(window.toULong()));
        pump(1000);
        if (pinger.count() == 0)
            return fail("the panel does not answer _NET_WM_PING");
        const double before = nowMs();
        const double quiet = pinger.longest(Pinger::larkspan, before - 1000, before);

        const QString db = AppPaths::applicationSupport() + QStringLiteral("/clip.db");
        auto countRows = [&] {
            QProcess sql;
            sql.start(QStringLiteral("sqlite3"), {db, "SELECT COUNT(*) FROM clip_item"});
            sql.waitForFinished(3000);
            return sql.readAllStandardOutput().trimmed().toInt();
        };
        const int rows = countRows();
        auto* mime = new QMimeData;
        mime->setData(QStringLiteral("image/png"), png);
        const double copied = nowMs();
        QGuiApplication::clipboard()->setMimeData(mime, QClipboard::Clipboard);
        if (!pumpUntil([&] { return countRows() > rows; }, 20000))
            return fail("the 20 MB copy was not stored");
        const double stored = nowMs();
        pump(1000);
        const double stall = pinger.longest(Pinger::larkspan, copied, nowMs());
        const double serverStall = pinger.longest(Pinger::server, copied, nowMs());
        const Status peak = status(m_pid);
        std::printf("%-58s %6.1f MB PNG, stored after %.0f ms\n", "20 MB copy with the panel open",
                    png.size() / 1048576.0, stored - copied);
        std::printf("%-58s %6.1f ms (%.1f ms before the copy)\n", "  longest _NET_WM_PING round trip (main-thread stall)",
                    stall, quiet);
        std::printf("%-58s %6.1f ms\n", "  longest round trip through the X server alone", serverStall);
        std::printf("%-58s %6.1f MB\n", "  peak VmHWM", peak.hwm);
        closePanel();
        pump(int(stored + 10000 - nowMs()));
        const Status after = status(m_pid);
        report("  10 s after the copy", after);
        std::printf("%-58s %+6.1f MB\n", "  against idle", after.rss - idle.rss);
        return 0;
    }

    int m_recognitions;
    bool m_idleOnly;
    QProcess m_larkspan;
    qint64 m_pid = 0;
    X m_x;
    std::optional<QRect> m_panelArea;
    int m_clipboardChanges = 0;
    double m_clipboardChangedAt = 0;
};

} // namespace

int main(int argc, char* argv[]) {
    // Inside a private X session only: the bench seeds its own history.
    if (const int rc = reenterPrivateXSession(LARKSPAN_XENV, argc, argv))
        return rc;
    QApplication app(argc, argv);
    QApplication::setApplicationName(Bundle::identifier());
    // "seed": only the seeded history, left in the session's home (XENV_KEEP=1 keeps it).
    if (argc > 1 && QByteArray(argv[1]) == "seed") {
        seed(10000);
        return 0;
    }
    const bool idleOnly = argc > 1 && QByteArray(argv[1]) == "idle";
    const int recognitions = argc > 1 && !idleOnly ? std::max(2, atoi(argv[1])) : 100;
    Bench bench(recognitions, idleOnly);
    const int rc = bench.run();
    std::fflush(stdout);
    return rc;
}
