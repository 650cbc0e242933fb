// What any program can put on the clipboard costs Larkspan bounded memory and time: a list of
// millions of files, a PNG whose data goes on for gigabytes after its one row, a noisy picture
// of a hundred megapixels, a list of a hundred and sixty thousand formats. A quit during such a
// read ends at once, and a copy made meanwhile is recorded. An owner that drips its data is
// given up.
#include "support/Desktop.h"
#include "support/ManyTargets.h"
#include "support/NoiseImage.h"
#include "support/PngWithExcess.h"
#include "support/ProbeProcess.h"
#include "support/QuitScenes.h"
#include "support/TestEnvironment.h"

#include <QFile>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>

namespace {

// The goal is a second; a quit that waits on the read took 12 to 40 s. The deadline tells one
// from the other on a loaded machine, and the figures are printed.
constexpr int quitDeadlineMs = 5000;
// A text copy is recorded within a second when nothing holds the reader up.
constexpr int recordDeadlineMs = 10000;

QString folder() {
    static const QString path = TestEnvironment::makeFolder(QStringLiteral("hostile"));
    return path;
}

QString writeOnce(const QString& name, const std::function<QByteArray()>& make) {
    const QString path = folder() + u'/' + name;
    if (!QFile::exists(path)) {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(make()) < 0)
            return {};
    }
    return path;
}

// 32 MB: "file:/a" four million times.
QString uriList() {
    return writeOnce(QStringLiteral("files.uri"), [] { return QByteArray("file:/a\n").repeated(4'000'000); });
}

// One row of one pixel, then 8 GiB of zeros in 8 MB.
QString pngWithZeros() {
    return writeOnce(QStringLiteral("zeros.png"), [] { return pngWithExcess(1, 1, 2, qint64(8) << 30); });
}

// 10,000 × 10,000 pixels of noise around a grey, as JPEG.
QString noiseJpegFile() {
    return writeOnce(QStringLiteral("noise.jpg"), [] { return noisyJpeg(10'000); });
}

// One hostile owner: it takes the clipboard, and the line it prints once Larkspan reads.
struct SlowRead {
    const char* name;
    const char* format; // offered by the probe, else the owner of many targets
    std::function<QString()> file;
};

class HostileClipboard : public ::testing::Test {
protected:
    void TearDown() override {
        if (m_larkspan && m_larkspan->isRunning()) {
            m_larkspan->signal(SIGKILL);
            m_larkspan->waitForExit(5000);
        }
    }
    void launch() {
        m_larkspan = std::make_unique<LarkspanProcess>();
        ASSERT_TRUE(m_larkspan->start());
        ASSERT_TRUE(m_larkspan->waitUntilReady()) << m_larkspan->log().toStdString();
    }
    // Puts the content on the clipboard and waits until Larkspan asks for its data.
    void offer(const SlowRead& read) {
        if (!read.format) {
            m_targets = std::make_unique<ManyTargets>();
            ASSERT_TRUE(m_targets->start(160'000));
            ASSERT_TRUE(m_targets->waitForLine("requested TARGETS", 30000));
            return;
        }
        const QString file = read.file();
        ASSERT_FALSE(file.isEmpty());
        ASSERT_TRUE(m_probe.start());
        m_probe.clearLog();
        ASSERT_TRUE(m_probe.offer({QStringLiteral("%1=@%2").arg(read.format, file)}));
        ASSERT_TRUE(m_probe.waitForLine(QStringLiteral("requested %1").arg(read.format), 30000))
            << m_larkspan->log().toStdString();
        std::printf("%s: %lld bytes offered\n", read.name, static_cast<long long>(QFile(file).size()));
    }
    // Offers it, and gives Larkspan a moment to get past the transfer into the work on it.
    void offerAndWait(const SlowRead& read) {
        offer(read);
        QThread::msleep(1000);
    }
    qint64 peakKB() {
        QFile status(QStringLiteral("/proc/%1/status").arg(m_larkspan->pid()));
        if (!status.open(QIODevice::ReadOnly))
            return -1;
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("VmHWM:"))
                return line.mid(6).trimmed().split(' ').value(0).toLongLong();
        return -1;
    }

    std::unique_ptr<LarkspanProcess> m_larkspan;
    ProbeProcess m_probe;
    std::unique_ptr<ManyTargets> m_targets;
};

} // namespace

TEST_F(HostileClipboard, MillionsOfShortFileLinesAreCutAndPeakMemoryStaysUnderHalfAGigabyte) {
    const QString list = uriList();
    ASSERT_FALSE(list.isEmpty());
    launch();
    const qint64 before = peakKB();
    Desktop::run("xclip", {"-selection", "clipboard", "-t", "text/uri-list", "-i", list});
    const QString preview = QStringLiteral("a、a、a 等 10000 项");
    const qint64 start = Desktop::nowMs();
    ASSERT_TRUE(Desktop::waitUntil(
        [&] {
            return QuitScenes::sql("select count(*) from clip_item where preview = '" + preview + "'") == "1";
        },
        120000, 200))
        << m_larkspan->log().toStdString();
    const qint64 peak = peakKB();
    std::printf(
        "4,000,000 file lines: recorded after %lld ms; peak memory %lld MB (%lld MB before the copy)\n",
        static_cast<long long>(Desktop::nowMs() - start), static_cast<long long>(peak >> 10),
        static_cast<long long>(before >> 10));
    EXPECT_LT(peak, 512 * 1024);
    EXPECT_TRUE(m_larkspan->waitForLog(QStringLiteral("复制的文件过多（4000000 个），只记录前 10000 个")))
        << m_larkspan->log().toStdString();
}

// An owner that sends its text a byte per chunk for ever: the transfer is given up once it has
// fallen below the minimum rate, with a log line, and the next copy is recorded.
TEST_F(HostileClipboard, TransferDrippingAByteAtATimeIsGivenUpAndTheNextCopyRecorded) {
    launch();
    ManyTargets drip;
    const qint64 start = Desktop::nowMs();
    ASSERT_TRUE(drip.startOwner({QStringLiteral("drip")}));
    const bool givenUp = m_larkspan->waitForLog(QStringLiteral("剪贴板读取放弃：所有者传送过慢"), 60000);
    std::printf("one-byte chunks: the transfer was %s after %lld ms\n",
                givenUp ? "given up" : "still running", static_cast<long long>(Desktop::nowMs() - start));
    ASSERT_TRUE(givenUp) << m_larkspan->log().toStdString();
    const QString text = QStringLiteral("copied after the drip");
    Desktop::run("xclip", {"-selection", "clipboard"}, 10000, text.toUtf8());
    EXPECT_TRUE(Desktop::waitUntil(
        [&] {
            return QuitScenes::sql("select count(*) from clip_item where preview = '" + text + "'") == "1";
        },
        recordDeadlineMs, 100))
        << m_larkspan->log().toStdString();
}

class HostileRead : public HostileClipboard, public ::testing::WithParamInterface<SlowRead> {};

TEST_P(HostileRead, QuitDuringTheReadEndsAtOnce) {
    launch();
    offerAndWait(GetParam());
    const qint64 start = Desktop::nowMs();
    m_larkspan->signal(SIGTERM);
    const bool ended = m_larkspan->waitForExit(quitDeadlineMs);
    std::printf("%s: %s %lld ms after the signal\n", GetParam().name, ended ? "ended" : "still running",
                static_cast<long long>(Desktop::nowMs() - start));
    ASSERT_TRUE(ended) << m_larkspan->log().toStdString();
    EXPECT_EQ(m_larkspan->exitCode(), 0) << m_larkspan->log().toStdString();
}

TEST_P(HostileRead, CopyMadeDuringTheReadIsRecorded) {
    launch();
    offerAndWait(GetParam());
    const QString text = QStringLiteral("copied while Larkspan read %1").arg(GetParam().name);
    const qint64 start = Desktop::nowMs();
    Desktop::run("xclip", {"-selection", "clipboard"}, 10000, text.toUtf8());
    const bool recorded = Desktop::waitUntil(
        [&] {
            return QuitScenes::sql("select count(*) from clip_item where preview = '" + text + "'") == "1";
        },
        recordDeadlineMs, 100);
    std::printf("%s: the copy made meanwhile was %s after %lld ms\n", GetParam().name,
                recorded ? "recorded" : "not yet recorded", static_cast<long long>(Desktop::nowMs() - start));
    EXPECT_TRUE(recorded) << m_larkspan->log().toStdString();
    EXPECT_TRUE(m_larkspan->isRunning());
}

INSTANTIATE_TEST_SUITE_P(Owners, HostileRead,
                         ::testing::Values(SlowRead{"PngWithGigabytesOfZerosAfterItsRow", "image/png",
                                                    pngWithZeros},
                                           SlowRead{"NoisyHundredMegapixelJpeg", "image/jpeg", noiseJpegFile},
                                           SlowRead{"TargetsOfAHundredAndSixtyThousandAtoms", nullptr, {}}),
                         [](const auto& info) { return std::string(info.param.name); });
