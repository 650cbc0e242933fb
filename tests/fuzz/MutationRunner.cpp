// Feeds a reader its seed files and then random mutations of them for a given time, under the
// sanitizers. Without coverage feedback, but it runs with the ordinary build and needs nothing
// installed. A failing input is saved next to the working folder, and a saved file given on the
// command line is replayed alone:
//   Fuzz_X --seconds 20 <seed folder>     Fuzz_X <failing input>
#include "fuzz/FuzzTarget.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

// Globals, because neither the signal handler nor the sanitizer's callback can be handed the
// input.
QByteArray g_current;
QString g_crashPath;

void saveCurrent() {
    QFile file(g_crashPath);
    if (file.open(QIODevice::WriteOnly))
        file.write(g_current);
    std::fprintf(stderr, "failing input saved to %s\n", qPrintable(g_crashPath));
}

void run(const QByteArray& input) {
    // Recorded before the call, so that a crash inside the reader still finds the bytes that
    // caused it.
    g_current = input;
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.constData()),
                           std::size_t(input.size()));
}

// Picks a value at the edge of a byte, 16-bit or 32-bit range, where length and offset arithmetic
// tends to break.
std::uint32_t interesting(QRandomGenerator& random) {
    static constexpr std::uint32_t values[] = {0,          1,          0x7f,       0x80,      0xff,
                                               0x100,      0x7fff,     0x8000,     0xffff,    0x10000,
                                               0x7fffffff, 0x80000000, 0xfffffffe, 0xffffffff};
    return values[random.bounded(int(std::size(values)))];
}

// One to eight edits: bits, bytes, big-endian words, inserted, removed, repeated and spliced runs.
QByteArray mutate(const QByteArray& seed, const std::vector<QByteArray>& seeds, QRandomGenerator& random) {
    QByteArray out = seed;
    const int edits = 1 + random.bounded(8);
    for (int i = 0; i < edits; ++i) {
        // Taken anew for each edit, since the one before may have grown, shrunk or emptied the
        // data. An empty array gets position 0, and the edits that need a byte skip it.
        const int size = int(out.size());
        const int at = size > 0 ? random.bounded(size) : 0;
        switch (random.bounded(8)) {
        case 0:
            if (size > 0)
                out[at] = char(out[at] ^ (1 << random.bounded(8)));
            break;
        case 1:
            if (size > 0)
                out[at] = char(random.bounded(256));
            break;
        case 2:
            // Only the low byte is kept, so 0x7fff becomes 0xff and 0x10000 becomes 0.
            if (size > 0)
                out[at] = char(interesting(random));
            break;
        case 3:
            if (size >= 4) {
                // Yields 0 to size - 4, so the four bytes always fit; with size 4 the only start
                // is 0.
                const int word = random.bounded(size - 3);
                const std::uint32_t value = interesting(random);
                for (int k = 0; k < 4; ++k)
                    out[word + k] = char(value >> (24 - 8 * k));
            }
            break;
        case 4: {
            // Needs no existing byte, so even an empty seed can grow.
            QByteArray bytes(1 + random.bounded(16), '\0');
            for (char& c : bytes)
                c = char(random.bounded(256));
            out.insert(at, bytes);
            break;
        }
        case 5:
            if (size > 0)
                out.remove(at, 1 + random.bounded(std::min(size - at, 64)));
            break;
        case 6:
            // mid() stops at the end of the data, so the repeated run may be shorter than the
            // length drawn.
            if (size > 0)
                out.insert(at, out.mid(random.bounded(size), 1 + random.bounded(64)));
            break;
        case 7: {
            // Keeps the bytes before the position and continues with the tail of a seed, possibly
            // the same one. The seed list must not be empty, which main() checks before any
            // mutation.
            const QByteArray& other = seeds[std::size_t(random.bounded(int(seeds.size())))];
            if (!other.isEmpty()) {
                const int from = random.bounded(int(other.size()));
                out = out.left(at) + other.mid(from);
            }
            break;
        }
        }
    }
    // One input in four keeps its broken checksums, so the reader's handling of those is exercised
    // too.
    if (random.bounded(4) != 0)
        repairChecksums(out);
    return out;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Qt's image readers complain about every damaged input; only a fatal message matters here.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
        if (type == QtFatalMsg)
            std::fprintf(stderr, "%s\n", qPrintable(message));
    });
    QStringList args = app.arguments().mid(1);
    // Without --seconds this stays 0 and the mutation loop never starts, which is how a saved
    // input is replayed alone.
    int seconds = 0;
    if (args.size() >= 2 && args.first() == QLatin1String("--seconds")) {
        seconds = args.at(1).toInt();
        args = args.mid(2);
    }
    std::vector<QByteArray> seeds;
    for (const QString& arg : args) {
        const QFileInfo info(arg);
        // A plain file gets a single empty name, so the loop below runs once and opens the
        // argument itself. Folders are read without their subfolders, in name order.
        const QStringList files =
            info.isDir() ? QDir(arg).entryList(QDir::Files, QDir::Name) : QStringList{QString()};
        for (const QString& name : files) {
            QFile file(info.isDir() ? info.filePath() + QLatin1Char('/') + name : arg);
            if (!file.open(QIODevice::ReadOnly)) {
                std::fprintf(stderr, "cannot read %s\n", qPrintable(file.fileName()));
                return 2;
            }
            seeds.push_back(file.readAll());
        }
    }
    if (seeds.empty()) {
        std::fprintf(stderr, "usage: %s [--seconds N] <seed folder or input>...\n", argv[0]);
        return 2;
    }
    // Worked out before any input runs, as an absolute path, so the handlers need only open it.
    // For Fuzz_X it ends in "Fuzz_X-failure.bin".
    g_crashPath =
        QDir::current().absoluteFilePath(QFileInfo(app.applicationFilePath()).fileName() + "-failure.bin");
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_set_death_callback(saveCurrent);
#endif
    // A broken promise of the reader ends in abort(), which the sanitizers do not see.
    std::signal(SIGABRT, [](int) {
        saveCurrent();
        // With the default action back in place, the abort() below ends the process instead of
        // entering this handler again.
        std::signal(SIGABRT, SIG_DFL);
        std::abort();
    });
    for (const QByteArray& seed : seeds)
        run(seed);
    const quint32 start = QRandomGenerator::system()->generate();
    std::printf("%zu seeds read; mutating for %d s from random seed %u\n", seeds.size(), seconds, start);
    // abort() need not flush stdout, so the random seed is pushed out before the first mutation.
    std::fflush(stdout);
    QRandomGenerator random(start);
    QElapsedTimer clock;
    clock.start();
    qint64 runs = 0;
    // The clock is read once per hundred inputs, so a run can last somewhat longer than asked. The
    // 64-bit product keeps a large number of seconds from overflowing.
    while (clock.elapsed() < qint64(seconds) * 1000) {
        for (int i = 0; i < 100; ++i, ++runs)
            run(mutate(seeds[std::size_t(random.bounded(int(seeds.size())))], seeds, random));
    }
    // Reached only when no input ended the process; a failure leaves through a signal or the
    // sanitizer's exit.
    std::printf("%lld inputs run clean\n", static_cast<long long>(runs));
    return 0;
}
