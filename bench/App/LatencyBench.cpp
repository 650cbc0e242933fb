// Latencies of the real larkspan binary (build it in release mode) in a private X session,
// driven as a person would, with xclip and xdotool:
//   an xclip copy to its row in the history (20 copies, spread over the watcher's poll);
//   the history hot key to its log line (10 presses), against starting xdotool alone;
//   a second launch giving way to the running one (5 launches);
//   SIGTERM while a clipboard owner stalls the read, to the end of the process (3 runs);
//   the history hot key to the panel mapped over 10,000 clips (20 openings), against xdotool and
//   one look for the panel alone;
// and, in this process, a 20 MB PNG copy through the capture service: copy to row, the longest
// main-thread stall against an idle one, and the part of it spent storing the clip.
// Asserts nothing; takes about two minutes. Runs itself under tests/harness/xenv.sh.
//   LatencyBench
#include "App/SeededHistory.h"
#include "Clipboard/ClipboardService.h"
#include "Platform/Pasteboard.h"
#include "PrivateXSession.h"
#include "Shared/AppSettings.h"
#include "support/Desktop.h"
#include "support/NoiseImage.h"
#include "support/ProbeProcess.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <cstdio>

namespace {

const QString kHistoryLine = QStringLiteral("[Larkspan] 热键动作：history");

void print(const char* what, QList<qint64> ms) {
    if (ms.isEmpty()) {
        std::printf("%-62s no samples\n", what);
        return;
    }
    std::sort(ms.begin(), ms.end());
    const qsizetype n = ms.size();
    const double median = n % 2 ? double(ms[n / 2]) : (ms[n / 2 - 1] + ms[n / 2]) / 2.0;
    std::printf("%-62s median %7.1f ms  (min %lld, max %lld, n %lld)\n", what, median,
                static_cast<long long>(ms.first()), static_cast<long long>(ms.last()), static_cast<long long>(n));
    std::fflush(stdout);
}

QString database() {
    return AppPaths::applicationSupport() + QStringLiteral("/clip.db");
}

bool hasRow(const QString& preview) {
    const auto result = Desktop::run(
        "sqlite3", {"-cmd", ".timeout 5000", database(), "select count(*) from clip_item where preview = '" + preview + "'"});
    return result.out.trimmed() == "1";
}

void xclip(const QString& text) {
    Desktop::run("xclip", {"-selection", "clipboard"}, 10000, text.toUtf8());
}

// Starts larkspan and waits until its watcher records a first copy.
bool launch(LarkspanProcess& larkspan, const QString& firstCopy) {
    if (!larkspan.start() || !Desktop::waitUntil([] { return QFile::exists(database()); }, 10000))
        return false;
    return Desktop::waitUntil(
        [&] {
            xclip(firstCopy);
            return Desktop::waitUntil([&] { return hasRow(firstCopy); }, 1000);
        },
        15000);
}

void stop(LarkspanProcess& larkspan) {
    larkspan.signal(SIGTERM);
    larkspan.waitForExit(10000);
}

int fail(const char* why, LarkspanProcess* larkspan = nullptr) {
    std::fprintf(stderr, "LatencyBench: %s\n", why);
    if (larkspan)
        std::fprintf(stderr, "%s\n", qPrintable(larkspan->log()));
    return 1;
}

QList<qint64> copiesToRows() {
    QList<qint64> times;
    for (int i = 0; i < 20; ++i) {
        const QString text = QStringLiteral("latency-%1").arg(i);
        const qint64 start = Desktop::nowMs();
        xclip(text);
        if (!Desktop::waitUntil([&] { return hasRow(text); }, 5000, 2))
            continue;
        times.append(Desktop::nowMs() - start);
        QThread::msleep(100 + 37 * (i % 7)); // spread the copies over the poll phase
    }
    return times;
}

// Presses the keys; the milliseconds until the history line count grows, or -1.
qint64 pressAndTime(LarkspanProcess& larkspan, const QString& keys, int timeoutMs = 2000) {
    const int before = larkspan.log().count(kHistoryLine);
    const qint64 start = Desktop::nowMs();
    if (Desktop::run(QStringLiteral("xdotool"), {"key", keys}).exitCode != 0)
        return -1;
    const bool seen =
        Desktop::waitUntil([&] { return larkspan.log().count(kHistoryLine) > before; }, timeoutMs, 1);
    return seen ? Desktop::nowMs() - start : -1;
}

// Starting xdotool with a key that does nothing, n times.
QList<qint64> xdotoolAlone(int n, const std::function<void()>& andThen = {}) {
    QList<qint64> times;
    for (int i = 0; i < n; ++i) {
        const qint64 start = Desktop::nowMs();
        Desktop::run(QStringLiteral("xdotool"), {"key", "shift"});
        if (andThen)
            andThen();
        times << Desktop::nowMs() - start;
    }
    return times;
}

QList<qint64> secondLaunchesGivingWay() {
    QList<qint64> times;
    for (int i = 0; i < 5; ++i) {
        LarkspanProcess second;
        const qint64 start = Desktop::nowMs();
        if (second.start() && second.waitForExit(20000))
            times << Desktop::nowMs() - start;
    }
    return times;
}

QList<qint64> exitsDuringAStalledRead() {
    QList<qint64> times;
    for (int i = 0; i < 3; ++i) {
        LarkspanProcess larkspan;
        ProbeProcess probe;
        if (!launch(larkspan, QStringLiteral("before the stall %1").arg(i)) || !probe.start())
            continue;
        probe.send("stall\t8000");
        if (!probe.offer({QStringLiteral("text/plain=stalled owner %1").arg(i)}) ||
            !probe.waitForLine("requested ", 10000))
            continue;
        const qint64 start = Desktop::nowMs();
        larkspan.signal(SIGTERM);
        if (larkspan.waitForExit(20000))
            times << Desktop::nowMs() - start;
    }
    return times;
}

bool isPanelVisible(const LarkspanProcess& larkspan) {
    const auto found = Desktop::run("xdotool", {"search", "--all", "--onlyvisible", "--pid",
                                                QString::number(larkspan.pid()), "--name", "^Larkspan$"});
    return !found.out.trimmed().isEmpty();
}

// From the start of xdotool to the first look that finds the panel mapped, so the figure
// includes starting xdotool and one look; the baseline is those two alone.
int panelOpenings() {
    SeededHistory::seed(10000);
    LarkspanProcess larkspan;
    ProbeProcess probe;
    if (!probe.start())
        return fail("the clipboard owner did not start");
    if (!launch(larkspan, QStringLiteral("panel warm-up")))
        return fail("larkspan did not record a copy", &larkspan);
    const QString window = QString::number(probe.window());
    const auto focusProbe = [&] { Desktop::run("xdotool", {"windowactivate", "--sync", window}); };
    // The first presses may come before the launch registered the hot keys.
    if (!Desktop::waitUntil(
            [&] {
                Desktop::run("xdotool", {"key", "super+shift+v"});
                return Desktop::waitUntil([&] { return isPanelVisible(larkspan); }, 600, 10);
            },
            10000))
        return fail("the history panel did not open", &larkspan);
    QList<qint64> times;
    for (int i = 0; i < 21; ++i) {
        Desktop::run("xdotool", {"key", "Escape"});
        if (!Desktop::waitUntil([&] { return !isPanelVisible(larkspan); }, 5000, 5))
            return fail("the history panel did not hide", &larkspan);
        if (i == 20)
            break;
        focusProbe();
        const qint64 start = Desktop::nowMs();
        Desktop::run("xdotool", {"key", "super+shift+v"});
        if (Desktop::waitUntil([&] { return isPanelVisible(larkspan); }, 5000, 1))
            times << Desktop::nowMs() - start;
    }
    print("hot key to panel mapped, 10,000 clips", times);
    print("  xdotool and one look for the panel alone", xdotoolAlone(10, [&] { isPanelVisible(larkspan); }));
    stop(larkspan);
    return 0;
}

// The longest gap between two firings of a 5 ms timer on the main thread while it lives.
class StallMeter {
public:
    StallMeter() {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout,
                         [this] { m_longest = std::max(m_longest, m_clock.restart()); });
        m_clock.start();
        m_timer.start();
    }
    qint64 longest() const { return m_longest; }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_longest = 0;
};

int largePngInThisProcess() {
    QTemporaryDir folder;
    auto store = ClipStore::open(folder.path() + "/store");
    if (!store)
        return fail("cannot open a store");
    UserDefaults defaults(QStringLiteral("bench.latency"));
    AppSettings settings(defaults);
    ClipboardService service(*store.value(), settings, Pasteboard::general(), [] { return std::nullopt; });
    QList<ClipItem> inserted;
    service.onInsert = [&](const ClipItem& item) { inserted.append(item); };
    // Storing runs on the main thread by design: timed on its own.
    qint64 storing = 0;
    auto storeClip = service.watcher().onCapture;
    service.watcher().onCapture = [&](const CapturedClip& clip) {
        QElapsedTimer timer;
        timer.start();
        storeClip(clip);
        storing = timer.elapsed();
    };
    service.watcher().start();

    const QString path = writeNoisePNG(folder.path() + "/noise.png", 2650);
    const qint64 bytes = QFileInfo(path).size();
    qint64 idle = 0;
    {
        StallMeter meter;
        Desktop::waitUntil([] { return false; }, 1000, 1);
        idle = meter.longest();
    }
    StallMeter meter;
    const qint64 start = Desktop::nowMs();
    QProcess::startDetached("xclip", {"-selection", "clipboard", "-t", "image/png", "-i", path});
    if (!Desktop::waitUntil([&] { return !inserted.isEmpty(); }, 60000, 1))
        return fail("the PNG copy was not recorded");
    const qint64 toRow = Desktop::nowMs() - start;
    Desktop::waitUntil([] { return false; }, 300, 1);
    service.watcher().stop();
    std::printf("%-62s %7.1f MB PNG, row after %lld ms\n", "PNG copy through the capture service (this process)",
                double(bytes) / (1 << 20), static_cast<long long>(toRow));
    std::printf("%-62s %7lld ms (idle %lld ms), storing %lld ms of it\n", "  longest main-thread stall",
                static_cast<long long>(meter.longest()), static_cast<long long>(idle),
                static_cast<long long>(storing));
    return 0;
}

int run() {
    {
        LarkspanProcess larkspan;
        if (!launch(larkspan, QStringLiteral("warm-up")))
            return fail("larkspan did not record a copy", &larkspan);
        print("xclip copy to its row", copiesToRows());

        if (!Desktop::waitUntil([&] { return pressAndTime(larkspan, "super+shift+v", 300) >= 0; }, 10000))
            return fail("the history hot key did nothing", &larkspan);
        QList<qint64> presses;
        for (int i = 0; i < 10; ++i) {
            const qint64 ms = pressAndTime(larkspan, "super+shift+v");
            if (ms >= 0)
                presses << ms;
            QThread::msleep(50);
        }
        print("history hot key to its log line", presses);
        print("  xdotool alone", xdotoolAlone(10));
        print("second launch giving way", secondLaunchesGivingWay());
        stop(larkspan);
    }
    print("SIGTERM during a stalled clipboard read to the exit", exitsDuringAStalledRead());
    if (const int failed = panelOpenings())
        return failed;
    return largePngInThisProcess();
}

} // namespace

int main(int argc, char* argv[]) {
    if (const int rc = reenterPrivateXSession(LARKSPAN_XENV, argc, argv))
        return rc;
    QApplication app(argc, argv);
    QApplication::setApplicationName(Bundle::identifier());
    const int rc = run();
    std::fflush(stdout);
    return rc;
}
