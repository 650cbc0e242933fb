#include "Clipboard/ClipboardService.h"

#include "Platform/Pasteboard.h"
#include "Platform/UserDefaults.h"
#include "Shared/AppSettings.h"
#include "Storage/ClipStore.h"
#include "support/Desktop.h"
#include "support/NoiseImage.h"
#include "support/ProbeProcess.h"
#include "support/TestEnvironment.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

namespace {

// Copies with xclip, which stays in the background as the owner.
void xclip(const QByteArray& text) {
    Desktop::run(QStringLiteral("xclip"), {"-selection", "clipboard"}, 10000, text);
}

// A store and a running capture service on the real CLIPBOARD, with the clips it inserted.
class Recorder {
public:
    explicit Recorder(const QString& name)
        : m_store(ClipStore::open(TestEnvironment::makeFolder(name))),
          m_defaults(QStringLiteral("test.clipboard-service-x11")), m_settings(m_defaults) {
        if (!m_store)
            return;
        m_service = std::make_unique<ClipboardService>(*m_store.value(), m_settings, Pasteboard::general(),
                                                       [] { return std::nullopt; });
        m_service->onInsert = [this](const ClipItem& item) { inserted.append(item); };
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

    QStringList previews() const {
        QStringList all;
        for (const ClipItem& item : inserted)
            all.append(item.preview);
        return all;
    }

    QList<ClipItem> inserted;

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
    EXPECT_EQ(recorder.previews(), QStringList{"rendered slowly"});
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
    EXPECT_EQ(recorder.previews(), QStringList{"copied later"});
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
    EXPECT_EQ(recorder.previews(), QStringList{"newer"});
    // The older read was ended for the newer copy, not left to run into its time-out.
    EXPECT_TRUE(log.lines().filter(QStringLiteral("剪贴板读取放弃")).isEmpty())
        << log.lines().join(u'\n').toStdString();
}

// How long the main thread stalls meanwhile is measured by bench/App/LatencyBench.
TEST(ClipboardServiceX11, LargePngCopyBecomesOneImageRowOfItsFullSize) {
    Recorder recorder(QStringLiteral("large-png"));
    ASSERT_TRUE(recorder.isReady());
    const QString path = writeNoisePNG(TestEnvironment::makeFolder("noise") + "/noise.png", 2650);
    const qint64 bytes = QFileInfo(path).size();
    ASSERT_GE(bytes, 20 << 20);
    QProcess::startDetached("xclip", {"-selection", "clipboard", "-t", "image/png", "-i", path});
    ASSERT_TRUE(recorder.waitForInsert(1, 60000));
    ASSERT_EQ(recorder.inserted.size(), 1);
    EXPECT_EQ(recorder.inserted.first().kind, ClipKind::image);
    EXPECT_EQ(recorder.inserted.first().preview, QStringLiteral("图片 2650×2650"));
    EXPECT_EQ(recorder.inserted.first().byteSize, bytes);
}
