// Peak memory of recording one large text copy: what the pasteboard hands over (its bytes
// and its string), the capture (entries, preview, hash) and the store's insert (payload
// file and row). Prints the resident-set growth as a multiple of the text's size.
//
//   ./scripts/bench.sh LargeTextBench            (8, 16 and 31 MB)
//   ./scripts/bench.sh LargeTextBench -- 24      (one size, in MB)

#include "Clipboard/PasteboardReader.h"
#include "Storage/ClipStore.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>

namespace {

qint64 peakBytes() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return qint64(usage.ru_maxrss) * 1024;
}

// One size per process: the peak of an earlier size would hide this one's.
int runSize(int megabytes) {
    QTemporaryDir dir;
    auto store = ClipStore::open(dir.path());
    if (!store) {
        std::fprintf(stderr, "open failed\n");
        return 1;
    }
    QByteArray bytes;
    bytes.reserve(qsizetype(megabytes) << 20);
    const QByteArray line =
        "2026-12-17 09:41:07 worker[4121] request served in 12 ms, 200 OK \xe4\xb8\xad\xe6\x96\x87\n";
    while (bytes.size() + line.size() <= (qsizetype(megabytes) << 20))
        bytes += line;
    PasteboardContent content;
    content.items = {PasteboardItem{{QStringLiteral("public.utf8-plain-text"), bytes}}};
    content.string = QString::fromUtf8(bytes);
    const qint64 text = bytes.size();
    const qint64 before = peakBytes();
    {
        const auto clip = PasteboardReader::capture(content);
        if (!clip || !(*store)->insert(*clip, QStringLiteral("org.example.bench"))) {
            std::fprintf(stderr, "capture or insert failed\n");
            return 1;
        }
    }
    const qint64 growth = peakBytes() - before;
    std::printf("%4d MB text: handed over %.0f MB (bytes + string), peak growth while recording %.0f MB = "
                "%.2f x the text; with what was handed over %.2f x\n",
                megabytes, double(text * 3) / 1048576.0, double(growth) / 1048576.0,
                double(growth) / double(text), double(growth + text * 3) / double(text));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc > 1)
        return runSize(std::atoi(argv[1]));
    // Each size in a process of its own.
    for (int megabytes : {8, 16, 31}) {
        const QByteArray command = QByteArray(argv[0]) + ' ' + QByteArray::number(megabytes);
        if (std::system(command.constData()) != 0)
            return 1;
    }
    return 0;
}
