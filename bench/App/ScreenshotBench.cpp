// What a user feels of a screenshot, with the real release binary in a private X session at
// 1920x1080 and at 3840x2160:
//   the region hot key (XTest) until the overlay is on the screen, frozen and dimmed (the white
//   desktop turns to the dimmed grey);
//   the full-screen hot key, Return as soon as the stage is up, until the PNG file is complete on
//   disk, with copying and saving on; and the longest hold of larkspan's main thread meanwhile
//   (_NET_WM_PING round trips);
//   resident memory after the first capture and after 20, each once larkspan is idle again (the
//   background recognition of the captures for the history search has finished).
// The desktop under the captures is a busy picture (text, colours, a photo-like gradient), so
// that encoding, hashing and the thumbnail cost what they cost on a real screen.
// Asserts nothing. Runs itself under tests/harness/xenv.sh, once per screen size.
//   ScreenshotBench [captures]
#include "Annotate/DesktopPicture.h"
#include "App/XSession.h"
#include "Platform/Bundle.h"
#include "Platform/UserDefaults.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/wait.h>

using namespace BenchX;

namespace {

constexpr xcb_keysym_t kControl = 0xffe3, kTwo = 0x0032, kOne = 0x0031;

// Where the bench reads the overlay's dimming: a white patch of the desktop.
QRect probeArea(QSize screen) { return QRect(20, screen.height() / 2 + 20, 60, 60); }

QImage busyDesktop(QSize size) {
    QImage image = desktopPicture(true).scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QPainter(&image).fillRect(probeArea(size), Qt::white);
    return image;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

class Bench {
public:
    Bench(QSize screen, int captures) : m_screen(screen), m_captures(captures) {}

    int run() {
        QLabel desktop(nullptr, Qt::Window | Qt::X11BypassWindowManagerHint | Qt::FramelessWindowHint |
                                    Qt::WindowStaysOnBottomHint);
        desktop.setPixmap(QPixmap::fromImage(busyDesktop(m_screen)));
        desktop.setGeometry(QRect(QPoint(0, 0), m_screen));
        desktop.show();
        m_desktop = xcb_window_t(desktop.winId());
        pump(500);
        UserDefaults defaults(Bundle::identifier());
        defaults.set(QStringLiteral("screenshot.directory"), m_folder.path());
        defaults.set(QStringLiteral("screenshot.savesFile"), true);
        defaults.set(QStringLiteral("screenshot.copiesToClipboard"), true);
        defaults.set(QStringLiteral("onboarding.completed"), true);
        m_larkspan.setProgram(QStringLiteral(LARKSPAN_BINARY));
        m_larkspan.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_larkspan.start();
        if (!m_larkspan.waitForStarted(5000))
            return fail("larkspan did not start");
        m_pid = m_larkspan.processId();

        // Ready once the hot key opens the overlay.
        if (!pumpUntil(
                [&] {
                    m_x.chord({kControl, kShift, kTwo});
                    return pumpUntil([&] { return isDimmed(); }, 300);
                },
                15000))
            return fail("the region hot key opened no overlay");
        closeOverlay();
        pump(1500);

        std::vector<double> overlay;
        for (int i = 0; i < 10; ++i) {
            const double pressed = pressChord({kControl, kShift, kTwo});
            if (!pumpUntil([&] { return isDimmed(); }, 5000))
                return fail("the overlay did not show");
            overlay.push_back(nowMs() - pressed);
            closeOverlay();
            pump(300);
        }
        std::printf("%dx%d  hot key to overlay drawn, frozen and dimmed: median %.1f ms, max %.1f ms (10)\n",
                    m_screen.width(), m_screen.height(), median(overlay),
                    *std::max_element(overlay.begin(), overlay.end()));
        std::fflush(stdout);

        std::unique_ptr<Pinger> pinger;
        if (const auto window = anyWindow())
            pinger = std::make_unique<Pinger>(*window);
        std::vector<double> toFile, returnToFile, stalls;
        double afterFirst = 0;
        for (int i = 0; i < m_captures; ++i) {
            const int files = int(QDir(m_folder.path()).entryList({QStringLiteral("*.png")}).size());
            const double pressed = pressChord({kControl, kShift, kOne});
            // Return once the stage is drawn: its toolbar covers the bottom middle of the screen.
            const QByteArray before = m_x.pixels(toolbarArea());
            if (!pumpUntil([&] { return m_x.showsOverrideRedirect(m_screen, m_desktop); }, 5000))
                return fail("the stage did not show");
            if (!pumpUntil([&] { return m_x.pixels(toolbarArea()) != before; }, 5000))
                return fail("the stage was not drawn");
            const double returned = nowMs();
            m_x.chord({kReturn});
            if (!pumpUntil([&] { return QDir(m_folder.path()).entryList({QStringLiteral("*.png")}).size() > files; },
                           10000))
                return fail("no file was saved");
            const double saved = nowMs();
            toFile.push_back(saved - pressed);
            returnToFile.push_back(saved - returned);
            pump(700); // the HUD and the history row follow the file
            if (pinger)
                stalls.push_back(pinger->longest(Pinger::larkspan, returned, nowMs()));
            if (i == 0) {
                // The pings keep larkspan's main thread busy, so it would never look settled.
                pinger.reset();
                settle();
                afterFirst = status(m_pid).rss;
                if (const auto window = anyWindow())
                    pinger = std::make_unique<Pinger>(*window);
            }
        }
        std::printf("%dx%d  full-screen hot key, Return, file complete: median %.1f ms, max %.1f ms (%d)\n",
                    m_screen.width(), m_screen.height(), median(toFile),
                    *std::max_element(toFile.begin(), toFile.end()), m_captures);
        std::printf("%dx%d    of which Return to file: median %.1f ms\n", m_screen.width(), m_screen.height(),
                    median(returnToFile));
        if (!stalls.empty())
            std::printf("%dx%d    longest main-thread hold from Return to the HUD: median %.1f ms, max %.1f ms\n",
                        m_screen.width(), m_screen.height(), median(stalls),
                        *std::max_element(stalls.begin(), stalls.end()));
        pinger.reset();
        settle();
        const double afterAll = status(m_pid).rss;
        std::printf("%dx%d  resident memory after the first capture %.1f MB, after %d: %.1f MB (%+.1f %%)\n",
                    m_screen.width(), m_screen.height(), afterFirst, m_captures, afterAll,
                    (afterAll - afterFirst) / afterFirst * 100);
        std::fflush(stdout);
        m_larkspan.terminate();
        m_larkspan.waitForFinished(5000);
        return 0;
    }

private:
    int fail(const char* why) {
        std::fprintf(stderr, "ScreenshotBench: %s\n", why);
        m_larkspan.kill();
        m_larkspan.waitForFinished(3000);
        return 1;
    }

    double pressChord(std::initializer_list<xcb_keysym_t> keys) {
        const double at = nowMs();
        m_x.chord(keys);
        return at;
    }

    // White under the overlay's dimming; away from the hint, the tray and the pointer.
    bool isDimmed() {
        const QByteArray pixel = m_x.pixels(QRect(probeArea(m_screen).center(), QSize(1, 1)));
        return pixel.size() >= 3 && uchar(pixel[0]) < 230 && uchar(pixel[0]) > 150;
    }

    QRect toolbarArea() const { return QRect(m_screen.width() / 2 - 100, m_screen.height() - 40, 200, 20); }

    // Waits until larkspan has used less than 20 ms of processor time in a second (at most 5 min).
    void settle() {
        const auto cpu = [&] {
            QFile file(QStringLiteral("/proc/%1/stat").arg(m_pid));
            if (!file.open(QIODevice::ReadOnly))
                return 0LL;
            const QList<QByteArray> fields = file.readAll().split(')').value(1).split(' ');
            return fields.value(12).toLongLong() + fields.value(13).toLongLong(); // utime + stime, ticks
        };
        const double until = nowMs() + 300000;
        long long last = cpu();
        do {
            pump(1000);
            const long long now = cpu();
            if (now - last < 2)
                return;
            last = now;
        } while (nowMs() < until);
    }

    void closeOverlay() {
        m_x.chord({kEscape});
        pumpUntil([&] { return !isDimmed() && !m_x.showsOverrideRedirect(m_screen, m_desktop); }, 3000);
    }

    // One of larkspan's windows that answers pings while its main thread is free.
    std::optional<xcb_window_t> anyWindow() {
        QProcess search;
        search.start(QStringLiteral("xdotool"), {"search", "--all", "--pid", QString::number(m_pid), ""});
        search.waitForFinished(3000);
        const QString first = QString::fromUtf8(search.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts).value(0);
        if (first.isEmpty())
            return std::nullopt;
        return xcb_window_t(first.toUInt());
    }

    QSize m_screen;
    int m_captures;
    QTemporaryDir m_folder;
    QProcess m_larkspan;
    qint64 m_pid = 0;
    X m_x;
    xcb_window_t m_desktop = 0;
};

} // namespace

int main(int argc, char* argv[]) {
    // Outside an X session: one private session per screen size, this program inside each.
    if (qEnvironmentVariableIsEmpty("XENV_DIR")) {
        int rc = 0;
        for (const char* size : {"1920x1080x24", "3840x2160x24"}) {
            const pid_t child = fork();
            if (child == 0) {
                setenv("XENV_SCREEN", size, 1);
                std::vector<char*> args{const_cast<char*>(LARKSPAN_XENV)};
                for (int i = 0; i < argc; ++i)
                    args.push_back(argv[i]);
                args.push_back(nullptr);
                execv(LARKSPAN_XENV, args.data());
                std::perror("ScreenshotBench: cannot run the X harness");
                _exit(2);
            }
            int status = 0;
            waitpid(child, &status, 0);
            rc |= WIFEXITED(status) ? WEXITSTATUS(status) : 1;
        }
        return rc;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    QApplication::setApplicationName(Bundle::identifier());
    const QByteArray size = qgetenv("XENV_SCREEN");
    const QSize screen = size.startsWith("3840") ? QSize(3840, 2160) : QSize(1920, 1080);
    Bench bench(screen, argc > 1 ? std::max(2, atoi(argv[1])) : 20);
    const int rc = bench.run();
    std::fflush(stdout);
    return rc;
}
