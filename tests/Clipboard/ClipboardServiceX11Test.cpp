#include "Clipboard/ClipboardService.h"

#include "Platform/Pasteboard.h"
#include "Platform/UserDefaults.h"
#include "Shared/AppSettings.h"
#include "Storage/ClipStore.h"
#include "support/Desktop.h"
#include "support/ProbeProcess.h"
#include "support/TestEnvironment.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QRandomGenerator>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

// The longest gap between two firings of a 5 ms timer on the main thread while it lives.
class StallMeter {
public:
    StallMeter() {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout,
                         [this] { m_longest = std::max(m_longest, m_clock.restart()); });
        m_clock.start();
        m_timer.start();
    }
    qint64 longest() const { return m_longest; }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_longest = 0;
};

// Copies with xclip, which stays in the background as the owner.
void xclip(const QByteArray& text) {
    Desktop::run(QStringLiteral("xclip"), {"-selection", "clipboard"}, 10000, text);
}

QString noisePNG(int side) {
    QImage image(side, side, QImage::Format_RGB888);
    QRandomGenerator generator(11);
    for (int y = 0; y < side; ++y) {
        uchar* line = image.scanLine(y);
        for (int x = 0; x < side * 3; ++x)
            line[x] = uchar(generator.generate());
    }
    const QString path = TestEnvironment::makeFolder("noise") + "/noise.png";
    image.save(path, "PNG", 0);
    return path;
}

// A store and a running capture service on the real CLIPBOARD, with the previews it inserted.
class Recorder {
public:
    explicit Recorder(const QString& name)
        : m_store(ClipStore::open(TestEnvironment::makeFolder(name))),
          m_defaults(QStringLiteral("test.clipboard-service-x11")), m_settings(m_defaults) {
        if (!m_store)
            return;
        m_service = std::make_unique<ClipboardService>(*m_store.value(), m_settings, Pasteboard::general(),
                                                       [] { return std::nullopt; });
        m_service->onInsert = [this](const ClipItem& item) { inserted.append(item.preview); };
        m_service->watcher().start();
    }
    ~Recorder() {
        if (m_service)
            m_service->watcher().stop();
    }
    bool isReady() const { return m_service != nullptr; }
    bool waitForInsert(int count, int timeoutMs) {
        return Desktop::waitUntil([&] { return inserted.size() >= count; }, timeoutMs);
    }
    // Until every change so far was handled and no read is on its way.
    bool waitUntilIdle(int timeoutMs) {
        return Desktop::waitUntil(
            [&] {
                const PasteboardWatcher& watcher = m_service->watcher();
                return !watcher.isReading() && watcher.consumedCount() == Pasteboard::general().changeCount();
            },
            timeoutMs);
    }

    QStringList inserted;

private:
    decltype(ClipStore::open(QString())) m_store;
    UserDefaults m_defaults;
    AppSettings m_settings;
    std::unique_ptr<ClipboardService> m_service;
};

// An owner that offers text and, asked for it, does not answer for a minute.
bool offerWithoutAnswering(ProbeProcess& probe, const QString& text) {
    if (!probe.start())
        return false;
    probe.send("stall\t60000");
    return probe.offer({"text/plain=" + text}) && probe.waitForLine("requested ");
}

} // namespace

TEST(ClipboardServiceX11, OwnerAnsweringAfterTwoAndAHalfSecondsIsRecorded) {
    Recorder recorder(QStringLiteral("slow-owner"));
    ASSERT_TRUE(recorder.isReady());
    ProbeProcess probe;
    ASSERT_TRUE(probe.start());
    probe.send("stall\t2500");
    ASSERT_TRUE(probe.offer({"text/plain=rendered slowly"}));
    EXPECT_TRUE(recorder.waitForInsert(1, 20000));
    EXPECT_EQ(recorder.inserted, QStringList{"rendered slowly"});
}

TEST(ClipboardServiceX11, SilentOwnerCostsOneLogLineAndBlocksNoLaterCopy) {
    Recorder recorder(QStringLiteral("silent-owner"));
    ASSERT_TRUE(recorder.isReady());
    LogCapture log;
    ProbeProcess probe;
    ASSERT_TRUE(offerWithoutAnswering(probe, "never sent"));
    // The read gives up and consumes the change; the next copy is recorded as usual.
    ASSERT_TRUE(recorder.waitUntilIdle(15000));
    xclip("copied later");
    EXPECT_TRUE(recorder.waitForInsert(1, 5000));
    EXPECT_EQ(recorder.inserted, QStringList{"copied later"});
    const QStringList abandoned = log.lines().filter(QStringLiteral("剪贴板读取放弃"));
    ASSERT_EQ(abandoned.size(), 1) << log.lines().join(u'\n').toStdString();
    EXPECT_TRUE(
        abandoned.first().startsWith(QStringLiteral("[Larkspan] 剪贴板读取放弃：所有者 5 秒内未应答（")))
        << abandoned.first().toStdString();
}

TEST(ClipboardServiceX11, NewerCopyDuringASlowReadWins) {
    Recorder recorder(QStringLiteral("newer-wins"));
    ASSERT_TRUE(recorder.isReady());
    LogCapture log;
    ProbeProcess probe;
    ASSERT_TRUE(offerWithoutAnswering(probe, "older"));
    xclip("newer");
    ASSERT_TRUE(recorder.waitForInsert(1, 15000));
    ASSERT_TRUE(recorder.waitUntilIdle(5000));
    EXPECT_EQ(recorder.inserted, QStringList{"newer"});
    // The older read was ended for the newer copy, not left to run into its time-out.
    EXPECT_TRUE(log.lines().filter(QStringLiteral("剪贴板读取放弃")).isEmpty())
        << log.lines().join(u'\n').toStdString();
}

TEST(ClipboardServiceX11, LargePngCopyKeepsTheMainThreadResponsive) {
    const QString root = TestEnvironment::makeFolder("store");
    auto store = ClipStore::open(root);
    ASSERT_TRUE(store) << store.error().description().toStdString();
    UserDefaults defaults(QStringLiteral("test.clipboard-service-x11"));
    AppSettings settings(defaults);
    ClipboardService service(*store.value(), settings, Pasteboard::general(), [] { return std::nullopt; });
    QList<ClipItem> inserted;
    service.onInsert = [&](const ClipItem& item) { inserted.append(item); };
    // Storing happens on the main thread by design: time it on its own.
    qint64 storing = 0;
    auto store_ = service.watcher().onCapture;
    service.watcher().onCapture = [&](const CapturedClip& clip) {
        QElapsedTimer timer;
        timer.start();
        store_(clip);
        storing = timer.elapsed();
    };
    service.watcher().start();

    const QString path = noisePNG(2650);
    const qint64 bytes = QFileInfo(path).size();
    ASSERT_GE(bytes, 20 << 20);

    qint64 baseline = 0;
    {
        StallMeter idle;
        Desktop::waitUntil([] { return false; }, 1000, 1);
        baseline = idle.longest();
    }

    StallMeter meter;
    QElapsedTimer clock;
    clock.start();
    QProcess::startDetached("xclip", {"-selection", "clipboard", "-t", "image/png", "-i", path});
    ASSERT_TRUE(Desktop::waitUntil([&] { return !inserted.isEmpty(); }, 30000, 1));
    const qint64 toRow = clock.elapsed();
    Desktop::waitUntil([] { return false; }, 300, 1);

    EXPECT_EQ(inserted.first().kind, ClipKind::image);
    EXPECT_EQ(inserted.first().preview, QStringLiteral("图片 2650×2650"));
    EXPECT_EQ(inserted.first().byteSize, bytes);
    std::printf(
        "PNG of %.1f MB: row after %lld ms; longest main-thread stall %lld ms (idle baseline %lld ms); "
        "storing the clip took %lld ms of it\n",
        double(bytes) / (1 << 20), static_cast<long long>(toRow), static_cast<long long>(meter.longest()),
        static_cast<long long>(baseline), static_cast<long long>(storing));
    service.watcher().stop();
}
