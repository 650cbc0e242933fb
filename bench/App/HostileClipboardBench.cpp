// What hostile clipboard content costs the real larkspan binary (build it in release mode), in a
// private X session: peak memory and time to record for a list of 4,000,000 short file lines;
// then, for a PNG of one pixel followed by 4 GiB of compressed zeros, a noisy 100-megapixel
// JPEG and a TARGETS list of 160,000 atoms: the time from SIGTERM to the end with the read
// under way, and the time until a text copied meanwhile is recorded. The goal for a quit is
// 1 s. Asserts nothing. Runs itself under tests/harness/xenv.sh.
//   HostileClipboardBench [LARKSPAN] [rounds]   (another build to compare; 3 rounds by default)
#include "MachineLoad.h"
#include "PrivateXSession.h"
#include "Platform/Bundle.h"
#include "Platform/UserDefaults.h"
#include "Shared/AppPaths.h"
#include "support/Desktop.h"
#include "support/ManyTargets.h"
#include "support/NoiseImage.h"
#include "support/PngWithExcess.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>

namespace {

// Measures a separate larkspan process from outside: content is put on the clipboard, then the
// history database, /proc and the process's exit are watched. Each measurement launches a new
// process on an emptied history, so rounds don't share rows. The file list is run once for memory
// and recording time; the slow contents go through slowRead, which times quitting and a later copy
// in separate launches. The path below is set in main before anything is launched, and launch()
// reads it. Results are printed and flushed one by one, so finished figures are visible during
// long waits.
QString program;

QString scratch() {
    return qEnvironmentVariable("XENV_DIR") + QStringLiteral("/hostile-bench");
}

// A failed write is only printed; the path is returned either way and the run goes on.
QString write(const QString& name, const QByteArray& data) {
    const QString path = scratch() + u'/' + name;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size())
        std::printf("cannot write %s\n", qPrintable(path));
    return path;
}

// Counts history rows whose preview matches a LIKE pattern, using the sqlite3 tool. It waits up to
// 5 s for a locked database. A query that fails without output converts to 0, so pollers take it
// as "not recorded yet" and try again.
int rows(const QString& previewLike) {
    const QString database = AppPaths::applicationSupport() + QStringLiteral("/clip.db");
    return Desktop::run("sqlite3",
                        {"-cmd", ".timeout 5000", database,
                         "select count(*) from clip_item where preview like '" + previewLike + "'"})
        .out.trimmed()
        .toInt();
}

// Reads the kernel's high-water mark of resident memory, so a short spike between two polls still
// counts. The value is in kB and the shift makes it MB: 204800 becomes 200. Returns -1 when it
// can't be read, for instance after the process has gone.
qint64 peakMB(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() >> 10;
    return -1;
}

// A fresh history each time, so that every copy is new.
std::unique_ptr<LarkspanProcess> launch() {
    // Has to happen before the start. This folder holds the clip.db that rows() queries, so an old
    // row could otherwise end a later wait at once.
    QDir(AppPaths::applicationSupport()).removeRecursively();
    UserDefaults(Bundle::identifier()).set(QStringLiteral("update.autoCheck"), false);
    auto larkspan = std::make_unique<LarkspanProcess>();
    larkspan->setProgram(program);
    // A null result makes the callers skip this measurement.
    if (!larkspan->start() || !larkspan->waitUntilReady(30000)) {
        std::printf("  larkspan did not start\n");
        return nullptr;
    }
    QThread::msleep(500);
    return larkspan;
}

void xclip(const QString& type, const QString& file) {
    Desktop::run("xclip", {"-selection", "clipboard", "-t", type, "-i", file});
}

// SIGKILL can't be handled, so a larkspan still busy with a read is stopped without its own quit
// path.
void end(LarkspanProcess& larkspan) {
    larkspan.signal(SIGKILL);
    larkspan.waitForExit(5000);
}

void fileList(const QString& list) {
    auto larkspan = launch();
    if (!larkspan)
        return;
    // Already a high-water mark, so it includes the start-up peak, not just the memory in use at
    // this moment.
    const qint64 before = peakMB(larkspan->pid());
    const qint64 start = Desktop::nowMs();
    xclip(QStringLiteral("text/uri-list"), list);
    qint64 peak = before;
    const bool recorded = Desktop::waitUntil(
        [&] {
            // Sampled while waiting, so a peak survives even if larkspan dies: a later -1 never
            // lowers the maximum.
            peak = std::max(peak, peakMB(larkspan->pid()));
            // The preview is expected to list the first three names, each "a" from file:/a; the
            // wildcard covers the rest. Polls are 250 ms apart, so the reported time is coarse by
            // about that much.
            return rows(QStringLiteral("a、a、a 等 %")) > 0;
        },
        300000, 250);
    peak = std::max(peak, peakMB(larkspan->pid()));
    std::printf("%-34s %s after %6lld ms; peak memory %lld MB (%lld MB before the copy)  load %s\n",
                "4,000,000 file lines", recorded ? "recorded" : "NOT recorded",
                static_cast<long long>(Desktop::nowMs() - start), static_cast<long long>(peak),
                static_cast<long long>(before), qPrintable(loadAverage()));
    std::fflush(stdout);
    end(*larkspan);
}

// One kind of slow content. offer() puts it on the clipboard and returns the object that serves
// it, or null where a background xclip does the serving.
struct Owner {
    const char* name;
    std::function<std::unique_ptr<ManyTargets>()> offer;
};

// Takes the quit rounds first, then the copy rounds. Each round launches again, because a quit
// ends the process and a recorded text would alter the history.
void slowRead(const Owner& owner, int rounds) {
    for (int round = 0; round < rounds; ++round) {
        auto larkspan = launch();
        if (!larkspan)
            continue;
        // Held in a local until the round ends, so the owner object lives while larkspan reads
        // from it.
        auto targets = owner.offer();
        QThread::msleep(1500); // the read is under way
        const qint64 start = Desktop::nowMs();
        larkspan->signal(SIGTERM);
        const bool ended = larkspan->waitForExit(120000);
        std::printf("%-34s quit: %s %6lld ms after SIGTERM  load %s\n", owner.name,
                    ended ? "ended" : "NOT ended", static_cast<long long>(Desktop::nowMs() - start),
                    qPrintable(loadAverage()));
        std::fflush(stdout);
        // Only a larkspan that outlasted the 120 s wait is killed here, so that it doesn't run on
        // into the next round.
        if (!ended)
            end(*larkspan);
    }
    for (int round = 0; round < rounds; ++round) {
        auto larkspan = launch();
        if (!larkspan)
            continue;
        auto targets = owner.offer();
        QThread::msleep(1500);
        const QString text = QStringLiteral("meanwhile-%1").arg(round);
        const qint64 start = Desktop::nowMs();
        // Takes the selection over from the slow owner while larkspan may still be reading the old
        // content. The clock started before xclip, so its start-up is part of the figure.
        Desktop::run("xclip", {"-selection", "clipboard"}, 10000, text.toUtf8());
        // The text has no wildcard, so LIKE must match the whole preview: "meanwhile-1" doesn't
        // match "meanwhile-10".
        const bool recorded = Desktop::waitUntil([&] { return rows(text) > 0; }, 120000, 50);
        std::printf("%-34s copy made meanwhile: %s after %6lld ms  load %s\n", owner.name,
                    recorded ? "recorded" : "NOT recorded", static_cast<long long>(Desktop::nowMs() - start),
                    qPrintable(loadAverage()));
        std::fflush(stdout);
        end(*larkspan);
    }
}

int run(int rounds) {
    QDir().mkpath(scratch());
    std::printf("hostile clipboard content, larkspan %s, %d rounds\n", qPrintable(program), rounds);
    std::fflush(stdout);
    // Eight bytes a line, 32,000,000 bytes in all.
    const QString list = write(QStringLiteral("files.uri"), QByteArray("file:/a\n").repeated(4'000'000));
    // The cast comes before the shift because 4 GiB, 4,294,967,296, doesn't fit in a 32-bit int.
    const QString png = write(QStringLiteral("zeros.png"), pngWithExcess(1, 1, 2, qint64(4) << 30));
    const QString jpeg = write(QStringLiteral("noise.jpg"), noisyJpeg(10'000));
    std::printf("PNG %lld bytes, JPEG %lld bytes\n", static_cast<long long>(QFile(png).size()),
                static_cast<long long>(QFile(jpeg).size()));
    fileList(list);
    // The first two lambdas hold references to the local paths, so the owners must be used before
    // run() returns.
    const Owner owners[] = {
        {"PNG, 1 pixel + 4 GiB of zeros",
         [&] {
             xclip(QStringLiteral("image/png"), png);
             // std::function turns this into an empty unique_ptr; xclip stays in the background to
             // serve the file.
             return nullptr;
         }},
        {"JPEG, 100 megapixels of noise",
         [&] {
             xclip(QStringLiteral("image/jpeg"), jpeg);
             return nullptr;
         }},
        {"TARGETS of 160,000 atoms",
         [] {
             auto owner = std::make_unique<ManyTargets>();
             // A failed start is printed, and the round still runs with the object returned.
             if (!owner->start(160'000))
                 std::printf("  the owner of many targets did not start\n");
             return owner;
         }},
        {"INCR of one-byte chunks",
         [] {
             auto owner = std::make_unique<ManyTargets>();
             if (!owner->startOwner({QStringLiteral("drip")}))
                 std::printf("  the dripping owner did not start\n");
             return owner;
         }},
    };
    // Each owner costs two launches a round: 24 launches for four owners and three rounds.
    for (const Owner& owner : owners)
        slowRead(owner, rounds);
    return 0;
}

} // namespace

int main(int argc, char* argv[]) {
    // Comes before QApplication, which connects to the X display as it is constructed.
    if (const int rc = reenterPrivateXSession(LARKSPAN_XENV, argc, argv))
        return rc;
    QApplication app(argc, argv);
    QApplication::setApplicationName(Bundle::identifier());
    // An empty first argument also selects the built-in path, which allows the rounds to be given
    // without naming a binary.
    program = argc > 1 && *argv[1] ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(LARKSPAN_BINARY);
    // atoi gives 0 for text that isn't a number, and the lower bound turns that into one round.
    const int rc = run(argc > 2 ? std::max(1, atoi(argv[2])) : 3);
    std::fflush(stdout);
    return rc;
}
