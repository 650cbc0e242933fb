/*
 * Checks clipboard recording from end to end: a probe window or xclip owns the X clipboard,
 * Larkspan runs as a process of its own, and the results are read from its database with sqlite3.
 * The fixture puts the probe in front with a known application id, which then appears as the
 * source of recorded rows. Tests call launch() themselves because some settings must be written
 * before Larkspan starts. Where a row is expected they poll for it; where none may appear they
 * wait a fixed time and then look.
 */
#include "Platform/Bundle.h"
#include "Platform/UserDefaults.h"
#include "Shared/AppPaths.h"
#include "support/Desktop.h"
#include "support/ProbeProcess.h"
#include "support/TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>

namespace {

QString database() {
    return AppPaths::applicationSupport() + QStringLiteral("/clip.db");
}

// Rows as "kind|preview|source_app|thumb_path" for previews matching a LIKE pattern.
QStringList rows(const QString& previewLike) {
    // Opening a missing database with sqlite3 could create an empty file, and launch() takes the
    // file's existence as its first sign of life.
    if (!QFile::exists(database()))
        return {};
    // Larkspan may be writing at the same moment, so sqlite3 waits up to 5 s for a lock. Quotes in
    // the pattern are doubled for SQL, while % and _ keep their LIKE meaning.
    const auto result = Desktop::run(
        "sqlite3", {"-cmd", ".timeout 5000", "-separator", "|", database(),
                    "select kind, preview, ifnull(source_app, ''), ifnull(thumb_path, '') from clip_item "
                    "where preview like '" +
                        QString(previewLike).replace('\'', "''") + "' order by created_at"});
    return QString::fromUtf8(result.out).split('\n', Qt::SkipEmptyParts);
}

void xclip(const QByteArray& input, const QStringList& extra = {}) {
    Desktop::run("xclip", QStringList{"-selection", "clipboard"} + extra, 10000, input);
}

// Writes through a short-lived instance in the test process. Larkspan is a separate process, so
// the tests set values before launch().
void setDefault(const QString& key, const QVariant& value) {
    UserDefaults defaults(Bundle::identifier());
    defaults.set(key, value);
}

// A probe window in front, carrying the given application id.
bool bringProbeToFront(ProbeProcess& probe, const QString& applicationId) {
    const QString window = QString::number(probe.window());
    Desktop::run("xprop", {"-id", window, "-f", "_GTK_APPLICATION_ID", "8u", "-set", "_GTK_APPLICATION_ID",
                           applicationId});
    return Desktop::run("xdotool", {"windowactivate", "--sync", window}).exitCode == 0;
}

class ClipboardCapture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(probe.start());
        ASSERT_TRUE(bringProbeToFront(probe, "org.example.Probe"));
    }
    void TearDown() override {
        // The pointer is still null when a test stops before launch(), and a test may have ended
        // the process itself.
        if (larkspan && larkspan->isRunning()) {
            larkspan->signal(SIGTERM);
            larkspan->waitForExit(5000);
        }
    }
    // Starts Larkspan and waits until its watcher runs.
    void launch() {
        larkspan = std::make_unique<LarkspanProcess>();
        ASSERT_TRUE(larkspan->start());
        ASSERT_TRUE(Desktop::waitUntil([] { return QFile::exists(database()); }, 5000))
            << larkspan->log().toStdString();
        // The database file appears before the watcher is known to run, and nothing visible marks
        // that moment, hence the extra pause.
        QThread::msleep(800);
    }

    ProbeProcess probe;
    std::unique_ptr<LarkspanProcess> larkspan;
};

} // namespace

TEST_F(ClipboardCapture, XclipCopyBecomesOneRowAndTheSameCopyAgainStaysOne) {
    launch();
    xclip("first line\r\n\r\nsecond\tline  ");
    ASSERT_TRUE(Desktop::waitUntil([] { return !rows("first line%").isEmpty(); }, 10000));
    // The blank line is dropped, the line break becomes ⏎, the tab becomes a space and the
    // trailing spaces go. The replacement fills in the source, giving "0|first line ⏎ second
    // line|org.example.Probe|" with an empty thumbnail field.
    EXPECT_EQ(rows("first line%"),
              QStringList{"0|first line ⏎ second line||"}.replaceInStrings("||", "|org.example.Probe|"));

    xclip("first line\r\n\r\nsecond\tline  ");
    QThread::msleep(1200);
    EXPECT_EQ(rows("first line%").size(), 1);
}

// One reason to skip a copy: the offered types as "type=data", and the id of the window in front.
// The name becomes the test's suffix, so it must be unique and made of characters gtest accepts.
struct SkipCase {
    const char* name;
    QStringList offer;
    QString frontApplication;
};

class ClipboardSkip : public ClipboardCapture, public ::testing::WithParamInterface<SkipCase> {};

TEST_P(ClipboardSkip, NoRowAndNoDataRequested) {
    setDefault("excluded.bundleIDs", QStringList{"org.example.Excluded"});
    ASSERT_TRUE(bringProbeToFront(probe, GetParam().frontApplication));
    launch();
    // Cleared after the launch and before the offer, so that the requests counted below belong to
    // this offer.
    probe.clearLog();
    ASSERT_TRUE(probe.offer(GetParam().offer));
    QThread::msleep(1500);
    EXPECT_TRUE(rows("skip-%").isEmpty());
    // Stricter than having no row: the decision to skip must fall before the owner is asked for
    // its data.
    EXPECT_EQ(probe.requested(), QStringList{}) << probe.lines().join('\n').toStdString();
    setDefault("excluded.bundleIDs", QStringList{});
}

// The first four cases differ in the extra type beside the text; the last offers plain text and
// relies on the front application alone.
INSTANTIATE_TEST_SUITE_P(
    Skips, ClipboardSkip,
    ::testing::Values(SkipCase{"Concealed",
                               {"text/plain=skip-concealed", "org.nspasteboard.ConcealedType="},
                               "org.example.Probe"},
                      SkipCase{"PasswordManagerHint",
                               {"text/plain=skip-hint", "x-kde-passwordManagerHint=secret"},
                               "org.example.Probe"},
                      SkipCase{"Transient",
                               {"text/plain=skip-transient", "org.nspasteboard.TransientType="},
                               "org.example.Probe"},
                      SkipCase{"OwnMarker",
                               {"text/plain=skip-marker", "com.corvo.wrenfold.internal="},
                               "org.example.Probe"},
                      SkipCase{"ExcludedApplication", {"text/plain=skip-excluded"}, "org.example.Excluded"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClipboardCapture, TenChangesTwentyMillisecondsApartGiveOneRowWithTheLast) {
    launch();
    // Start right after a read, so that the whole burst falls between two polls.
    probe.clearLog();
    ASSERT_TRUE(probe.offer({"text/plain=align"}));
    ASSERT_TRUE(probe.waitForLine("requested ", 10000));
    // Ten changes 20 ms apart, burst-0 to burst-9, take about 200 ms. Only the final value may be
    // recorded.
    probe.send("burst\t10\t20\tburst-");
    ASSERT_TRUE(probe.waitForLine("burst done", 10000));
    QThread::msleep(1200);
    EXPECT_EQ(rows("burst-%"), QStringList{"0|burst-9|org.example.Probe|"});
}

TEST_F(ClipboardCapture, PngCopyGivesAnImageRowWithItsThumbnail) {
    launch();
    const QString path = TestEnvironment::makeFolder("png") + "/shot.png";
    QImage image(1000, 600, QImage::Format_RGB32);
    image.fill(Qt::darkGreen);
    ASSERT_TRUE(image.save(path));
    Desktop::run("xclip", {"-selection", "clipboard", "-t", "image/png", "-i", path});
    ASSERT_TRUE(Desktop::waitUntil([] { return !rows("图片 1000×600").isEmpty(); }, 10000));
    const QStringList fields = rows("图片 1000×600").first().split('|');
    ASSERT_EQ(fields.size(), 4);
    EXPECT_EQ(fields.at(0), "2");
    ASSERT_FALSE(fields.at(3).isEmpty());
    const QImage thumbnail(fields.at(3));
    // 1000×600 is scaled by 0.48 to 480×288, which keeps the 5:3 shape.
    EXPECT_EQ(thumbnail.size(), QSize(480, 288));
}

TEST_F(ClipboardCapture, FourFileUriListNamesThreeAndCountsAll) {
    launch();
    xclip("file:///tmp/a\r\nfile:///tmp/b\r\nfile:///tmp/c\r\nfile:///tmp/d\r\n", {"-t", "text/uri-list"});
    ASSERT_TRUE(Desktop::waitUntil([] { return !rows("a、b、c%").isEmpty(); }, 10000));
    // Four files give three names and the total, not the number left over.
    EXPECT_EQ(rows("a、b、c%"), QStringList{"3|a、b、c 等 4 项|org.example.Probe|"});
}

TEST_F(ClipboardCapture, PausedRecordsNothing) {
    setDefault("paused", true);
    launch();
    probe.clearLog();
    xclip("while paused");
    QThread::msleep(1500);
    EXPECT_TRUE(rows("while paused").isEmpty());
    setDefault("paused", false);
}

TEST_F(ClipboardCapture, SigtermDuringAStalledReadEndsAtOnce) {
    launch();
    probe.clearLog();
    // Sent before the offer, so the owner already holds back its answer when Larkspan asks. The
    // stall of 60 s is longer than the 30 s allowed for the exit, so a late answer cannot be what
    // ends the process.
    probe.send("stall\t60000");
    ASSERT_TRUE(probe.offer({"text/plain=stalled owner"}));
    ASSERT_TRUE(probe.waitForLine("requested ", 10000)); // the read hangs in the owner now
    larkspan->signal(SIGTERM);
    ASSERT_TRUE(larkspan->waitForExit(30000));
    EXPECT_EQ(larkspan->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(larkspan->exitCode(), 0) << larkspan->log().toStdString();
    // An exit that waited for the read would have given it up first, with its log line.
    EXPECT_FALSE(larkspan->log().contains(QStringLiteral("剪贴板读取放弃"))) << larkspan->log().toStdString();
    EXPECT_TRUE(rows("stalled owner").isEmpty());
}

TEST_F(ClipboardCapture, StalledOwnerDoesNotHoldBackTheNextCopy) {
    launch();
    probe.send("stall\t6000");
    ASSERT_TRUE(probe.offer({"text/plain=stuck"}));
    ASSERT_TRUE(probe.waitForLine("requested ", 10000));
    xclip("after the stall");
    // The limit of 4 s is shorter than the 6 s stall, so a row that had to wait for the stuck
    // owner would come too late.
    ASSERT_TRUE(Desktop::waitUntil([] { return !rows("after the stall").isEmpty(); }, 4000));
}
