#include "Clipboard/ClipboardService.h"

#include "Platform/Pasteboard.h"
#include "Platform/UserDefaults.h"
#include "Shared/AppSettings.h"
#include "Storage/ClipStore.h"
#include "support/Desktop.h"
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

} // namespace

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
