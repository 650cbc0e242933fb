// The three capture hot keys driven as a person would: xdotool for keys and the mouse, xclip for
// the clipboard, the sqlite3 tool for the history, the screenshot folder on disk.
#include "Annotate/AnnotationDocument.h"
#include "Annotate/SamePixels.h"
#include "Capture/ScreenshotWriter.h"
#include "Capture/StageToolbar.h"
#include "Capture/StageView.h"
#include "Platform/Bundle.h"
#include "Platform/UserDefaults.h"
#include "Shared/AppPaths.h"
#include "Shared/AppSettings.h"
#include "support/Desktop.h"
#include "support/PictureWindow.h"
#include "support/TestEnvironment.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <QToolButton>

#include <csignal>
#include <gtest/gtest.h>

namespace {

constexpr QRgb rootColour = 0xFF336699;

QString database() { return AppPaths::applicationSupport() + QStringLiteral("/clip.db"); }

QStringList query(const QString& sql) {
    if (!QFile::exists(database()))
        return {};
    const auto result = Desktop::run("sqlite3", {"-cmd", ".timeout 5000", "-separator", "|", database(), sql});
    return QString::fromUtf8(result.out).split('\n', Qt::SkipEmptyParts);
}

QStringList screenshotRows() {
    return query("select preview || '|' || ifnull(source_app, '') from clip_item where preview like '截图 %' or "
                 "preview like '标注 %' order by created_at");
}

QStringList clipboardTargets() {
    const auto result = Desktop::run("xclip", {"-selection", "clipboard", "-t", "TARGETS", "-o"});
    return QString::fromUtf8(result.out).split('\n', Qt::SkipEmptyParts);
}

QByteArray clipboard(const QString& target) {
    return Desktop::run("xclip", {"-selection", "clipboard", "-t", target, "-o"}).out;
}

void xdotool(const QStringList& args) { Desktop::run("xdotool", args); }

// Something the test copies, and waits to see recorded: whatever Larkspan would have recorded
// before it is in the history by then.
void copyAndAwaitSentinel(const QString& text) {
    Desktop::run("xclip", {"-selection", "clipboard"}, 10000, text.toUtf8());
    ASSERT_TRUE(Desktop::waitUntil(
        [&] { return !query("select id from clip_item where preview = '" + text + "'").isEmpty(); }, 10000))
        << text.toStdString();
}

// A picture shown by the test helper: without a frame at an exact place, or framed by openbox.
class Picture : public PictureWindow {
public:
    // logsPresses: the helper reports every mouse press it gets (presses()).
    Picture(const QImage& image, QPoint at, bool framed = false, bool logsPresses = false)
        : PictureWindow(image, at, {.framed = framed, .reportsPresses = logsPresses}) {}
    // The presses reported so far, one "press=X,Y" line each.
    QByteArray presses() { return reports(); }
};

// Each pixel its own: red and green from the position, blue fixed.
QImage pattern(QSize size) {
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            image.setPixel(x, y, qRgb((x * 3) % 256, (y * 5) % 256, 170));
    return image;
}

class ScreenshotEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test starts with an empty history (the folder lies in the test's private home).
        QDir(AppPaths::applicationSupport()).removeRecursively();
        folder = TestEnvironment::makeFolder(QStringLiteral("shots-%1").arg(++s_run));
        UserDefaults defaults(Bundle::identifier());
        defaults.set(QStringLiteral("screenshot.directory"), folder);
        defaults.set(QStringLiteral("screenshot.savesFile"), false);
        defaults.set(QStringLiteral("screenshot.copiesToClipboard"), true);
        Desktop::run("xsetroot", {"-solid", QColor(rootColour).name()});
        larkspan = std::make_unique<LarkspanProcess>();
        ASSERT_TRUE(larkspan->start());
        ASSERT_TRUE(awaitHotkeys());
        ASSERT_TRUE(pressOnStage("Escape", [&] { return fullScreenWindows() == 0; }));
    }

    // Starts Larkspan again (to read changed settings) and waits until it is ready.
    void restart() {
        larkspan->signal(SIGTERM);
        ASSERT_TRUE(larkspan->waitForExit(5000));
        larkspan = std::make_unique<LarkspanProcess>();
        ASSERT_TRUE(larkspan->start());
        ASSERT_TRUE(awaitHotkeys());
        ASSERT_TRUE(pressOnStage("Escape", [&] { return fullScreenWindows() == 0; }));
    }

    // Ready once the full-screen hot key opens the stage; it is left open.
    bool awaitHotkeys() {
        return Desktop::waitUntil(
            [&] {
                xdotool({"key", "ctrl+shift+1"});
                return Desktop::waitUntil([&] { return fullScreenWindows() > 0; }, 400);
            },
            10000);
    }

    void TearDown() override {
        if (larkspan && larkspan->isRunning()) {
            larkspan->signal(SIGTERM);
            larkspan->waitForExit(5000);
        }
    }

    // Larkspan's visible windows that cover the whole screen: the overlay or the stage.
    int fullScreenWindows() {
        const auto found = Desktop::run(
            "xdotool", {"search", "--all", "--onlyvisible", "--pid", QString::number(larkspan->pid()), "--name", ""});
        int count = 0;
        for (const QString& window : QString::fromUtf8(found.out).split('\n', Qt::SkipEmptyParts)) {
            const auto geometry = Desktop::run("xdotool", {"getwindowgeometry", window}).out;
            count += geometry.contains("1920x1080");
        }
        return count;
    }
    bool noCaptureWindow() {
        return Desktop::waitUntil([&] { return fullScreenWindows() == 0; }, 5000);
    }
    bool captureWindowShows() {
        return Desktop::waitUntil([&] { return fullScreenWindows() > 0; }, 5000);
    }

    // Drags a region on the overlay, top left to bottom right.
    void drag(QPoint from, QPoint to) {
        xdotool({"mousemove", QString::number(from.x()), QString::number(from.y())});
        xdotool({"mousedown", "1"});
        xdotool({"mousemove", QString::number(from.x() + 10), QString::number(from.y() + 10)});
        xdotool({"mousemove", QString::number(to.x()), QString::number(to.y())});
        xdotool({"mouseup", "1"});
    }

    // The stage takes the keyboard once it shows; a key sent earlier may reach the overlay.
    bool pressOnStage(const QString& keys, const std::function<bool()>& done) {
        return Desktop::waitUntil(
            [&] {
                xdotool({"key", keys});
                return Desktop::waitUntil(done, 500);
            },
            8000);
    }

    QImage clipboardImage() { return QImage::fromData(clipboard("image/png"), "PNG"); }

    static inline int s_run = 0;
    QString folder;
    std::unique_ptr<LarkspanProcess> larkspan;
};

} // namespace

TEST_F(ScreenshotEndToEnd, RegionDragThenControlCCopiesTheFrozenPixelsAndRecordsThem) {
    const QImage shown = pattern(QSize(400, 300));
    Picture picture(shown, QPoint(500, 300));
    xdotool({"key", "ctrl+shift+2"});
    ASSERT_TRUE(captureWindowShows());
    drag(QPoint(560, 340), QPoint(760, 490));
    ASSERT_TRUE(pressOnStage("ctrl+c", [&] { return clipboardTargets().contains("image/png"); }))
        << larkspan->log().toStdString();
    ASSERT_TRUE(noCaptureWindow());

    const QStringList targets = clipboardTargets();
    EXPECT_TRUE(targets.contains("com.corvo.wrenfold.internal")) << targets.join(' ').toStdString();
    const QImage copied = clipboardImage();
    ASSERT_EQ(copied.size(), QSize(200, 150));
    Desktop::grabScreen(TestEnvironment::home() + QStringLiteral("/after-region.png"));
    EXPECT_TRUE(samePixels(copied, shown.copy(60, 40, 200, 150)));
    ASSERT_TRUE(Desktop::waitUntil([&] { return !screenshotRows().isEmpty(); }, 10000));
    EXPECT_EQ(screenshotRows(), QStringList{"截图 200×150|" + Bundle::identifier()});
    EXPECT_TRUE(QDir(folder).isEmpty()) << "saving is off";
}

// A drag begun 5 ms after the region hot key, long before the overlay is up: while the capture
// buffers are warm, and again once they have been let go (after a shortened idle time) so that
// the capture is slower. The drag selects exactly what was dragged, and the window below gets
// no press.
TEST_F(ScreenshotEndToEnd, ADragRightAfterTheHotKeyIsTheOverlaysWarmAndAfterTheBuffersWent) {
    larkspan->signal(SIGTERM);
    ASSERT_TRUE(larkspan->waitForExit(5000));
    larkspan = std::make_unique<LarkspanProcess>();
    larkspan->setEnvironment(QStringLiteral("LARKSPAN_CAPTURE_BUFFERS_IDLE_MS"), QStringLiteral("1500"));
    ASSERT_TRUE(larkspan->start());
    ASSERT_TRUE(awaitHotkeys());
    ASSERT_TRUE(pressOnStage("Escape", [&] { return fullScreenWindows() == 0; }));

    const QImage shown = pattern(QSize(600, 500));
    Picture below(shown, QPoint(400, 200), false, true);
    // The shared-memory segments larkspan has attached: the grab buffers, and the capture
    // windows' while they show.
    const auto segments = [&] {
        QFile maps(QStringLiteral("/proc/%1/maps").arg(larkspan->pid()));
        return maps.open(QIODevice::ReadOnly) ? int(maps.readAll().count("/SYSV")) : -1;
    };
    const auto dragRightAfterTheKey = [&](const char* when) {
        SCOPED_TRACE(when);
        xdotool({"mousemove", "450", "250"});
        // One xdotool run: the press follows the key by the 5 ms asked for, not by a process start.
        xdotool({"key", "ctrl+shift+2", "sleep", "0.005", "mousedown", "1", "mousemove", "500", "300", "mousemove",
                 "830", "520", "mouseup", "1"});
        ASSERT_TRUE(pressOnStage("ctrl+c", [&] { return clipboardTargets().contains("image/png"); }))
            << larkspan->log().toStdString();
        ASSERT_TRUE(noCaptureWindow());
        const QImage copied = clipboardImage();
        EXPECT_EQ(copied.size(), QSize(380, 270));
        EXPECT_TRUE(samePixels(copied, shown.copy(50, 50, 380, 270)));
        EXPECT_EQ(below.presses(), QByteArray()) << "the window below got the press";
        EXPECT_FALSE(larkspan->log().contains("截图遮罩没能独占鼠标")) << larkspan->log().toStdString();
        Desktop::run("xclip", {"-selection", "clipboard"}, 10000, QByteArray("next"));
    };

    dragRightAfterTheKey("warm");
    ASSERT_TRUE(Desktop::waitUntil([&] { return segments() == 0; }, 15000))
        << "the capture buffers were not let go: " << segments() << " segments";
    dragRightAfterTheKey("after the buffers went");
}

// Return finishes with the settings: saving on, the picture goes under the first free name.
TEST_F(ScreenshotEndToEnd, ReturnSavesUnderTheNextFreeNameOfTheMoment) {
    UserDefaults(Bundle::identifier()).set(QStringLiteral("screenshot.savesFile"), true);
    restart();
    // Every name of the next two minutes is taken already, by files of someone else.
    const QDateTime now = QDateTime::currentDateTime();
    for (int s = -2; s < 120; ++s) {
        QFile taken(folder + QLatin1Char('/') + ScreenshotWriter::fileName(ScreenshotWriter::stem(now.addSecs(s)), 1));
        ASSERT_TRUE(taken.open(QIODevice::WriteOnly));
        taken.write("someone else's");
    }
    ASSERT_TRUE(awaitHotkeys());
    const auto saved = [&] { return QDir(folder).entryList({"*-2.png"}, QDir::Files); };
    ASSERT_TRUE(pressOnStage("Return", [&] { return !saved().isEmpty(); })) << larkspan->log().toStdString();
    const QString name = saved().first();
    EXPECT_TRUE(QRegularExpression(R"(^截屏 \d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d-2\.png$)").match(name).hasMatch())
        << name.toStdString();
    ASSERT_TRUE(Desktop::waitUntil([&] { return QImage(folder + QLatin1Char('/') + name).size() == QSize(1920, 1080); }));
    for (const QString& other : QDir(folder).entryList({"*.png"}, QDir::Files))
        if (other != name) {
            QFile file(folder + QLatin1Char('/') + other);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            EXPECT_EQ(file.readAll(), "someone else's") << other.toStdString();
        }
    EXPECT_TRUE(clipboardTargets().contains("image/png")) << "copying is on as well";
    ASSERT_TRUE(Desktop::waitUntil([&] { return !screenshotRows().isEmpty(); }, 10000));
    EXPECT_EQ(screenshotRows(), QStringList{"截图 1920×1080|" + Bundle::identifier()});
}

TEST_F(ScreenshotEndToEnd, CInTheOverlayCopiesTheColourAsPlainTextOnly) {
    Desktop::run("xsetroot", {"-solid", "#FF0080"});
    xdotool({"mousemove", "300", "600"});
    xdotool({"key", "ctrl+shift+2"});
    ASSERT_TRUE(captureWindowShows());
    xdotool({"mousemove", "310", "610"});
    xdotool({"key", "c"});
    ASSERT_TRUE(Desktop::waitUntil([&] { return clipboard("UTF8_STRING") == "#FF0080"; }, 5000))
        << larkspan->log().toStdString();
    ASSERT_TRUE(noCaptureWindow());
    const QStringList targets = clipboardTargets();
    EXPECT_FALSE(targets.contains("com.corvo.wrenfold.internal"));
    EXPECT_FALSE(targets.contains("image/png"));
    copyAndAwaitSentinel("after the colour");
    EXPECT_TRUE(query("select id from clip_item where preview like '%FF0080%'").isEmpty());
    EXPECT_TRUE(screenshotRows().isEmpty());
}

// Window mode picks the window under the pointer and captures it live, frame included, with
// nothing of what lies around it.
TEST_F(ScreenshotEndToEnd, WindowModeCapturesTheHelperWindowAlone) {
    QImage green(320, 200, QImage::Format_RGB32);
    green.fill(qRgb(40, 200, 90));
    Picture picture(green, QPoint(700, 400), true);
    const QString geometry = QString::fromUtf8(
        Desktop::run("xdotool", {"getwindowgeometry", "--shell", picture.window()}).out);
    int x = 0, y = 0;
    for (const QString& line : geometry.split('\n')) {
        if (line.startsWith("X="))
            x = line.mid(2).toInt();
        else if (line.startsWith("Y="))
            y = line.mid(2).toInt();
    }
    xdotool({"key", "ctrl+shift+3"});
    ASSERT_TRUE(captureWindowShows());
    xdotool({"mousemove", QString::number(x + 160), QString::number(y + 100)});
    QThread::msleep(100); // one hover probe
    xdotool({"click", "1"});
    ASSERT_TRUE(pressOnStage("ctrl+c", [&] { return clipboardTargets().contains("image/png"); }))
        << larkspan->log().toStdString();
    const QImage copied = clipboardImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_GE(copied.width(), 320);
    ASSERT_GE(copied.height(), 200);
    EXPECT_LE(copied.width(), 320 + 40) << "the window with its frame, not the screen";
    EXPECT_LE(copied.height(), 200 + 60);
    int green_ = 0;
    for (int py = 0; py < copied.height(); ++py)
        for (int px = 0; px < copied.width(); ++px) {
            EXPECT_NE(copied.pixel(px, py), rootColour) << px << "," << py << ": the desktop around it";
            green_ += copied.pixel(px, py) == qRgb(40, 200, 90);
        }
    EXPECT_EQ(green_, 320 * 200);
    copied.save(TestEnvironment::home() + QStringLiteral("/window-capture.png"));
}

// Esc on the overlay, on the stage of a full screen and on the stage of a region: no file, no
// history row, no window.
TEST_F(ScreenshotEndToEnd, EscAtEveryStepLeavesNothing) {
    UserDefaults(Bundle::identifier()).set(QStringLiteral("screenshot.savesFile"), true);
    copyAndAwaitSentinel("before");
    const int before = query("select id from clip_item").size();

    xdotool({"key", "ctrl+shift+2"});
    ASSERT_TRUE(captureWindowShows());
    xdotool({"key", "Escape"});
    ASSERT_TRUE(noCaptureWindow());

    xdotool({"key", "ctrl+shift+1"});
    ASSERT_TRUE(captureWindowShows()) << larkspan->log().toStdString();
    ASSERT_TRUE(pressOnStage("Escape", [&] { return fullScreenWindows() == 0; }));

    xdotool({"key", "ctrl+shift+2"});
    ASSERT_TRUE(captureWindowShows());
    drag(QPoint(100, 300), QPoint(400, 500));
    QThread::msleep(300);
    ASSERT_TRUE(pressOnStage("Escape", [&] { return fullScreenWindows() == 0; }));

    copyAndAwaitSentinel("after");
    EXPECT_EQ(query("select id from clip_item").size(), before + 1) << "only the second sentinel";
    EXPECT_TRUE(screenshotRows().isEmpty());
    EXPECT_TRUE(QDir(folder).entryList(QDir::Files | QDir::Hidden).isEmpty());
    EXPECT_EQ(clipboard("UTF8_STRING"), "after");
}

// A folder that is a file: ⌃S says the screenshot was not saved, with the reason, and logs it;
// Return still copies; what was on the clipboard before the failed save is still there.
TEST_F(ScreenshotEndToEnd, UnusableFolderLosesNothingAndTheCopyStillHappens) {
    const QString file = folder + QStringLiteral("/not-a-folder");
    QFile(file).open(QIODevice::WriteOnly);
    UserDefaults(Bundle::identifier()).set(QStringLiteral("screenshot.directory"), file);
    UserDefaults(Bundle::identifier()).set(QStringLiteral("screenshot.savesFile"), true);
    restart();
    copyAndAwaitSentinel("kept");

    ASSERT_TRUE(awaitHotkeys());
    ASSERT_TRUE(pressOnStage("ctrl+s", [&] { return larkspan->log().contains("截图保存失败"); }));
    EXPECT_TRUE(larkspan->log().contains(QStringLiteral("[Larkspan] 截图保存失败：无法创建文件夹“") + file))
        << larkspan->log().toStdString();
    Desktop::grabScreen(Desktop::shotPath(QStringLiteral("hud-not-saved.png")));
    EXPECT_EQ(clipboard("UTF8_STRING"), "kept");
    ASSERT_TRUE(Desktop::waitUntil([&] { return !screenshotRows().isEmpty(); }, 10000)) << "still recorded";

    xdotool({"key", "ctrl+shift+1"});
    ASSERT_TRUE(captureWindowShows());
    ASSERT_TRUE(pressOnStage("Return", [&] { return clipboardTargets().contains("image/png"); }));
    QFile check(file);
    ASSERT_TRUE(check.open(QIODevice::ReadOnly));
    EXPECT_TRUE(check.readAll().isEmpty()) << "the file in the folder's place is left alone";
}

// The recognise button of the stage: the text of the captured area ends up on the clipboard.
TEST_F(ScreenshotEndToEnd, RecogniseCopiesTheTextOfTheCapturedArea) {
    QImage text(520, 120, QImage::Format_RGB32);
    text.fill(Qt::white);
    {
        QPainter painter(&text);
        QFont font(QStringLiteral("DejaVu Sans"));
        font.setPixelSize(40);
        painter.setFont(font);
        painter.setPen(Qt::black);
        painter.drawText(QRect(0, 0, 520, 120), Qt::AlignCenter, QStringLiteral("Larkspan reads"));
    }
    Picture picture(text, QPoint(600, 300));
    const QRect area(600, 300, 520, 120);
    xdotool({"key", "ctrl+shift+2"});
    ASSERT_TRUE(captureWindowShows());
    drag(area.topLeft(), area.topLeft() + QPoint(area.width(), area.height()));
    QThread::msleep(500);

    // Where the running stage puts its recognise button: the same view laid out here.
    StageView view(text, QRectF(area), std::make_shared<AnnotationDocument>(), AppSettings::shared());
    view.setAttribute(Qt::WA_DontShowOnScreen);
    view.resize(1920, 1080);
    view.show();
    QToolButton* recognise = view.toolbar().buttons().at(3);
    const QPoint button = recognise->mapTo(&view, recognise->rect().center());
    Desktop::grabScreen(TestEnvironment::home() + QStringLiteral("/stage-before-recognise.png"));
    xdotool({"mousemove", QString::number(button.x()), QString::number(button.y())});
    xdotool({"click", "1"});
    ASSERT_TRUE(Desktop::waitUntil([&] { return clipboard("UTF8_STRING").contains("Larkspan reads"); }, 30000))
        << clipboard("UTF8_STRING").toStdString() << larkspan->log().toStdString();
    Desktop::grabScreen(TestEnvironment::home() + QStringLiteral("/recognised.png"));
    ASSERT_TRUE(Desktop::waitUntil([&] { return !screenshotRows().isEmpty(); }, 10000));
    EXPECT_EQ(screenshotRows(), QStringList{"截图 520×120|" + Bundle::identifier()}) << "recorded first";
}
