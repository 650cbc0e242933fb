// Another application's keys and clicks never wait for a busy, stopped or hung Larkspan, while
// a drag or a click made right after a capture hot key still belongs to the capture. Larkspan's
// main thread is stalled through a preloaded library (a queued SIGUSR2 carries the stall's
// length), or the whole process is stopped with SIGSTOP; xdotool plays the person, a helper
// window that reports its presses and keys plays the other application.
#include "Annotate/SamePixels.h"
#include "Platform/Bundle.h"
#include "Storage/ClipStore.h"
#include "support/NoiseImage.h"
#include "support/PictureWindow.h"
#include "support/StoreFiles.h"
#include "Platform/UserDefaults.h"
#include "Shared/AppPaths.h"
#include "support/Desktop.h"
#include "support/TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QThread>

#include <csignal>
#include <gtest/gtest.h>

namespace {

void xdotool(const QStringList& args) {
    Desktop::run("xdotool", args);
}

QByteArray clipboard(const QString& target) {
    return Desktop::run("xclip", {"-selection", "clipboard", "-t", target, "-o"}).out;
}
bool clipboardHasImage() {
    return Desktop::run("xclip", {"-selection", "clipboard", "-t", "TARGETS", "-o"})
        .out.contains("image/png");
}

// Each pixel its own: red and green from the position, blue fixed.
QImage pattern(QSize size) {
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            image.setPixel(x, y, qRgb((x * 3) % 256, (y * 5) % 256, 170));
    return image;
}

// The other application: a picture at an exact place that reports its presses and keys.
class Witness : public PictureWindow {
public:
    Witness(const QImage& image, QPoint at, bool framed)
        : PictureWindow(image, at, {.framed = framed, .reportsPresses = true, .reportsKeys = true}) {}
    QByteArray log() { return reports(); }
};

enum class Busy { none, stalled, stopped };

struct Key {
    const char* name;
    const char* keys;
    bool captures; // opens a capture that holds the input
};

constexpr Key history{"history", "super+shift+v", false};
constexpr Key fullScreen{"full screen", "ctrl+shift+1", false};
constexpr Key region{"region", "ctrl+shift+2", true};
constexpr Key window{"window", "ctrl+shift+3", true};

class InputNeverWaits : public ::testing::Test {
protected:
    void SetUp() override {
        QDir(AppPaths::applicationSupport()).removeRecursively();
        UserDefaults defaults(Bundle::identifier());
        defaults.set(QStringLiteral("screenshot.directory"),
                     TestEnvironment::makeFolder(QStringLiteral("shots")));
        defaults.set(QStringLiteral("screenshot.savesFile"), false);
        defaults.set(QStringLiteral("screenshot.copiesToClipboard"), true);
        Desktop::run("xsetroot", {"-solid", "#336699"});
        larkspan = std::make_unique<LarkspanProcess>();
        larkspan->setEnvironment(QStringLiteral("LD_PRELOAD"), QStringLiteral(LARKSPAN_MAIN_THREAD_STALL));
        // The sanitizer's runtime need not come first in the list of libraries.
        larkspan->setEnvironment(QStringLiteral("ASAN_OPTIONS"),
                                 qEnvironmentVariable("ASAN_OPTIONS") +
                                     QStringLiteral(":verify_asan_link_order=0"));
        ASSERT_TRUE(larkspan->start());
        ASSERT_TRUE(larkspan->waitUntilReady());
        // Ready once the full-screen key opens the stage.
        ASSERT_TRUE(Desktop::waitUntil(
            [&] {
                xdotool({"key", fullScreen.keys});
                return Desktop::waitUntil([&] { return bigWindows() > 0; }, 400);
            },
            10000));
        ASSERT_TRUE(closeEverything());
    }

    void TearDown() override {
        if (larkspan && larkspan->isRunning()) {
            larkspan->signal(SIGCONT);
            larkspan->signal(SIGTERM);
            larkspan->waitForExit(5000);
        }
    }

    // Stalls Larkspan's main thread for ms from now on; its other threads run on.
    void stall(int ms) {
        sigval value{};
        value.sival_int = ms;
        ASSERT_EQ(sigqueue(pid_t(larkspan->pid()), SIGUSR2, value), 0);
        // The signal is taken before the next step of the test.
        QThread::msleep(15);
    }

    // Larkspan's windows of some size that show: overlay, stage, panel (not the tray icon).
    int bigWindows() {
        int count = 0;
        for (const auto& [id, geometry] : Desktop::larkspanWindows())
            count += geometry.width() >= 100 && geometry.height() >= 100;
        return count;
    }

    // Escape until no window of Larkspan's is left (the panel and the stage take it too).
    bool closeEverything() {
        const bool closed = Desktop::waitUntil(
            [&] {
                if (bigWindows() == 0)
                    return true;
                // A notice that showed while another window had the focus gets the key too.
                for (const auto& [id, geometry] : Desktop::larkspanWindows())
                    if (geometry.width() >= 100 && geometry.height() >= 100)
                        xdotool({"windowactivate", id});
                xdotool({"key", "Escape"});
                return Desktop::waitUntil([&] { return bigWindows() == 0; }, 400);
            },
            // A capture asked for while a large copy was recorded opens once that is done, which
            // takes long under a loaded sanitizer build.
            30000);
        if (!closed) {
            for (const auto& [id, geometry] : Desktop::larkspanWindows())
                std::printf("left open: %s at %d,%d %dx%d\n", qPrintable(QString(id)), geometry.x(),
                            geometry.y(), geometry.width(), geometry.height());
        }
        return closed;
    }

    // From now: how long until a click on the witness and a typed key both reach it, trying
    // again every 100 ms (and closing a capture that opened meanwhile); -1 when they never do
    // within the wait.
    qint64 untilInputArrives(Witness& witness, qint64 since, int waitMs = 4000) {
        const QRect inside = witness.geometry();
        const QString x = QString::number(inside.center().x());
        const QString y = QString::number(inside.center().y());
        bool pressed = false, typed = false;
        while (Desktop::nowMs() - since < waitMs) {
            if (!pressed)
                xdotool({"mousemove", x, y, "click", "1"});
            if (!typed)
                xdotool({"type", "--delay", "0", "q"});
            // A capture that opened in time has the input: it is closed, as its user would.
            if (bigWindows() > 0)
                xdotool({"key", "Escape"});
            const bool got = Desktop::waitUntil(
                [&] {
                    const QByteArray log = witness.log();
                    pressed = pressed || log.contains("press=");
                    typed = typed || log.contains("key=q");
                    return pressed && typed;
                },
                100, 10);
            if (got)
                return Desktop::nowMs() - since;
        }
        return -1;
    }

    std::unique_ptr<LarkspanProcess> larkspan;
};

} // namespace

// Stopped (as a hung process is) or with its main thread stalled for 4 s, each hot key, then
// a click and a typed key: both reach the other application. A key that opens no capture holds
// nothing; a capture key holds the input at most about a second, for the capture it opens.
TEST_F(InputNeverWaits, EveryHotKeyOfABusyOrStoppedLarkspanLetsTheOtherApplicationsInputThrough) {
    Witness witness(pattern(QSize(400, 300)), QPoint(200, 200), true);
    struct Row {
        Key key;
        Busy busy;
    };
    const Row rows[] = {{history, Busy::stopped}, {fullScreen, Busy::stopped}, {region, Busy::stopped},
                        {window, Busy::stopped},  {history, Busy::stalled},    {fullScreen, Busy::stalled},
                        {region, Busy::stalled},  {window, Busy::stalled}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.key.name) + (row.busy == Busy::stopped ? ", stopped" : ", stalled"));
        witness.focus();
        xdotool({"mousemove", "100", "100"});
        witness.forget();
        if (row.busy == Busy::stopped)
            larkspan->signal(SIGSTOP);
        else
            stall(4000);
        const qint64 start = Desktop::nowMs();
        xdotool({"key", row.key.keys});
        const qint64 arrived = untilInputArrives(witness, start);
        std::printf("[ figures ] %s, %s: click and key reached the other application after %lld ms\n",
                    row.key.name, row.busy == Busy::stopped ? "stopped" : "stalled 4 s",
                    static_cast<long long>(arrived));
        EXPECT_GE(arrived, 0) << "the other application's input waited for Larkspan";
        if (!row.key.captures || row.busy == Busy::stopped)
            EXPECT_LT(arrived, 700) << "nothing may be held for a key that holds nothing";
        else
            EXPECT_LT(arrived, 2000) << "held longer than the capture's second";
        if (row.busy == Busy::stopped)
            larkspan->signal(SIGCONT);
        // Larkspan comes back to what it was asked, and all of it can be closed.
        QThread::msleep(row.busy == Busy::stalled ? 4200 : 300);
        ASSERT_TRUE(closeEverything()) << larkspan->log().toStdString();
        ASSERT_TRUE(larkspan->isRunning());
    }
}

// The rule over generated timings. A capture key, the main thread stalled for some time, and
// a drag (region key) or a click (window key) some time after the key: when Larkspan takes the
// capture within its second, the drag is exactly the region dragged and the click captures the
// window clicked; either way the witness gets no press of them, and the last step (Escape on
// whatever shows) leaves no overlay. The rows follow each other quickly, so a key pressed again
// soon after its last capture ended must start a capture of its own.
TEST_F(InputNeverWaits, ADragOrClickRightAfterACaptureKeyBelongsToTheCaptureWhateverTheStall) {
    const QImage shown = pattern(QSize(600, 500));
    Witness witness(shown, QPoint(400, 200), true);
    const QRect inside = witness.geometry();
    const auto at = [&](int x, int y) {
        return QStringList{QString::number(inside.x() + x), QString::number(inside.y() + y)};
    };
    const int stalls[] = {0, 150, 400, 600};
    const int delays[] = {5, 60, 250};
    int row = 0;
    for (const Key& key : {region, window}) {
        const bool isRegion = QLatin1String(key.name) == QLatin1String("region");
        for (const int stallMs : stalls) {
            for (const int delayMs : delays) {
                SCOPED_TRACE(QStringLiteral("%1 key, stall %2 ms, input %3 ms after the key")
                                 .arg(QLatin1String(key.name))
                                 .arg(stallMs)
                                 .arg(delayMs)
                                 .toStdString());
                Desktop::run("xclip", {"-selection", "clipboard"}, 10000,
                             QByteArray("row ") + QByteArray::number(++row));
                xdotool(QStringList{"mousemove"} + at(50, 50));
                witness.forget();
                if (stallMs > 0)
                    stall(stallMs);
                const QString pause = QString::number(delayMs / 1000.0, 'f', 3);
                // One xdotool run: the input follows the key's press by the time asked for, the key
                // let go after it, as a person's hand does.
                if (isRegion)
                    xdotool(QStringList{"keydown", key.keys, "sleep", pause, "mousedown", "1", "mousemove"} +
                            at(100, 100) + QStringList{"mousemove"} + at(430, 320) +
                            QStringList{"mouseup", "1", "keyup", key.keys});
                else
                    xdotool(QStringList{"keydown", key.keys, "sleep", pause, "mousemove"} + at(300, 250) +
                            QStringList{"click", "1", "keyup", key.keys});
                // The stage shows what was taken; Control+C copies it.
                const bool copied = Desktop::waitUntil(
                    [&] {
                        if (bigWindows() == 0)
                            return false;
                        xdotool({"key", "ctrl+c"});
                        return Desktop::waitUntil([&] { return clipboardHasImage(); }, 300);
                    },
                    6000);
                EXPECT_FALSE(witness.log().contains("press=")) << "the window below got the press";
                ASSERT_TRUE(copied) << larkspan->log().toStdString();
                const QImage image =
                    QImage::fromData(clipboard("image/png"), "PNG").convertToFormat(QImage::Format_RGB32);
                if (isRegion) {
                    EXPECT_EQ(image.size(), QSize(380, 270));
                    EXPECT_TRUE(samePixels(image, shown.copy(50, 50, 380, 270)));
                } else {
                    // The window clicked, with its frame.
                    EXPECT_GE(image.width(), shown.width());
                    EXPECT_GE(image.height(), shown.height());
                    EXPECT_LE(image.width(), shown.width() + 40);
                    EXPECT_LE(image.height(), shown.height() + 60);
                }
                EXPECT_FALSE(witness.log().contains("press=")) << "the window below got the press";
                ASSERT_TRUE(closeEverything()) << larkspan->log().toStdString();
            }
        }
    }
}

// A key typed right after Escape closed an overlay reaches the window that had the focus.
TEST_F(InputNeverWaits, AKeyTypedRightAfterEscapeReachesItsWindow) {
    Witness witness(pattern(QSize(400, 300)), QPoint(200, 200), true);
    for (const Key& key : {region, window, region, window}) {
        SCOPED_TRACE(key.name);
        witness.focus();
        witness.forget();
        xdotool({"key", key.keys});
        ASSERT_TRUE(Desktop::waitUntil([&] { return bigWindows() > 0; }, 5000));
        xdotool({"key", "--delay", "0", "Escape", "q"});
        EXPECT_TRUE(Desktop::waitUntil([&] { return witness.log().contains("key=q"); }, 2000))
            << witness.log().toStdString();
        ASSERT_TRUE(Desktop::waitUntil([&] { return bigWindows() == 0; }, 5000));
    }
}

// Where a user meets a busy Larkspan: its launch over a large damaged history (the recovery
// and the windows that tell of it), a large picture just copied, and the quit. In each, the region
// key, then a click and a typed key: they reach the other application within the hold's
// second at most.
TEST_F(InputNeverWaits, TheCaptureKeyDuringARecoveryALargeCopyOrTheQuitLetsTheInputThrough) {
    Witness witness(pattern(QSize(400, 300)), QPoint(200, 200), true);
    const auto measure = [&](const char* scene, const std::function<void()>& before) {
        witness.focus();
        xdotool({"mousemove", "100", "100"});
        witness.forget();
        before();
        const qint64 start = Desktop::nowMs();
        xdotool({"key", region.keys});
        const qint64 arrived = untilInputArrives(witness, start);
        std::printf("[ figures ] %s, region key: click and key reached the other application after %lld ms\n",
                    scene, static_cast<long long>(arrived));
        EXPECT_GE(arrived, 0) << scene;
        EXPECT_LT(arrived, 2000) << scene;
    };

    // 1. The launch: a history of 3,000 clips whose rows' root page is scrambled, so that every
    //    row is rebuilt from the indexes; the key 0.4 s after the start.
    larkspan->signal(SIGTERM);
    ASSERT_TRUE(larkspan->waitForExit(5000));
    const QString folder = AppPaths::applicationSupport();
    QDir(folder).removeRecursively();
    {
        auto store = ClipStore::open(folder);
        ASSERT_TRUE(store) << store.error().description().toStdString();
        for (int i = 0; i < 3000; ++i)
            ASSERT_TRUE((*store)->insert(StoreFiles::textClip(QStringLiteral("clip %1 ").arg(i).repeated(8)),
                                         QStringLiteral("org.example.Seed")));
    }
    const QString db = folder + QStringLiteral("/clip.db");
    const int root =
        Desktop::run("sqlite3", {db, "SELECT rootpage FROM sqlite_master WHERE name = 'clip_item';"})
            .out.trimmed()
            .toInt();
    ASSERT_GT(root, 1);
    {
        QFile file(db);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.seek(qint64(root - 1) * 4096));
        ASSERT_EQ(file.write(QByteArray(4096, char(0x5a))), 4096);
    }
    qint64 launched = 0;
    measure("launch over a damaged history of 3,000 clips", [&] {
        larkspan = std::make_unique<LarkspanProcess>();
        ASSERT_TRUE(larkspan->start());
        launched = Desktop::nowMs();
        QThread::msleep(400);
    });
    ASSERT_TRUE(larkspan->waitUntilReady());
    std::printf("[ figures ] the launch over the damaged history was ready %lld ms after the start\n",
                static_cast<long long>(Desktop::nowMs() - launched));
    // The recovery runs beside the main loop and may end after the hot keys are up.
    EXPECT_TRUE(Desktop::waitUntil(
        [&] {
            const QString log = larkspan->log();
            return log.contains(QStringLiteral("已转入新的历史")) || log.contains(QStringLiteral("恢复"));
        },
        60000, 100))
        << larkspan->log().toStdString();
    // Its notice follows the log line.
    EXPECT_TRUE(Desktop::waitUntil([&] { return bigWindows() > 0; }, 30000));
    ASSERT_TRUE(closeEverything());

    // 2. A 48 MB picture just copied.
    const QString picture =
        writeNoisePNG(TestEnvironment::makeFolder(QStringLiteral("large")) + "/noise.png", 4000);
    QProcess xclip;
    measure("a 48 MB picture just copied", [&] {
        xclip.start("xclip", {"-selection", "clipboard", "-t", "image/png", "-i", picture});
        xclip.waitForFinished(10000);
    });
    QThread::msleep(1500);
    ASSERT_TRUE(closeEverything());

    // 3. The quit.
    measure("the quit", [&] { larkspan->signal(SIGTERM); });
    EXPECT_TRUE(larkspan->waitForExit(10000));
}
