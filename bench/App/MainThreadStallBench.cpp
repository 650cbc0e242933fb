// The main thread's longest stall (the longest turn of its event loop) while something outside
// misbehaves or is very large:
//   - Fcitx 5 on a private session bus, stopped with SIGSTOP while an input method is locked;
//   - opening a new settings window with none, 5,000 and 20,000 excluded applications stored. The
//     first opening pays for the form itself (its fonts and styles); the later ones show what the
//     exclusions add;
//   - "识别文字" on a 10,000 x 10,000 PNG, from the request until the result window shows.
// Each figure should stay under 50 ms. Beside each, the most processor time the main thread spent
// in one turn: on a busy machine a turn also waits for a processor, which is not the turn's work.
//
//   ./scripts/bench.sh MainThreadStallBench

#include "Input/InputSourceLock.h"
#include "OCR/OCRService.h"
#include "OCR/TextRecognizer.h"
#include "OCR/TextResultPanel.h"
#include "Platform/FcitxInputSources.h"
#include "Platform/HotkeyGrabber.h"
#include "Platform/KeyboardGrab.h"
#include "Platform/UserDefaults.h"
#include "Platform/WindowSystem.h"
#include "Shared/AppSettings.h"
#include "Shared/HotkeyCenter.h"
#include "Shared/HotkeyManager.h"
#include "UI/SettingsView.h"
#include "support/FcitxProfile.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <csignal>
#include <ctime>
#include <cstdio>
#include <functional>

namespace {

// The main thread's own processor time, which a loaded machine does not stretch.
double threadCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

struct Stall {
    double wall = 0; // the longest turn
    double work = 0; // the most processor time the main thread spent in one turn
};

// Runs the event loop for at least `ms` (and until `done`, when given) and returns the longest
// turn; `start` runs inside the first measured turn.
Stall longestTurn(int ms, const std::function<void()>& start, const std::function<bool()>& done = {}) {
    QElapsedTimer total;
    total.start();
    Stall longest;
    bool first = true;
    while (total.elapsed() < ms || (done && !done() && total.elapsed() < 120000)) {
        QElapsedTimer turn;
        turn.start();
        const double cpu = threadCpuMs();
        if (first) {
            start();
            first = false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        longest.wall = std::max(longest.wall, double(turn.nsecsElapsed()) / 1e6);
        longest.work = std::max(longest.work, threadCpuMs() - cpu);
    }
    return longest;
}

void report(const char* what, Stall stall) {
    std::printf("%-48s longest main-thread stall %8.1f ms (own work %6.1f ms)\n", what, stall.wall, stall.work);
    std::fflush(stdout);
}

void stoppedDaemon() {
    if (QStandardPaths::findExecutable("fcitx5").isEmpty() ||
        QStandardPaths::findExecutable("dbus-daemon").isEmpty()) {
        std::printf("stopped daemon: fcitx5 or dbus-daemon missing, skipped\n");
        return;
    }
    QProcess bus;
    bus.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
    if (!bus.waitForReadyRead(5000)) {
        std::printf("stopped daemon: no bus, skipped\n");
        return;
    }
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.readLine().trimmed());
    writeFcitxProfile();
    QProcess fcitx;
    fcitx.start("fcitx5", {"--disable=all", "--enable=dbus,keyboard"});
    fcitx.waitForStarted(5000);
    {
        const QString domain = QStringLiteral("bench.stall.inputlock");
        QFile::remove(UserDefaults::filePath(domain));
        UserDefaults defaults(domain);
        FcitxInputSources sources;
        InputSourceLock lock({&sources}, defaults);
        QElapsedTimer waiting;
        waiting.start();
        while (lock.options().size() < 2 && waiting.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        lock.lock(QStringLiteral("fcitx5:keyboard-us"));
        report("Fcitx 5 answering, lock on (3 s)", longestTurn(3000, [] {}));
        ::kill(pid_t(fcitx.processId()), SIGSTOP);
        report("Fcitx 5 stopped, lock on (5 s)", longestTurn(5000, [] {}));
        std::printf("  lock reports the source %s\n", lock.isLockedAvailable() ? "available" : "unavailable");
        ::kill(pid_t(fcitx.processId()), SIGCONT);
    }
    fcitx.terminate();
    fcitx.waitForFinished(3000);
    bus.terminate();
    bus.waitForFinished(3000);
}

class NoGrabber final : public HotkeyGrabber {
public:
    int grab(std::uint32_t, std::uint32_t, std::uint32_t) override { return success; }
    void ungrab(std::uint32_t) override {}
};

void settingsWithExclusions(int count) {
    const QString domain = QStringLiteral("bench.stall.settings");
    QFile::remove(UserDefaults::filePath(domain));
    UserDefaults defaults(domain);
    QStringList ids;
    for (int i = 0; i < count; ++i)
        ids << QStringLiteral("org.example.application%1").arg(i);
    defaults.set(QStringLiteral("excluded.bundleIDs"), ids);
    NoGrabber grabber;
    HotkeyCenter center(grabber);
    HotkeyManager manager(center);
    std::unique_ptr<AppSettings> settings;
    std::unique_ptr<SettingsView> view;
    const Stall stall = longestTurn(1000, [&] {
        settings = std::make_unique<AppSettings>(defaults, true);
        view = std::make_unique<SettingsView>(*settings, nullptr, QStringLiteral("/srv/history"), manager,
                                              KeyboardGrab::shared(), WindowSystem::shared(),
                                              [] { return false; });
        view->show();
    });
    const QString what = QStringLiteral("settings opened with %1 exclusions").arg(count);
    report(qPrintable(what), stall);
}

// What a running Larkspan has drawn before its settings window first opens: a menu of Chinese
// texts. The first text a process draws loads its fonts, whatever the window.
Stall firstWindow() {
    QMenu menu;
    menu.addAction(QStringLiteral("打开剪贴板历史"));
    menu.addAction(QStringLiteral("设置…"));
    menu.addAction(QStringLiteral("退出 Larkspan"));
    return longestTurn(500, [&] { menu.popup(QPoint(0, 0)); });
}

void recogniseHugeImage() {
    QImage image(10000, 10000, QImage::Format_RGB32);
    image.fill(Qt::white);
    {
        QPainter painter(&image);
        QFont font = painter.font();
        font.setPixelSize(64);
        painter.setFont(font);
        painter.setPen(Qt::black);
        for (int y = 200; y < 10000; y += 1000)
            painter.drawText(200, y, QStringLiteral("Larkspan recognises this line 识别文字"));
    }
    QByteArray png;
    {
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG", 9);
    }
    image = QImage();
    TextResultPanel panel;
    OCRService service(panel, TextRecognizer::manualQueue(), TextRecognizer::backgroundQueue());
    const Stall stall = longestTurn(
        1000, [&] { service.copyTextFromPNG(png); },
        [&] { return panel.isOpen() && panel.statusText() != QStringLiteral("正在识别文字…"); });
    std::printf("  status: %s\n", qPrintable(panel.statusText()));
    report("recognise a 10,000 x 10,000 PNG", stall);
    panel.close(false);
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path() + "/config"));
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.path() + "/data"));
    QApplication app(argc, argv);
    stoppedDaemon();
    report("the process's first window (a menu)", firstWindow());
    settingsWithExclusions(0);
    settingsWithExclusions(5000);
    settingsWithExclusions(20000);
    recogniseHugeImage();
    return 0;
}
