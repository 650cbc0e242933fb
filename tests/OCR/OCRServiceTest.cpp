/*
 * Drives OCRService with scripted recognisers in place of an engine and checks what reaches the
 * panel, the clipboard, the sound list, the log and the store. Requests for the user go through
 * the manual queue and indexing through the background one; a FakeScript per queue supplies the
 * answer and can hold a recognition in mid-flight. Results come back through this thread's event
 * loop, so a test starts a request, then spins the loop with Desktop::waitUntil() before it checks
 * the outcome. What must hold while a recognition runs is checked between hold() and release().
 */
#include "OCR/OCRService.h"

#include "FakeEngine.h"
#include "OCR/TextResultPanel.h"
#include "Platform/Sound.h"
#include "Storage/ClipStore.h"
#include "support/Desktop.h"
#include "support/EncodedImage.h"
#include "support/TestEnvironment.h"

#include <QBuffer>
#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMimeData>

#include <gtest/gtest.h>

namespace {

constexpr const char* kMarker = "com.corvo.wrenfold.internal";

class OCRServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Replaces the whole clipboard, which the tests share, so neither text nor marker of an
        // earlier test remains; "before" shows later that nothing was copied.
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        manualScript = std::make_shared<FakeScript>();
        backgroundScript = std::make_shared<FakeScript>();
        manual = std::make_unique<RecognitionQueue>(QStringLiteral("test.manual"),
                                                    RecognitionQueue::Importance::userInitiated,
                                                    fakeFactory(manualScript));
        background = std::make_unique<RecognitionQueue>(QStringLiteral("test.background"),
                                                        RecognitionQueue::Importance::utility,
                                                        fakeFactory(backgroundScript));
        service = std::make_unique<OCRService>(panel, *manual, *background);
    }
    // A test that stopped at a failed ASSERT may still hold a recognition; releasing both scripts
    // lets the workers finish before the queues are destroyed.
    void TearDown() override {
        panel.close(false);
        manualScript->release();
        backgroundScript->release();
    }

    bool waitForStatus(const QString& status) {
        return Desktop::waitUntil([&] { return panel.statusText() == status; });
    }

    QString clipboardText() const { return QGuiApplication::clipboard()->text(); }
    bool clipboardHasMarker() const {
        const QMimeData* data = QGuiApplication::clipboard()->mimeData();
        return data && data->hasFormat(QString::fromLatin1(kMarker));
    }

    // Members go in reverse order of declaration, so the service, built on the panel and both
    // queues, is destroyed before them.
    TextResultPanel panel;
    std::shared_ptr<FakeScript> manualScript;
    std::shared_ptr<FakeScript> backgroundScript;
    std::unique_ptr<RecognitionQueue> manual;
    std::unique_ptr<RecognitionQueue> background;
    std::unique_ptr<OCRService> service;
    SoundCapture sounds;
};

} // namespace

TEST_F(OCRServiceTest, TwoLinesAreCopiedWithTheMarkerCountedInCharactersAndPop) {
    // Held so that the state in progress can be seen: the panel is open with copying disabled
    // until release().
    manualScript->hold();
    manualScript->answer = [](const QImage&) { return linesOf({u"Hello", u"世界"}); };
    service->copyText(sampleImage());
    EXPECT_TRUE(panel.isOpen());
    EXPECT_EQ(panel.statusText(), u"正在识别文字…");
    EXPECT_FALSE(panel.isCopyEnabled());
    manualScript->release();

    // 5 letters + 1 line break + 2 ideographs = 8.
    ASSERT_TRUE(waitForStatus(u"已复制 8 个字符"_qs));
    EXPECT_EQ(panel.text(), u"Hello\n世界");
    EXPECT_TRUE(panel.isCopyEnabled());
    EXPECT_EQ(clipboardText(), u"Hello\n世界");
    EXPECT_TRUE(clipboardHasMarker());
    EXPECT_EQ(sounds.names, QStringList{u"Pop"_qs});
}

TEST_F(OCRServiceTest, CharactersAreCountedAsUserPerceivedCharacters) {
    // What counts is the grapheme cluster, not the UTF-16 unit: the emoji with its skin tone takes
    // four units and counts 1, so with a blank and "ok" the row gives 4, where size() would be 7.
    // The pair \r\n is one cluster, hence 3 for the last row.
    const struct {
        QString text;
        int count;
    } table[] = {
        {u"Hello\n世界"_qs, 8}, {u"e\u0301"_qs, 1}, // letter and combining accent
        {u"👍🏽 ok"_qs, 4},                     // emoji with skin tone
        {u"𠀀"_qs, 1},                              // outside the basic plane
        {u"a\r\nb"_qs, 3},
    };
    for (const auto& row : table)
        EXPECT_EQ(TextResultPanel::copiedTitle(row.text), u"已复制 %1 个字符"_qs.arg(row.count))
            << row.text.toStdString();
}

TEST_F(OCRServiceTest, NoTextLeavesTheClipboardAloneAndIsSilent) {
    // An empty result is a success without lines, not an error, and has a status of its own.
    manualScript->answer = [](const QImage&) { return OCRResult{}; };
    service->copyText(sampleImage());
    ASSERT_TRUE(waitForStatus(u"没有识别到文字"_qs));
    EXPECT_EQ(panel.text(), u"");
    EXPECT_FALSE(panel.isCopyEnabled());
    EXPECT_EQ(clipboardText(), u"before");
    EXPECT_FALSE(clipboardHasMarker());
    EXPECT_TRUE(sounds.names.isEmpty());
}

TEST_F(OCRServiceTest, FailureShowsTheErrorAfterTheFailureTitle) {
    manualScript->answer = [](const QImage&) { return OCRError{QStringLiteral("语言数据缺失")}; };
    service->copyText(sampleImage());
    ASSERT_TRUE(waitForStatus(u"识别失败：语言数据缺失"_qs));
    EXPECT_EQ(panel.text(), u"");
    EXPECT_EQ(clipboardText(), u"before");
    EXPECT_TRUE(sounds.names.isEmpty());
}

TEST_F(OCRServiceTest, DataThatIsNotAnImageOpensNoWindow) {
    service->copyTextFromPNG(QByteArray("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>"));
    service->copyTextFromPNG(QByteArray());
    EXPECT_FALSE(panel.isOpen());
    // Runs the events already queued, for 50 ms at the longest, so that a late attempt to
    // recognise or to sound would show in the checks below.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(manualScript->callCount(), 0);
    EXPECT_TRUE(sounds.names.isEmpty());
}

// What the panel's "识别文字" tells the user, from the worker that looked at the data.
TEST_F(OCRServiceTest, UnusableDataReportsWhyAndOpensNoWindow) {
    // 20000 × 10000 is 200 million pixels. That size stands in the header, and the reason quotes
    // it, whereas a claim of 0 × 0 is reported like data that does not decode.
    const struct {
        const char* what;
        QByteArray data;
        QString reason;
    } rows[] = {
        {"not an image", QByteArray("not an image at all"), QStringLiteral("图像无法解码")},
        {"no data", QByteArray(), QStringLiteral("图像无法解码")},
        {"header claims 200 megapixels", pngClaiming(20000, 10000), QStringLiteral("图像过大（20000×10000）")},
        {"header claims nothing", pngClaiming(0, 0), QStringLiteral("图像无法解码")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        QStringList reasons;
        service->copyTextFromPNG(row.data, [&](const QString& reason) { reasons << reason; });
        ASSERT_TRUE(Desktop::waitUntil([&] { return !reasons.isEmpty(); }));
        EXPECT_EQ(reasons, QStringList{row.reason});
        EXPECT_FALSE(panel.isOpen());
    }
    EXPECT_EQ(manualScript->callCount(), 0);
}

TEST_F(OCRServiceTest, EncodedImageIsRecognisedLikeAnImage) {
    // Text comes back for a 64 × 32 image alone, so the status also proves that the size survived
    // encoding and decoding.
    manualScript->answer = [](const QImage& image) {
        return image.size() == QSize(64, 32) ? linesOf({u"decoded"}) : OCRResult{};
    };
    service->copyTextFromPNG(encodedImage(sampleImage(Qt::red)));
    ASSERT_TRUE(waitForStatus(u"已复制 7 个字符"_qs));
    EXPECT_EQ(clipboardText(), u"decoded");
}

TEST_F(OCRServiceTest, HugeEncodedImageIsDecodedOffTheMainThreadAndScaledDownForTheRecogniser) {
    // 25 megapixels: just over what the recogniser gets.
    QImage huge(5000, 5000, QImage::Format_RGB32);
    huge.fill(Qt::white);
    const QByteArray png = encodedImage(huge);
    // Frees 5000 × 5000 × 4 bytes, 100 MB, before the decoder allocates its own copy.
    huge = QImage();
    QSize seen;
    manualScript->answer = [&seen](const QImage& image) {
        seen = image.size();
        return linesOf({u"huge"});
    };
    service->copyTextFromPNG(png);
    // Nothing is decoded before the call returns: the window opens once a worker has decoded.
    EXPECT_FALSE(panel.isOpen());
    // Decoding this under the sanitizers takes seconds.
    ASSERT_TRUE(Desktop::waitUntil([&] { return panel.statusText() == u"已复制 4 个字符"_qs; }, 60000));
    // The limit is a pixel count, not a side length. The image has to be shrunk to it but not much
    // further: 4800 × 4800 would be 23.04 million.
    EXPECT_LE(qint64(seen.width()) * seen.height(), OCRService::maxRecognitionPixels);
    EXPECT_GT(seen.width(), 4800);
    EXPECT_EQ(seen.width(), seen.height());

    // decode() called directly has to give the size the recogniser saw, and a preview whose longer
    // side is at most 1024.
    const auto decoded = OCRService::decode(png);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->image.size(), seen);
    EXPECT_LE(std::max(decoded->preview.width(), decoded->preview.height()), 1024);
    EXPECT_FALSE(OCRService::decode("not an image"));
}

TEST_F(OCRServiceTest, LateResultDoesNotFillTheWindowOfANewerRecognition) {
    manualScript->hold();
    manualScript->answer = [](const QImage& image) {
        return linesOf({image.pixelColor(0, 0) == Qt::red ? u"red text" : u"blue text"});
    };
    service->copyText(sampleImage(Qt::red));
    // Makes sure the red recognition has begun before the blue one is asked for; releaseOne() then
    // lets just the red one through.
    ASSERT_TRUE(manualScript->waitBlocked(1));
    service->copyText(sampleImage(Qt::blue));
    EXPECT_EQ(panel.statusText(), u"正在识别文字…");

    // The first result arrives while the second window shows the blue image.
    manualScript->releaseOne();
    // The overtaken result is still copied, and sounds; the panel alone ignores it. The events run
    // next give a wrong update the chance to appear.
    ASSERT_TRUE(Desktop::waitUntil([&] { return clipboardText() == u"red text"; }));
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(panel.statusText(), u"正在识别文字…");
    EXPECT_EQ(panel.text(), u"");

    manualScript->release();
    ASSERT_TRUE(waitForStatus(u"已复制 9 个字符"_qs));
    EXPECT_EQ(panel.text(), u"blue text");
    EXPECT_EQ(clipboardText(), u"blue text");
    EXPECT_EQ(sounds.names.size(), 2);
}

TEST_F(OCRServiceTest, ResultAfterTheWindowClosedReopensNothingButIsCopied) {
    manualScript->hold();
    manualScript->answer = [](const QImage&) { return linesOf({u"closed early"}); };
    service->copyText(sampleImage());
    // The window closes while the recognition is held, so its result finds no panel to fill but
    // still goes to the clipboard.
    panel.closeTapped();
    ASSERT_FALSE(panel.isOpen());
    manualScript->release();
    ASSERT_TRUE(Desktop::waitUntil([&] { return clipboardText() == u"closed early"; }));
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_FALSE(panel.isOpen());
}

TEST_F(OCRServiceTest, ManualRecognitionIsNotHeldUpBehindABlockedBackgroundOne) {
    backgroundScript->hold();
    // open() gives a result holding a unique_ptr, hence the two dereferences in **store.
    auto store = ClipStore::open(TestEnvironment::makeFolder(QStringLiteral("blocked")));
    ASSERT_TRUE(store.hasValue()) << store.error().description().toStdString();
    service->indexInBackground(QStringLiteral("item-1"), encodedImage(sampleImage()), **store);
    ASSERT_TRUE(backgroundScript->waitBlocked(1));

    manualScript->answer = [](const QImage&) { return linesOf({u"right away"}); };
    service->copyText(sampleImage());
    // Finishes while the other queue is still blocked, which item-1 in indexing() confirms.
    EXPECT_TRUE(waitForStatus(u"已复制 10 个字符"_qs));
    EXPECT_TRUE(service->indexing().contains(u"item-1"_qs));
    backgroundScript->release();
    EXPECT_TRUE(Desktop::waitUntil([&] { return service->indexing().isEmpty(); }));
}

TEST_F(OCRServiceTest, IndexingTheSameEntryTwiceWhileInFlightRecognisesOnce) {
    auto store = ClipStore::open(TestEnvironment::makeFolder(QStringLiteral("dedupe")));
    ASSERT_TRUE(store.hasValue()) << store.error().description().toStdString();
    backgroundScript->hold();
    backgroundScript->answer = [](const QImage&) { return linesOf({u"indexed"}); };
    const QByteArray png = encodedImage(sampleImage());
    service->indexInBackground(QStringLiteral("item-7"), png, **store);
    service->indexInBackground(QStringLiteral("item-7"), png, **store);
    // With the first recognition blocked, the second request for item-7 has to be dropped, not
    // queued; the count of 1 after the drain shows it.
    ASSERT_TRUE(backgroundScript->waitBlocked(1));
    backgroundScript->release();
    ASSERT_TRUE(Desktop::waitUntil([&] { return service->indexing().isEmpty(); }));
    EXPECT_EQ(backgroundScript->callCount(), 1);

    // Once the first has ended, a new call recognises again; nothing of it is shown.
    service->indexInBackground(QStringLiteral("item-7"), png, **store);
    // The id is listed before indexInBackground() returns, so an empty set here means finished,
    // not yet to start.
    ASSERT_TRUE(Desktop::waitUntil([&] { return service->indexing().isEmpty(); }));
    EXPECT_EQ(backgroundScript->callCount(), 2);
    EXPECT_FALSE(panel.isOpen());
    EXPECT_TRUE(sounds.names.isEmpty());
    EXPECT_EQ(clipboardText(), u"before");
}

TEST_F(OCRServiceTest, UndecodableOrFailedIndexingStillEndsTheFlight) {
    auto store = ClipStore::open(TestEnvironment::makeFolder(QStringLiteral("failed")));
    ASSERT_TRUE(store.hasValue());
    backgroundScript->answer = [](const QImage&) { return OCRError{QStringLiteral("boom")}; };
    service->indexInBackground(QStringLiteral("not-an-image"), QByteArray("plain text"), **store);
    service->indexInBackground(QStringLiteral("failing"), encodedImage(sampleImage()), **store);
    // Both ids are still listed although nothing is held, because ending a flight needs this
    // thread's event loop. Data that does not decode is not passed to the recogniser, so just one
    // call is counted below.
    EXPECT_EQ(service->indexing().size(), 2);
    ASSERT_TRUE(Desktop::waitUntil([&] { return service->indexing().isEmpty(); }));
    EXPECT_EQ(backgroundScript->callCount(), 1);
}

TEST_F(OCRServiceTest, IndexedTextIsStoredAndFoundWhileNoTextLeavesTheEntryUntouched) {
    auto opened = ClipStore::open(TestEnvironment::makeFolder(QStringLiteral("stored")));
    ASSERT_TRUE(opened.hasValue()) << opened.error().description().toStdString();
    ClipStore& store = **opened;
    const QByteArray png = encodedImage(sampleImage(Qt::green));
    // The two entries have the same image bytes; the hash passed in, 64 times a or b, is what
    // tells them apart.
    auto insertShot = [&](const QString& hash) {
        CapturedClip clip;
        clip.kind = ClipKind::image;
        clip.preview = QStringLiteral("截图");
        clip.entries = {PasteboardEntry{QStringLiteral("public.png"), png}};
        clip.contentHash = hash;
        clip.byteSize = png.size();
        return store.insert(clip, std::nullopt);
    };
    auto withText = insertShot(QString(64, u'a'));
    auto withoutText = insertShot(QString(64, u'b'));
    ASSERT_TRUE(withText.hasValue() && withoutText.hasValue());
    // Gives the second entry a text that an empty result must not overwrite.
    ASSERT_TRUE(store.updateOCRText(QStringLiteral("earlier text"), withoutText->id).hasValue());

    backgroundScript->answer = [](const QImage& image) {
        return image.pixelColor(0, 0) == Qt::green ? linesOf({u"Invoice 2026", u"发票号码"}) : OCRResult{};
    };
    service->indexInBackground(withText->id, png, store);
    ASSERT_TRUE(Desktop::waitUntil([&] { return service->indexing().isEmpty(); }));
    backgroundScript->answer = [](const QImage&) { return OCRResult{}; };
    service->indexInBackground(withoutText->id, png, store);
    ASSERT_TRUE(Desktop::waitUntil([&] { return service->indexing().isEmpty(); }));

    auto all = store.fetch(ClipQuery{});
    ASSERT_TRUE(all.hasValue());
    for (const ClipItem& item : *all) {
        if (item.id == withText->id)
            EXPECT_EQ(item.ocrText, u"Invoice 2026\n发票号码");
        else
            EXPECT_EQ(item.ocrText, u"earlier text");
    }
    // Searches for the second line of the recognised text; the preview holds other words, so the
    // match has to come from the stored text.
    auto found = store.fetch(ClipQuery{QStringLiteral("发票号码")});
    ASSERT_TRUE(found.hasValue());
    ASSERT_EQ(found->size(), 1);
    EXPECT_EQ(found->first().id, withText->id);
}

TEST_F(OCRServiceTest, TextThatCannotBeStoredIsLogged) {
    auto opened = ClipStore::open(TestEnvironment::makeFolder(QStringLiteral("broken")));
    ASSERT_TRUE(opened.hasValue()) << opened.error().description().toStdString();
    ClipStore& store = **opened;
    // With its table renamed, the store fails on the update while the recognition itself succeeds.
    ASSERT_TRUE(store.database().execute(QStringLiteral("ALTER TABLE clip_item RENAME TO clip_item_gone;")));
    backgroundScript->answer = [](const QImage&) { return linesOf({u"Invoice 2026"}); };
    // Starts after the setup, so the one line counted comes from the indexing. Its beginning alone
    // is compared.
    LogCapture log;
    service->indexInBackground(QStringLiteral("some-id"), encodedImage(sampleImage()), store);
    ASSERT_TRUE(Desktop::waitUntil([&] { return service->indexing().isEmpty(); }));
    ASSERT_EQ(log.lines().size(), 1);
    EXPECT_TRUE(log.lines().first().startsWith(QStringLiteral("[Larkspan] 识别文字入库失败："))) << log.lines().first().toStdString();
}

TEST_F(OCRServiceTest, TextReadAfterItsStoreClosedIsDropped) {
    auto opened = ClipStore::open(TestEnvironment::makeFolder(QStringLiteral("closing")));
    ASSERT_TRUE(opened.hasValue()) << opened.error().description().toStdString();
    // Taken out of the result so that reset() below closes the store at a chosen moment.
    std::unique_ptr<ClipStore> store = std::move(opened.value());
    backgroundScript->hold();
    backgroundScript->answer = [](const QImage&) { return linesOf({u"Invoice 2026"}); };
    LogCapture log;
    service->indexInBackground(QStringLiteral("item-9"), encodedImage(sampleImage()), *store);
    // The script is held, so the text cannot be ready before the store is gone, whether or not the
    // worker has begun.
    store.reset();
    backgroundScript->release();
    // Watches the queue, not indexing(), as no completion is expected to arrive.
    ASSERT_TRUE(Desktop::waitUntil([&] { return background->pending() == 0; }));
    // The completion would have been posted by now; let it run if it were delivered.
    QCoreApplication::processEvents();
    // A write tried on a failing store would have logged a line, as the test above shows.
    EXPECT_TRUE(log.lines().isEmpty());
}
