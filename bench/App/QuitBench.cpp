// The time from SIGTERM to the end of the real larkspan binary (build it in release mode), with
// each kind of window open that a quit must not wait for: the update offer, the up-to-date and
// check-failed alerts, the clear-history question, settings, the first-run guide, the annotation
// editor, the permission guide, the fatal alert and the installer's panel during a download; and
// with nothing open, for comparison. The goal is at most 1 s. Five runs each; the end is seen by
// polling every 20 ms. Asserts nothing; takes about ten minutes. Runs itself under
// tests/harness/xenv.sh.
//   QuitBench
#include "PrivateXSession.h"
#include "Platform/Bundle.h"
#include "support/Desktop.h"
#include "support/QuitScenes.h"
#include "support/UpdateServer.h"

#include <QApplication>
#include <QDir>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <cstdio>

namespace {

constexpr int kRuns = 5;
constexpr qint64 kGoalMs = 1000;

void print(const char* what, QList<qint64> ms, int failures) {
    if (ms.isEmpty()) {
        std::printf("%-22s no samples (%d failed to open)\n", what, failures);
        std::fflush(stdout);
        return;
    }
    std::sort(ms.begin(), ms.end());
    const qsizetype n = ms.size();
    const double median = n % 2 ? double(ms[n / 2]) : (ms[n / 2 - 1] + ms[n / 2]) / 2.0;
    std::printf("%-22s median %6.0f ms  (min %4lld, max %4lld, n %lld)  goal <= %lld ms: %s%s\n", what,
                median, static_cast<long long>(ms.first()), static_cast<long long>(ms.last()),
                static_cast<long long>(n), static_cast<long long>(kGoalMs),
                ms.last() <= kGoalMs ? "met" : "NOT MET",
                failures ? qPrintable(QStringLiteral("  (%1 failed to open)").arg(failures)) : "");
    std::fflush(stdout);
}

// Signal to end, in milliseconds; -1 when it had not ended after 15 s.
qint64 endWithSignal(LarkspanProcess& larkspan) {
    const qint64 start = Desktop::nowMs();
    larkspan.signal(SIGTERM);
    if (!larkspan.waitForExit(15000))
        return -1;
    return Desktop::nowMs() - start;
}

int run() {
    const QString root = qEnvironmentVariable("XENV_DIR") + QStringLiteral("/quit-bench");
    QDir().mkpath(root + QStringLiteral("/server"));
    UpdateServer server(root + QStringLiteral("/server"), UpdateServer::Trust::signedByTestCA);
    if (!server.start()) {
        std::printf("the local update server did not start\n");
        return 1;
    }
    std::printf("SIGTERM to the end of larkspan (%s), %d runs each\n", LARKSPAN_BINARY, kRuns);
    std::fflush(stdout);
    int round = 0;
    const auto measure = [&](const QuitScenes::Scene& scene, bool nothingOpen) {
        QList<qint64> ms;
        int failures = 0;
        for (int i = 0; i < kRuns; ++i) {
            const QString scratch = root + QStringLiteral("/%1-%2").arg(scene.name).arg(++round);
            QDir().mkpath(scratch);
            LarkspanProcess larkspan;
            QString failure;
            if (nothingOpen) {
                QuitScenes::serve(server, scene.feed);
                QDir().mkpath(scratch + QStringLiteral("/tmp"));
                std::optional<QRect> icon;
                failure = QuitScenes::launch(larkspan, server, scratch + QStringLiteral("/tmp"), &icon);
            } else {
                failure = QuitScenes::open(larkspan, server, scene, scratch);
            }
            if (!failure.isEmpty()) {
                std::printf("  %s: %s\n", scene.name, qPrintable(failure.left(300)));
                ++failures;
                larkspan.signal(SIGKILL);
                larkspan.waitForExit(5000);
                continue;
            }
            // Settled: what opened has painted and the launch's own work is done.
            QThread::msleep(1500);
            const qint64 took = endWithSignal(larkspan);
            if (took < 0) {
                std::printf("  %s: still running 15 s after the signal\n", scene.name);
                ++failures;
                larkspan.signal(SIGKILL);
                larkspan.waitForExit(5000);
                continue;
            }
            ms << took;
        }
        print(nothingOpen ? "nothing open" : scene.name, ms, failures);
    };
    measure({"nothingOpen", QuitScenes::Feed::same, QuitScenes::Way::menu, 0, QString()}, true);
    for (const QuitScenes::Scene& scene : QuitScenes::all())
        measure(scene, false);
    return 0;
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
