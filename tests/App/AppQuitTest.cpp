// Quitting with a recognition in progress: it is cancelled through the engine, its thread is
// joined, and no thread of the process's work queues is left running on its own.
#include "App/AppDelegate.h"

#include "Capture/CaptureStage.h"
#include "Clipboard/FakePasteboard.h"
#include "OCR/OcrFixtures.h"
#include "OCR/TextRecognizer.h"
#include "Platform/HotkeyGrabber.h"
#include "Platform/UserDefaults.h"
#include "Platform/WorkQueue.h"
#include "Shared/AppSettings.h"
#include "Shared/HotkeyCenter.h"
#include "Storage/ClipStore.h"
#include "support/Desktop.h"
#include "support/NoiseImage.h"
#include "support/TestEnvironment.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>

namespace {

class NoGrabber final : public HotkeyGrabber {
public:
    int grab(std::uint32_t, std::uint32_t, std::uint32_t) override { return success; }
    void ungrab(std::uint32_t) override {}
};

OCROutcome awaitOutcome(std::optional<OCROutcome>& outcome) {
    QElapsedTimer timer;
    timer.start();
    while (!outcome && timer.elapsed() < 120000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return outcome.value_or(OCRError{QStringLiteral("timed out")});
}

// A page full of text: seconds of reading.
QImage longPage() {
    std::vector<OcrFixtures::Line> page;
    for (int i = 0; i < 60; ++i)
        page.push_back(
            {i % 2 == 1, i % 2 ? QStringLiteral("今天天气很好我们去公园散步剪贴板历史记录和屏幕截图")
                               : QStringLiteral("The quick brown fox jumps over the lazy dog again")});
    return OcrFixtures::render(page, QSize(1600, 2000), 14);
}

} // namespace

TEST(AppQuit, RecognitionInProgressIsCancelledAndItsThreadJoinedNotLeftRunning) {
    const QString domain = QStringLiteral("test.app-quit");
    QFile::remove(UserDefaults::filePath(domain));
    UserDefaults defaults(domain);
    AppSettings settings(defaults);
    FakePasteboard pasteboard;
    NoGrabber grabber;
    HotkeyCenter center(grabber);
    auto delegate = std::make_unique<AppDelegate>(
        settings, TestEnvironment::makeFolder(QStringLiteral("quit-store")), pasteboard, center);
    delegate->applicationDidFinishLaunching();
    ASSERT_NE(delegate->store(), nullptr);

    // Both queues exist, as in a Larkspan that has been up a while (its warm-up makes the
    // background one), and the manual one's engine is made, so that the quit meets a recognition.
    TextRecognizer::warmUp();
    QObject receiver;
    std::optional<OCROutcome> outcome;
    TextRecognizer::recognize(QImage(16, 16, QImage::Format_RGB32), TextRecognizer::Priority::manual,
                              &receiver, [&](const OCROutcome& o) { outcome = o; });
    ASSERT_TRUE(std::holds_alternative<OCRResult>(awaitOutcome(outcome)));
    outcome.reset();
    TextRecognizer::recognize(longPage(), TextRecognizer::Priority::manual, &receiver,
                              [&](const OCROutcome& o) { outcome = o; });
    QTest::qWait(400);
    ASSERT_FALSE(outcome.has_value()) << "the page was read before the quit";

    QElapsedTimer quitting;
    quitting.start();
    delegate->applicationWillTerminate();
    const qint64 returned = quitting.elapsed();
    // Joined within the quit, or, when page layout (which does not look at the cancellation) ran
    // longer, still owned and ended once layout is over: never left to itself.
    ASSERT_TRUE(Desktop::waitUntil([] { return TextRecognizer::manualQueue().hasStopped(); }, 120000));
    // The background queue may still be loading the warm-up's engine, which cannot be cut short.
    ASSERT_TRUE(Desktop::waitUntil([] { return TextRecognizer::backgroundQueue().hasStopped(); }, 120000));
    const qint64 ended = quitting.elapsed();
    std::printf("quit returned after %lld ms; the recognition thread ended after %lld ms\n",
                static_cast<long long>(returned), static_cast<long long>(ended));

    // Cancelled, not read to its end.
    const OCROutcome last = awaitOutcome(outcome);
    ASSERT_TRUE(std::holds_alternative<OCRError>(last));
    EXPECT_EQ(std::get<OCRError>(last).description, u"文字识别已取消");

    // After the delegate no queue of the process still has a thread: the background queue too
    // was stopped, and the deliveries' queue went with the screenshot service.
    delegate.reset();
    EXPECT_EQ(WorkQueue::running(), 0);
}

// A screenshot whose delivery ends during the quit was saved to its file but never entered in
// the history: what the delivery posted to the main thread came after the event loop's end.
// Nothing here turns the event loop after the quit, as nothing does in the process.
TEST(AppQuit, ScreenshotDeliveredDuringTheQuitIsInTheHistory) {
    const QString domain = QStringLiteral("test.app-quit-delivery");
    QFile::remove(UserDefaults::filePath(domain));
    UserDefaults defaults(domain);
    AppSettings settings(defaults);
    const QString pictures = TestEnvironment::makeFolder(QStringLiteral("quit-pictures"));
    settings.setScreenshotDirectory(pictures);
    FakePasteboard pasteboard;
    NoGrabber grabber;
    HotkeyCenter center(grabber);
    const QString root = TestEnvironment::makeFolder(QStringLiteral("quit-delivery-store"));
    auto delegate = std::make_unique<AppDelegate>(settings, root, pasteboard, center);
    ASSERT_TRUE(delegate->applicationDidFinishLaunching());
    const qint64 before = delegate->store()->usage().items;

    // A noisy picture: large enough for the store's writing thread, slow enough to encode
    // that the delivery is still under way when the quit begins.
    const QImage image(writeNoisePNG(root + QStringLiteral("/noise.png"), 1200));
    ASSERT_FALSE(image.isNull());
    CaptureStage::Result result;
    result.image = image;
    QBuffer buffer(&result.png);
    ASSERT_TRUE(buffer.open(QIODevice::WriteOnly));
    ASSERT_TRUE(image.save(&buffer, "PNG"));
    result.action = CaptureStage::Action::save;
    result.geometry = CaptureGeometry{nullptr, QRectF(0, 0, 600, 600), {}};
    delegate->screenshotService()->stage().onFinish(result);
    delegate->applicationWillTerminate();
    delegate.reset();

    EXPECT_EQ(QDir(pictures).entryList({QStringLiteral("*.png")}, QDir::Files).size(), 1);
    auto store = ClipStore::open(root);
    ASSERT_TRUE(store) << store.error().description().toStdString();
    EXPECT_EQ((*store)->usage().items, before + 1);
    const auto rows = (*store)->fetch({QStringLiteral("截图"), ClipFilter::image, 10});
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1);
    EXPECT_EQ(rows->first().preview, QStringLiteral("截图 1200×1200"));
}
