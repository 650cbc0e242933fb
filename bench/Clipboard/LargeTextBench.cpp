// Peak memory of recording one large text copy along the whole path Larkspan takes: the X11
// selection read (INCR from xclip, the owner), the capture (entries, preview, hash) and the
// store's insert (payload file written on its worker, then the row). Prints the resident-set
// growth after each step, its peak, and what is left a second after the clip was stored, as
// multiples of the text's size. Runs itself under tests/harness/xenv.sh.
//
//   ./scripts/bench.sh LargeTextBench            (8, 16, 32 MB and the largest text recorded)
//   ./scripts/bench.sh LargeTextBench -- 24      (one size, in MB; above the largest text
//                                                 recorded it shows what the refusal costs)

#include "PrivateXSession.h"
#include "Clipboard/PasteboardReader.h"
#include "Platform/Pasteboard.h"
#include "Storage/ClipStore.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

struct Memory {
    qint64 rss = 0;
    qint64 peak = 0;
};

// VmRSS and VmHWM of this process, in bytes.
Memory memory() {
    QFile status(QStringLiteral("/proc/self/status"));
    Memory m;
    if (!status.open(QIODevice::ReadOnly))
        return m;
    for (const QByteArray& line : status.readAll().split('\n')) {
        const auto kilobytes = [&] { return line.simplified().split(' ').value(1).toLongLong() * 1024; };
        if (line.startsWith("VmRSS:"))
            m.rss = kilobytes();
        else if (line.startsWith("VmHWM:"))
            m.peak = kilobytes();
    }
    return m;
}

// Starts VmHWM again from the current resident set.
void resetPeak() {
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    if (refs.open(QIODevice::WriteOnly))
        refs.write("5");
}

// Log lines and a multi-byte character, as a large copy from a terminal or an editor looks.
void writeText(const QString& path, qint64 bytes) {
    const QByteArray line =
        "2026-12-17 09:41:07 worker[4121] request served in 12 ms, 200 OK \xe4\xb8\xad\xe6\x96\x87\n";
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    QByteArray block;
    while (block.size() + line.size() <= (1 << 20))
        block += line;
    qint64 written = 0;
    while (written + block.size() <= bytes)
        written += file.write(block);
    while (written + line.size() <= bytes)
        written += file.write(line);
}

// One size per process, the text held by xclip: nothing of it is in this process before the read.
int runSize(const QString& path) {
    const qint64 text = QFileInfo(path).size();
    QTemporaryDir dir;
    auto opened = ClipStore::open(dir.path());
    if (!opened) {
        std::fprintf(stderr, "open failed\n");
        return 1;
    }
    ClipStore& store = **opened;
    Pasteboard& pasteboard = Pasteboard::general();

    QProcess owner;
    owner.start(QStringLiteral("xclip"), {"-selection", "clipboard", "-quiet", "-i", path});
    const QString plainText = QStringLiteral("public.utf8-plain-text");
    QDeadlineTimer ready(10000);
    while (!ready.hasExpired()) {
        const auto types = pasteboard.types();
        if (types && types->contains(plainText))
            break;
        QThread::msleep(20);
    }

    QCoreApplication::processEvents();
    resetPeak();
    const Memory before = memory();
    const auto grown = [&](qint64 bytes) { return double(bytes - before.rss) / double(text); };
    std::printf("%5.1f MB text:", double(text) / 1048576.0);

    auto content = pasteboard.read();
    if (!content) {
        std::fprintf(stderr, "read failed\n");
        return 1;
    }
    const Memory read = memory();
    std::printf(" read %.2f (peak %.2f)", grown(read.rss), grown(read.peak));

    auto clip = PasteboardReader::capture(*content);
    content.reset();
    const Memory captured = memory();
    if (!clip) {
        // Above the largest text recorded: what the refusal cost.
        const qint64 peak = std::max({read.peak, read.rss, captured.peak, captured.rss});
        std::printf(", refused; peak %.2f x the text\n", grown(peak));
        owner.kill();
        owner.waitForFinished();
        return 0;
    }
    std::printf(", captured %.2f (peak %.2f)", grown(captured.rss), grown(captured.peak));

    bool done = false;
    bool stored = false;
    store.insertInOrder(std::move(*clip), QStringLiteral("org.example.bench"),
                        [&](const StoreResult<ClipItem>& item) {
                            done = true;
                            stored = bool(item);
                        });
    clip.reset();
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (!stored) {
        std::fprintf(stderr, " store failed\n");
        return 1;
    }
    const Memory after = memory();
    QDeadlineTimer settle(1000);
    while (!settle.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    const Memory settled = memory();
    // The counters behind VmHWM are updated in batches: the highest figure seen is the peak.
    const qint64 peak = std::max({read.peak, read.rss, captured.peak, captured.rss, after.rss, settled.peak});
    std::printf(", stored %.2f; peak %.2f x the text, %.2f a second later\n", grown(after.rss), grown(peak),
                grown(settled.rss));
    owner.kill();
    owner.waitForFinished();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && QByteArray(argv[1]) == "--file") {
        QGuiApplication app(argc, argv);
        return runSize(QString::fromLocal8Bit(argv[2]));
    }
    if (const int entered = reenterPrivateXSession(LARKSPAN_XENV, argc, argv); entered != 0)
        return entered;
    QList<qint64> sizes;
    if (argc > 1)
        sizes = {qint64(std::atoi(argv[1])) << 20};
    else
        sizes = {qint64(8) << 20, qint64(16) << 20, qint64(32) << 20};
    if (argc == 1 && !sizes.contains(PasteboardReader::largestText))
        sizes.append(PasteboardReader::largestText);
    QTemporaryDir dir;
    std::printf("Resident-set growth over the process before the read, x the text's size:\n");
    std::fflush(stdout);
    for (const qint64 bytes : sizes) {
        const QString path = dir.filePath(QStringLiteral("text-%1.txt").arg(bytes));
        writeText(path, bytes);
        // Each size in a process of its own: the peak of an earlier size would hide this one's.
        const QByteArray command = QByteArray(argv[0]) + " --file " + QFile::encodeName(path);
        if (std::system(command.constData()) != 0)
            return 1;
        QFile::remove(path);
    }
    return 0;
}
