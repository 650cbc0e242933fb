// How long one click on a retention stepper holds the settings window: the limit is stored,
// the first step of the retention pass runs and the usage figures are read again. A pass that
// deletes many rows goes on in later turns of the event loop (files on a worker): the longest
// such turn, and when the usage line shows the final figures.
//
//   ./scripts/bench.sh SettingsStepperBench            (10,000 clips)
//   ./scripts/bench.sh SettingsStepperBench -- 5000    (another history size)

#include "Platform/UserDefaults.h"
#include "Shared/AppSettings.h"
#include "Storage/ClipStore.h"
#include "UI/SettingsController.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <functional>

namespace {

CapturedClip textClip(int i) {
    const QByteArray data = QStringLiteral("剪贴板 clip %1 ").arg(i).repeated(8).toUtf8();
    CapturedClip clip;
    clip.kind = ClipKind::text;
    clip.preview = QString::fromUtf8(data.left(120));
    clip.entries = {{QStringLiteral("public.utf8-plain-text"), data}};
    clip.contentHash = QString::fromLatin1(
        QCryptographicHash::hash(QByteArray("public.utf8-plain-text") + data, QCryptographicHash::Sha256)
            .toHex());
    clip.byteSize = data.size();
    return clip;
}

// One fresh store of `size` clips and settings over a domain of its own; times one click.
void run(const char* what, int size, qint64 maxItems, const std::function<void(SettingsController&)>& click) {
    QTemporaryDir folder;
    auto opened = ClipStore::open(folder.path());
    if (!opened) {
        std::fprintf(stderr, "store: %s\n", qPrintable(opened.error().description()));
        std::exit(1);
    }
    auto store = std::move(*opened);
    for (int i = 0; i < size; ++i) {
        if (!store->insert(textClip(i), std::nullopt)) {
            std::fprintf(stderr, "insert failed\n");
            std::exit(1);
        }
    }
    const QString domain = QStringLiteral("bench.settings.stepper");
    QFile::remove(UserDefaults::filePath(domain));
    UserDefaults defaults(domain);
    AppSettings settings(defaults, true);
    settings.setMaxItems(maxItems);
    settings.setMaxDays(30);
    settings.setMaxMegabytes(5000);
    SettingsController controller(settings, store.get(), [] { return true; });
    controller.formShown();
    const qint64 before = controller.itemCount();
    const QString blobs = store->blobs().blobsDirectory();
    const auto files = [&] { return qint64(QDir(blobs).entryList(QDir::Files).size()); };
    // The click shows figures once, the pass's end once more (both at once for a small pass).
    int shown = 0;
    QObject::connect(&controller, &SettingsController::stateChanged, [&] { ++shown; });
    QElapsedTimer timer;
    timer.start();
    click(controller);
    const double clickMs = double(timer.nsecsElapsed()) / 1e6;
    // The rest of a large pass runs in later turns of the event loop: the longest turn is what
    // the window can freeze for.
    double longestTurnMs = 0;
    while (timer.elapsed() < 60000 && shown < 2) {
        QElapsedTimer turn;
        turn.start();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        longestTurnMs = std::max(longestTurnMs, double(turn.nsecsElapsed()) / 1e6);
    }
    const double doneMs = double(timer.nsecsElapsed()) / 1e6;
    std::printf("%6d clips  %-40s click %7.1f ms, longest later turn %6.1f ms, usage line final after "
                "%7.1f ms   %lld -> %lld rows, %lld files\n",
                size, what, clickMs, longestTurnMs, doneMs, before, controller.itemCount(), files());
    std::fflush(stdout);
    QFile::remove(UserDefaults::filePath(domain));
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const int size = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int limit = std::min(size, 5000);
    run("days +1 (nothing to delete)", limit, limit, [](SettingsController& c) { c.stepMaxDays(1); });
    run("items -50 (deletes 50 rows)", limit, limit, [](SettingsController& c) { c.stepMaxItems(-1); });
    run("items 5000 -> 4950 over a larger history", size, 5000,
        [](SettingsController& c) { c.stepMaxItems(-1); });
    return 0;
}
