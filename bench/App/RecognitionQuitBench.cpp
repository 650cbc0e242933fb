// How long the real larkspan binary (build it in release mode) takes from SIGTERM to its end, in
// a private X session: at rest, and with a manual recognition of a full text page in progress,
// the signal sent at several moments into it. Prints, for each: the time to the end, the exit
// code, and whether the recognition thread was joined within the quit or the process ended
// around it (a thread still in page layout, which does not look at the cancellation).
// Asserts nothing. Runs itself under tests/harness/xenv.sh.
//   RecognitionQuitBench [rounds]   (each moment that many times, 3 by default)
#include "App/SeededHistory.h"
#include "App/VisibleWindow.h"
#include "App/XSession.h"
#include "PrivateXSession.h"
#include "Platform/Bundle.h"
#include "Platform/UserDefaults.h"
#include "Storage/ClipStore.h"

#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QPainter>
#include <QProcess>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

using namespace BenchX;

namespace {

// A page full of text, 1600 x 2000: seconds of reading.
QImage textPage() {
    QImage image(1600, 2000, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setPen(Qt::black);
    QFont font(QStringLiteral("Noto Sans CJK SC"));
    font.setPixelSize(14);
    painter.setFont(font);
    for (int i = 0; i < 60; ++i)
        painter.drawText(40, 40 + i * 32,
                         i % 2 ? QStringLiteral("今天天气很好我们去公园散步剪贴板历史记录和屏幕截图")
                               : QStringLiteral("The quick brown fox jumps over the lazy dog again"));
    return image;
}

// A small history with the text page as its newest entry.
void seed() {
    UserDefaults(Bundle::identifier()).set(QStringLiteral("onboarding.completed"), true);
    UserDefaults(Bundle::identifier()).set(QStringLiteral("update.autoCheck"), false);
    SeededHistory::addNewestImage(*SeededHistory::seed(200), textPage());
}

class Bench {
public:
    explicit Bench(int rounds) : m_rounds(rounds) {
        QObject::connect(QGuiApplication::clipboard(), &QClipboard::changed, [this](QClipboard::Mode mode) {
            if (mode == QClipboard::Clipboard)
                ++m_clipboardChanges;
        });
    }

    int run() {
        std::printf("seeding...\n");
        std::fflush(stdout);
        seed();

        // The whole reading, to place the signals inside it.
        if (!launch())
            return fail("larkspan did not start");
        const double started = nowMs();
        const int before = m_clipboardChanges;
        if (!startRecognition())
            return fail("the recognition could not be started from the history panel");
        if (!pumpUntil([&] { return m_clipboardChanges > before; }, 120000))
            return fail("the recognition did not reach the clipboard");
        const double reading = nowMs() - started;
        std::printf("%-52s %7.1f ms\n", "the page read to its end (from the menu choice)", reading);
        end(SIGTERM);

        report("SIGTERM at rest", std::nullopt);
        for (const int delay : {100, 500, 1500, int(reading * 0.6)})
            report(QStringLiteral("SIGTERM %1 ms into the recognition").arg(delay).toUtf8().constData(), delay);
        return 0;
    }

private:
    int fail(const char* why) {
        std::fprintf(stderr, "RecognitionQuitBench: %s\n", why);
        if (m_larkspan.state() != QProcess::NotRunning) {
            m_larkspan.kill();
            m_larkspan.waitForFinished(5000);
        }
        return 1;
    }

    bool launch() {
        m_larkspan.setProgram(QStringLiteral(LARKSPAN_BINARY));
        m_larkspan.setProcessChannelMode(QProcess::SeparateChannels);
        m_larkspan.start();
        if (!m_larkspan.waitForStarted(5000))
            return false;
        m_pid = m_larkspan.processId();
        // Past the warm-up at 2.0 s; a first key from the XTest device announces its keyboard.
        pump(500);
        m_x.chord({kShift});
        pump(3000);
        return true;
    }

    // The history panel, the first row's menu, "识别文字".
    bool startRecognition() {
        m_x.chord({kSuper, kShift, kV});
        std::optional<QRect> panel;
        if (!pumpUntil([&] { return (panel = panelGeometry()).has_value(); }, 3000))
            return false;
        pump(150);
        m_x.click(panel->x() + 140, panel->y() + 110, 3);
        pump(250);
        m_x.chord({kDown});
        m_x.chord({kDown});
        pump(30);
        m_x.chord({kReturn});
        return true;
    }

    struct Ending {
        double ms = -1;
        int code = -1;
        bool aroundThread = false;
    };

    Ending end(int signo) {
        Ending ending;
        const double sent = nowMs();
        ::kill(pid_t(m_pid), signo);
        if (!m_larkspan.waitForFinished(15000)) {
            m_larkspan.kill();
            m_larkspan.waitForFinished(5000);
            return ending;
        }
        ending.ms = nowMs() - sent;
        ending.code = m_larkspan.exitStatus() == QProcess::NormalExit ? m_larkspan.exitCode() : -1;
        ending.aroundThread = m_larkspan.readAllStandardError().contains("文字识别未能及时结束");
        return ending;
    }

    void report(const char* what, std::optional<int> delay) {
        std::vector<double> times;
        int around = 0;
        int failed = 0;
        for (int round = 0; round < m_rounds; ++round) {
            if (!launch()) {
                ++failed;
                continue;
            }
            if (delay) {
                if (!startRecognition()) {
                    ++failed;
                    end(SIGKILL);
                    continue;
                }
                pump(*delay);
            }
            const Ending ending = end(SIGTERM);
            if (ending.ms < 0 || ending.code != 0) {
                ++failed;
                continue;
            }
            times.push_back(ending.ms);
            around += ending.aroundThread ? 1 : 0;
        }
        std::sort(times.begin(), times.end());
        if (times.empty()) {
            std::printf("%-52s   failed %d of %d\n", what, failed, m_rounds);
            return;
        }
        std::printf("%-52s %7.1f ms (min %.1f, max %.1f); thread joined %d, ended around %d, failed %d\n", what,
                    times[times.size() / 2], times.front(), times.back(), int(times.size()) - around, around,
                    failed);
        std::fflush(stdout);
    }

    // The frame of larkspan's visible panel window "Larkspan", if any.
    std::optional<QRect> panelGeometry() {
        return visibleWindowFrame(m_pid, QStringLiteral("^Larkspan$"));
    }

    const int m_rounds;
    QProcess m_larkspan;
    qint64 m_pid = 0;
    X m_x;
    int m_clipboardChanges = 0;
};

} // namespace

int main(int argc, char* argv[]) {
    if (const int rc = reenterPrivateXSession(LARKSPAN_XENV, argc, argv))
        return rc;
    QApplication app(argc, argv);
    QApplication::setApplicationName(Bundle::identifier());
    Bench bench(argc > 1 ? std::max(1, atoi(argv[1])) : 3);
    const int rc = bench.run();
    std::fflush(stdout);
    return rc;
}
