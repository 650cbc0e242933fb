// Start-up of the real larkspan binary (build it in release mode) in a private X session, over a
// seeded history of 10,000 clips, measured from outside:
//   spawn until the history hot key (Super+Shift+V) is grabbed: a probe client of its own tries
//   to grab the same key with every lock variant, in a loop, until the server refuses all of
//   them (BadAccess);
//   spawn until the panel is painted, the hot key pressed (XTest) as soon as it was grabbed:
//   the first screen read of the panel's area that equals the panel as it finally stands.
// One launch to warm the caches, then the runs; prints median and min beside the goals, and the
// machine's load before and after. Asserts nothing. Runs itself under tests/harness/xenv.sh.
//   StartupBench [runs] [log] [PATH]   (log: larkspan's own log lines go to standard error;
//                                      PATH: another larkspan binary, such as an older build)
#include "App/SeededHistory.h"
#include "App/XSession.h"
#include "MachineLoad.h"
#include "Platform/Bundle.h"
#include "Platform/UserDefaults.h"
#include "PrivateXSession.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

using namespace BenchX;

namespace {

// Reference figures (ms): another clipboard manager's start-up in the same measures. The goal is
// set on the grab alone, as a share of its reference; the painted panel is shown beside its own.
constexpr double kReferenceGrabbed = 245, kReferencePainted = 357, kGoalShare = 0.45;

// Tries the history hot key's grabs from a connection of its own. Each try holds the server, so
// larkspan never meets the probe's short-lived grab and never gets a BadAccess of its own.
class GrabProbe {
public:
    GrabProbe() : m_c(xcb_connect(nullptr, nullptr)) {
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data->root;
        xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(m_c);
        if (xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, kV)) {
            m_keycode = codes[0];
            free(codes);
        }
        const std::uint16_t super = modifierOf(symbols, kSuper), numLock = modifierOf(symbols, 0xff7f),
                            scrollLock = modifierOf(symbols, 0xff14);
        xcb_key_symbols_free(symbols);
        const std::uint16_t mods = super | XCB_MOD_MASK_SHIFT;
        std::vector<std::uint16_t> locks{XCB_MOD_MASK_LOCK, numLock};
        if (scrollLock)
            locks.push_back(scrollLock);
        // Every subset of the locks on top of the combination.
        for (unsigned subset = 0; subset < (1u << locks.size()); ++subset) {
            std::uint16_t variant = mods;
            for (size_t i = 0; i < locks.size(); ++i)
                if (subset & (1u << i))
                    variant |= locks[i];
            m_variants.push_back(variant);
        }
    }
    ~GrabProbe() { xcb_disconnect(m_c); }
    GrabProbe(const GrabProbe&) = delete;
    GrabProbe& operator=(const GrabProbe&) = delete;

    bool valid() const { return m_keycode != 0 && !xcb_connection_has_error(m_c); }

    // True when another client holds every variant: none could be taken.
    bool refused() {
        xcb_grab_server(m_c);
        std::vector<xcb_void_cookie_t> cookies;
        for (std::uint16_t variant : m_variants)
            cookies.push_back(xcb_grab_key_checked(m_c, 0, m_root, variant, m_keycode, XCB_GRAB_MODE_ASYNC,
                                                   XCB_GRAB_MODE_ASYNC));
        // Releases only what this client took.
        for (std::uint16_t variant : m_variants)
            xcb_ungrab_key(m_c, m_keycode, m_root, variant);
        xcb_ungrab_server(m_c);
        int refusals = 0;
        for (const xcb_void_cookie_t cookie : cookies) {
            xcb_generic_error_t* error = xcb_request_check(m_c, cookie);
            refusals += error && error->error_code == XCB_ACCESS;
            free(error);
        }
        return refusals == int(m_variants.size());
    }

private:
    // The Mod bit the key with this keysym sits on; 0 when none.
    std::uint16_t modifierOf(xcb_key_symbols_t* symbols, xcb_keysym_t sym) {
        xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, sym);
        if (!codes)
            return 0;
        auto* map = xcb_get_modifier_mapping_reply(m_c, xcb_get_modifier_mapping(m_c), nullptr);
        std::uint16_t bit = 0;
        if (map) {
            const xcb_keycode_t* keys = xcb_get_modifier_mapping_keycodes(map);
            const int per = map->keycodes_per_modifier;
            for (int mod = 3; mod < 8 && !bit; ++mod)
                for (int i = 0; i < per && !bit; ++i)
                    for (xcb_keycode_t* c = codes; *c && !bit; ++c)
                        if (keys[mod * per + i] == *c)
                            bit = std::uint16_t(1u << mod);
            free(map);
        }
        free(codes);
        return bit;
    }

    xcb_connection_t* m_c;
    xcb_window_t m_root = 0;
    xcb_keycode_t m_keycode = 0;
    std::vector<std::uint16_t> m_variants;
};

struct Run {
    double grabbed = 0;            // ms after the spawn
    double onCpu = 0, waiting = 0; // ms of larkspan's threads by the grab: running, runnable
    std::optional<double> painted;
};

// The time all threads of a process have run on a CPU, and waited for one while runnable (ms).
std::pair<double, double> schedulerTimes(qint64 pid) {
    double running = 0, waiting = 0;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile file(tasks.filePath(task) + QStringLiteral("/schedstat"));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> fields = file.readAll().simplified().split(' ');
        running += fields.value(0).toDouble() / 1e6;
        waiting += fields.value(1).toDouble() / 1e6;
    }
    return {running, waiting};
}

std::size_t hashOf(const QByteArray& bytes) {
    return std::hash<std::string_view>{}(std::string_view(bytes.constData(), size_t(bytes.size())));
}

class Bench {
public:
    Bench(int runs, bool log, QString binary) : m_runs(runs), m_log(log), m_binary(std::move(binary)) {}

    int run() {
        std::printf("seeding 10,000 clips...\n");
        std::fflush(stdout);
        // A user with 10,000 clips went through the first-run guide long ago.
        UserDefaults(Bundle::identifier()).set(QStringLiteral("onboarding.completed"), true);
        SeededHistory::seed(10000);
        if (!m_probe.valid())
            return fail("the probe has no X connection or no V key");
        // The first key from the XTest device makes the server announce a new keyboard and every
        // client read the keymap again; that is no part of a launch.
        m_x.chord({kShift});
        pump(300);
        m_desktop = m_x.pixels(kPanelArea);

        const QString loadBefore = loadAverage();
        std::vector<double> grabbed, painted, onCpu, waiting;
        for (int i = 0; i <= m_runs; ++i) {
            const auto result = launch();
            if (!result)
                return 1;
            if (i == 0)
                continue; // warms the page cache and the font caches
            grabbed.push_back(result->grabbed);
            onCpu.push_back(result->onCpu);
            waiting.push_back(result->waiting);
            if (result->painted)
                painted.push_back(*result->painted);
        }
        const QString loadAfter = loadAverage();

        std::printf("machine load (1, 5, 15 min): %s before, %s after; %d cores\n", qPrintable(loadBefore),
                    qPrintable(loadAfter), QThread::idealThreadCount());
        print("spawn to history hot key grabbed, 10,000 clips", grabbed, kReferenceGrabbed, true);
        printPlain("  larkspan's threads on a CPU by then", onCpu);
        printPlain("  larkspan's threads runnable, waiting for a CPU", waiting);
        print("spawn to panel painted, hot key pressed once grabbed", painted, kReferencePainted, false);
        if (int(painted.size()) < m_runs)
            std::printf("  %d of %d runs showed no panel\n", m_runs - int(painted.size()), m_runs);
        std::fflush(stdout);
        return 0;
    }

private:
    static constexpr QRect kPanelArea{760, 180, 400, 280};

    int fail(const char* why) {
        std::fprintf(stderr, "StartupBench: %s\n", why);
        return 1;
    }

    // The median; 0 for none.
    static double printPlain(const char* what, std::vector<double> ms) {
        if (ms.empty()) {
            std::printf("%-54s no samples\n", what);
            return 0;
        }
        std::sort(ms.begin(), ms.end());
        const size_t n = ms.size();
        const double median = n % 2 ? ms[n / 2] : (ms[n / 2 - 1] + ms[n / 2]) / 2;
        std::printf("%-54s median %6.1f ms  min %6.1f  max %6.1f  (n %zu)\n", what, median, ms.front(),
                    ms.back(), n);
        return median;
    }

    static void print(const char* what, std::vector<double> ms, double reference, bool goal) {
        const double median = printPlain(what, ms);
        if (ms.empty())
            return;
        if (goal)
            std::printf("  goal <= %.0f ms (%.2f of a %.0f ms reference); median is %.2f of it\n",
                        kGoalShare * reference, kGoalShare, reference, median / reference);
        else
            std::printf("  no goal; median is %.2f of a %.0f ms reference\n", median / reference, reference);
    }

    std::optional<Run> launch() {
        QProcess larkspan;
        larkspan.setProgram(m_binary);
        if (m_log)
            larkspan.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        else
            larkspan.setStandardErrorFile(QProcess::nullDevice());
        larkspan.setStandardOutputFile(QProcess::nullDevice());
        const double spawned = nowMs();
        larkspan.start();
        if (!larkspan.waitForStarted(5000)) {
            fail("larkspan did not start");
            return std::nullopt;
        }
        Run run;
        for (;;) {
            if (m_probe.refused())
                break;
            if (nowMs() - spawned > 15000 || larkspan.state() != QProcess::Running) {
                fail("larkspan did not grab the history hot key");
                return std::nullopt;
            }
            QThread::usleep(200);
        }
        run.grabbed = nowMs() - spawned;
        std::tie(run.onCpu, run.waiting) = schedulerTimes(larkspan.processId());

        m_x.chord({kSuper, kShift, kV});
        if (m_log)
            std::fprintf(stderr, "[bench] spawned at %.2f ms, grabbed at %.2f ms (monotonic clock)\n",
                         spawned, spawned + run.grabbed);
        std::vector<std::pair<double, std::size_t>> frames;
        frames.reserve(16000);
        // Long enough for a launch on a busy machine: the rest of it comes before the press is read.
        while (nowMs() - spawned < run.grabbed + 4000)
            frames.emplace_back(nowMs(), hashOf(m_x.pixels(kPanelArea)));
        const QByteArray final = m_x.pixels(kPanelArea);
        if (final != m_desktop) {
            const std::size_t finalHash = hashOf(final);
            for (const auto& [at, hash] : frames) {
                if (hash == finalHash) {
                    run.painted = at - spawned;
                    if (m_log)
                        std::fprintf(stderr, "[bench] painted at %.2f ms\n", at);
                    break;
                }
            }
        }
        ::kill(pid_t(larkspan.processId()), SIGTERM);
        if (!larkspan.waitForFinished(10000)) {
            larkspan.kill();
            larkspan.waitForFinished(3000);
        }
        // The desktop is back to what it was, so the next run starts from the same screen.
        pumpUntil([&] { return m_x.pixels(kPanelArea) == m_desktop; }, 3000);
        return run;
    }

    int m_runs;
    bool m_log;
    QString m_binary;
    X m_x;
    GrabProbe m_probe;
    QByteArray m_desktop;
};

} // namespace

int main(int argc, char* argv[]) {
    // Inside a private X session only: the bench seeds its own history.
    if (const int rc = reenterPrivateXSession(LARKSPAN_XENV, argc, argv))
        return rc;
    QApplication app(argc, argv);
    QApplication::setApplicationName(Bundle::identifier());
    int runs = 10;
    bool log = false;
    QString binary = QStringLiteral(LARKSPAN_BINARY);
    for (int i = 1; i < argc; ++i) {
        if (QByteArray(argv[i]) == "log")
            log = true;
        else if (atoi(argv[i]) > 0)
            runs = atoi(argv[i]);
        else
            binary = QString::fromLocal8Bit(argv[i]);
    }
    std::printf("%s\n", qPrintable(binary));
    Bench bench(runs, log, binary);
    const int rc = bench.run();
    std::fflush(stdout);
    return rc;
}
