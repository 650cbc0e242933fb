/*
 * Drives the annotation service from a request to a filed result, with a freshly opened store and
 * a fake pasteboard in place of the system one. A request is either a history entry, whose image
 * is picked, decoded off the main thread and then shown, or a ready image, which opens an editor
 * at once. Finishing the editor writes a PNG to the pasteboard, inserts a history row and reports
 * the size through onFinish; closing or replacing it does none of that. Since decoding, filing and
 * deferred deletion need events to run, the tests wait or pump events before they check.
 */
#include "Annotate/AnnotationService.h"

#include "Annotate/AnnotationCanvasView.h"
#include "Annotate/AnnotationExporter.h"
#include "Clipboard/ClipboardService.h"
#include "Clipboard/FakePasteboard.h"
#include "Clipboard/SensitiveFilter.h"
#include "Platform/Bundle.h"
#include "Platform/PasteboardTypes.h"
#include "Platform/UserDefaults.h"
#include "Shared/Alert.h"
#include "Shared/AppSettings.h"
#include "Storage/BlobStore.h"
#include "Storage/ClipStore.h"
#include "support/Desktop.h"
#include "support/EncodedImage.h"
#include "support/FreshStore.h"
#include "support/TestEnvironment.h"

#include <QApplication>
#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QThreadPool>
#include <QtEndian>

#include <gtest/gtest.h>


#include <memory>

namespace {

const QString pngType = QString::fromUtf16(PasteboardTypes::png);
const QString tiffType = QString::fromUtf16(PasteboardTypes::tiff);

// RGB32 carries no alpha, so pixel() returns opaque values that compare equal to qRgb() in the
// checks below.
QImage plain(int w, int h, QRgb colour = qRgb(30, 140, 90)) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

class AnnotationServiceTest : public ::testing::Test, protected FreshStore {
protected:
    void SetUp() override {
        openFreshStore(QStringLiteral("annotation-store-%1").arg(++s_counter), domain);
        // A fatal assertion inside a helper leaves just that helper, so SetUp has to ask before it
        // dereferences the store.
        if (HasFatalFailure())
            return;
        // The provider reports no running application, which keeps the results independent of what
        // is open on the desktop. The clipboard service must exist before the annotation service,
        // which is built on a reference to it.
        clipboard = std::make_unique<ClipboardService>(*store, *settings, pasteboard,
                                                       [] { return std::optional<RunningApplication>(); });
        service = std::make_unique<AnnotationService>(*store, *clipboard, *settings);
        service->onFinish = [this](QSize size) { filed.append(size); };
    }

    // A failed fetch reads as an empty list, the same as an empty history.
    QList<ClipItem> rows() const {
        auto fetched = store->fetch(ClipQuery{});
        return fetched ? fetched.value() : QList<ClipItem>{};
    }

    // A history entry holding these entries, stored the way the clipboard service stores one.
    ClipItem stored(const PasteboardEntries& entries, const QString& preview = QStringLiteral("图片")) {
        CapturedClip clip;
        clip.kind = ClipKind::image;
        clip.preview = preview;
        clip.entries = entries;
        // Byte size is the sum over the entries: an empty PNG beside a 500-byte TIFF counts as
        // 500.
        for (const PasteboardEntry& entry : entries) {
            clip.byteSize += entry.data.size();
        }
        // Hashes the preview plus a running number instead of the data, so two entries with
        // identical images still get different content hashes.
        clip.contentHash =
            QString::fromLatin1(QCryptographicHash::hash(preview.toUtf8() + QByteArray::number(++s_counter),
                                                         QCryptographicHash::Sha256)
                                    .toHex());
        auto item = store->insert(clip, std::nullopt);
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a function that returns a ClipItem. The error is read only when the insert failed.
        EXPECT_TRUE(item) << item.error().description().toStdString();
        return item ? item.value() : ClipItem{};
    }

    // begin() on a history entry returns before its decode is done, so the editor has to be waited
    // for. After begin() on an image the controller can be read directly.
    bool openedEditor() {
        return Desktop::waitUntil([&] { return service->controller() != nullptr; }, 5000, 5);
    }

    // Returns false without an editor, and otherwise waits until onFinish has reported a size. It
    // looks for a non-empty list, not a new element, so a test that finishes twice must clear
    // filed in between.
    bool finishAndWait() {
        AnnotationWindowController* editor = service->controller();
        if (!editor)
            return false;
        editor->finishTapped();
        return Desktop::waitUntil([&] { return !filed.isEmpty(); }, 10000, 5);
    }

    // Static because gtest builds a new fixture for each test: a plain member would restart at 0
    // and repeat store names. The same counter also feeds the hashes in stored().
    static inline int s_counter = 0;
    const QString domain = QStringLiteral("test.annotation-service");
    // Order matters here: members are destroyed in reverse, so the annotation service goes before
    // the clipboard service, and that one before the pasteboard it was given.
    FakePasteboard pasteboard;
    std::unique_ptr<ClipboardService> clipboard;
    std::unique_ptr<AnnotationService> service;
    QList<QSize> filed;
};

} // namespace

TEST(AnnotationServiceImageData, ChoosesPngThenTiffThenAnyNonEmptyEntry) {
    const QByteArray png("png"), tiff("tiff"), text("text");
    const QString textType = QStringLiteral("public.utf8-plain-text");
    struct Row {
        const char* what;
        PasteboardEntries entries;
        QByteArray chosen;
    };
    // The type decides, not the position: in the first row the PNG wins although the TIFF comes
    // first. In the third row the first PNG is empty, the second is not considered, and the TIFF
    // is taken. When the PNG and TIFF are both empty, the first entry with data is used, whatever
    // its type.
    const Row rows[] = {
        {"png first", {{tiffType, tiff}, {pngType, png}}, png},
        {"empty png falls to tiff", {{pngType, {}}, {tiffType, tiff}}, tiff},
        {"only the first png counts", {{pngType, {}}, {pngType, png}, {tiffType, tiff}}, tiff},
        {"any type when neither", {{textType, {}}, {textType, text}}, text},
        {"empty png and tiff fall to any", {{pngType, {}}, {tiffType, {}}, {textType, text}}, text},
        {"nothing", {{pngType, {}}}, {}},
        {"no entries", {}, {}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(AnnotationService::imageData(row.entries), row.chosen) << row.what;
}

TEST(AnnotationServiceDecode, RefusesUndecodableEmptyAndOversizedImages) {
    EXPECT_FALSE(AnnotationService::decodeImage(QByteArray("not an image at all")));
    EXPECT_FALSE(AnnotationService::decodeImage(QByteArray()));
    // The refusal names the claimed size, so the dimensions must have been read although no
    // picture was produced. ASSERT guards the next line, as error() makes sense only on a failed
    // result.
    const auto huge = AnnotationService::decodeImage(pngClaiming(20000, 10000));
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error(), QStringLiteral("图像过大（20000×10000）"));
    EXPECT_FALSE(AnnotationService::decodeImage(pngClaiming(0, 0)));
    const auto tiff = AnnotationService::decodeImage(encodedImage(plain(30, 20), "TIFF"));
    ASSERT_TRUE(tiff);
    EXPECT_EQ(tiff->size(), QSize(30, 20));
}

TEST_F(AnnotationServiceTest, ImagesOverQtsDefaultLimitOpenUpToTheCap) {
    // 68 megapixels: 272 MB decoded, over Qt's default of 256 MB.
    const QImage large = plain(8500, 8000);
    const auto png = AnnotationExporter::png(large);
    ASSERT_TRUE(png);
    // Qt counts its limit in units of 1024 × 1024 bytes: 8500 × 8000 × 4 is 272,000,000 bytes,
    // about 259 of them and just above 256. A slightly smaller image would pass under the default
    // limit and prove nothing.
    const auto decoded = AnnotationService::decodeImage(*png);
    ASSERT_TRUE(decoded) << decoded.error().toStdString();
    EXPECT_EQ(decoded->size(), QSize(8500, 8000));
}

TEST_F(AnnotationServiceTest, OpensTheEditorOnAHistoryEntryWithAnEmptyPngAndATiff) {
    const QImage image = plain(640, 360, qRgb(200, 60, 40));
    const ClipItem item = stored({{pngType, {}}, {tiffType, encodedImage(image, "TIFF")}});
    // True means the request was accepted, not that the image could be decoded; the editor appears
    // later.
    ASSERT_TRUE(service->begin(item));
    ASSERT_TRUE(openedEditor());
    AnnotationWindowController* editor = service->controller();
    EXPECT_TRUE(editor->window()->isVisible());
    EXPECT_EQ(editor->image().size(), QSize(640, 360));
    EXPECT_EQ(editor->image().pixel(5, 5), qRgb(200, 60, 40));
    // Focus can be checked only if the platform activated a window; without an active window the
    // canvas cannot hold it.
    EXPECT_TRUE(editor->canvas().hasFocus() || !QApplication::activeWindow());
}

TEST_F(AnnotationServiceTest, EntriesWithoutAnOpenableImageOpenNothing) {
    SoundCapture sounds;
    LogCapture log;
    const ClipItem missing = stored({{pngType, encodedImage(plain(10, 10), "PNG")}});
    // Deleting the payload after the insert leaves a row that points to a file no longer there.
    QFile::remove(missing.payloadPath);
    const ClipItem damaged = stored({{pngType, QByteArray("\x89PNG but not really")}});
    const ClipItem oversized = stored({{pngType, pngClaiming(12000, 9000)}});
    const ClipItem empty = stored({{pngType, {}}});
    for (const ClipItem& item : {missing, empty})
        EXPECT_FALSE(service->begin(item)) << item.payloadPath.toStdString();
    // These are found out by the decode off the main thread.
    for (const ClipItem& item : {damaged, oversized}) {
        // The count is taken before begin(), and each entry is waited for on its own. Started
        // together, the second request would replace the first, whose failure might then never be
        // reported.
        const qsizetype before = sounds.names.size();
        EXPECT_TRUE(service->begin(item));
        EXPECT_TRUE(Desktop::waitUntil([&] { return sounds.names.size() > before; }, 5000, 5));
    }
    EXPECT_EQ(service->controller(), nullptr);
    // One beep for each entry: two refused by begin() itself and two after the decode.
    EXPECT_EQ(sounds.names.count(QStringLiteral("beep")), 4);
    EXPECT_TRUE(log.contains(QStringLiteral("[Larkspan] 无法标注：内容已不在磁盘上")));
    EXPECT_TRUE(log.contains(QStringLiteral("[Larkspan] 无法标注：图像无法解码")));
    EXPECT_TRUE(log.contains(QStringLiteral("[Larkspan] 无法标注：图像过大（12000×9000）")));
    for (QWidget* window : QApplication::topLevelWidgets())
        EXPECT_FALSE(window->isVisible() && window->windowTitle() == QStringLiteral("标注"));
    // The user is told why, not only the log.
    QStringList reasons;
    for (QWidget* window : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<Alert*>(window); box && box->isVisible()) {
            EXPECT_EQ(box->titleLabel()->text(), QStringLiteral("无法标注"));
            EXPECT_EQ(box->titleLabel()->textFormat(), Qt::PlainText);
            reasons << box->messageView()->toPlainText();
            box->close();
        }
    // The order of topLevelWidgets() is not defined, so the reasons are sorted. The expected list
    // is in code unit order, not in the order of the requests.
    reasons.sort();
    EXPECT_EQ(reasons,
              (QStringList{QStringLiteral("内容已不在磁盘上"), QStringLiteral("图像无法解码"),
                           QStringLiteral("图像过大（12000×9000）"), QStringLiteral("没有图像数据")}));
    // Deletions requested with deleteLater() wait for an event loop that the test does not run, so
    // they are delivered here by hand and leave no closed alert behind for the next test.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(AnnotationServiceTest, ASecondImageClosesTheFirstEditorWithoutFilingAnything) {
    SoundCapture sounds;
    service->begin(plain(300, 200));
    QPointer<AnnotationWindowController> first = service->controller();
    ASSERT_TRUE(first);
    // Gives the first editor unfinished work, so the checks below show that replacing it drops a
    // drawing instead of filing it.
    first->document().add(
        Annotation::make(Annotation::Rectangle{}, {10, 10}, {90, 90}, Ink::palette[0], 6, 18));
    QPointer<QWidget> firstWindow = first->window();
    service->begin(plain(500, 400));
    AnnotationWindowController* second = service->controller();
    ASSERT_TRUE(second);
    EXPECT_NE(second, first.data());
    EXPECT_EQ(second->image().size(), QSize(500, 400));
    QApplication::processEvents();
    // processEvents() alone does not deliver deferred deletions at this level; without this call
    // the QPointer could still be set.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(first) << "the replaced editor is released";
    int open = 0;
    for (QWidget* window : QApplication::topLevelWidgets())
        open += window->isVisible() && window->windowTitle() == QStringLiteral("标注");
    EXPECT_EQ(open, 1);
    EXPECT_TRUE(filed.isEmpty());
    // Silence matters too: a filed result plays Pop and a failure beeps, and a replacement is
    // neither.
    EXPECT_TRUE(sounds.names.isEmpty());
    EXPECT_TRUE(rows().isEmpty());
    EXPECT_TRUE(pasteboard.written().isEmpty());
    EXPECT_EQ(service->controller(), second);
}

TEST_F(AnnotationServiceTest, FinishedResultGoesToTheClipboardAndIntoTheHistory) {
    SoundCapture sounds;
    service->begin(plain(1280, 720, qRgb(250, 250, 250)));
    AnnotationWindowController* editor = service->controller();
    ASSERT_TRUE(editor);
    editor->document().add(
        Annotation::make(Annotation::Rectangle{}, {100, 100}, {500, 400}, Ink::palette[0], 8, 18));
    ASSERT_TRUE(finishAndWait());
    EXPECT_EQ(filed, QList<QSize>{QSize(1280, 720)});
    EXPECT_EQ(service->controller(), nullptr);
    EXPECT_EQ(sounds.names, QStringList{QStringLiteral("Pop")});

    // The clipboard: the PNG with Larkspan's marker, and the watcher will not record it.
    const QList<PasteboardItem> written = pasteboard.written();
    ASSERT_EQ(written.size(), 1);
    ASSERT_EQ(written.first().size(), 2);
    EXPECT_EQ(written.first()[0].first, pngType);
    EXPECT_EQ(written.first()[1].first, SensitiveFilter::internalMarker());
    EXPECT_TRUE(written.first()[1].second.isEmpty());
    const QByteArray png = written.first()[0].second;
    const QImage copied = QImage::fromData(png, "PNG");
    ASSERT_EQ(copied.size(), QSize(1280, 720));
    // Adding 0.5 before the conversion to int rounds each channel: 0.95 × 255 + 0.5 = 242.75 gives
    // 242, and likewise 54 and 48. The point (100, 250) lies on the left edge, between the corners
    // at y 100 and 400.
    EXPECT_EQ(copied.pixel(100, 250), qRgb(0.95 * 255 + 0.5, 0.21 * 255 + 0.5, 0.19 * 255 + 0.5))
        << "the rectangle's left edge";
    // Inside the rectangle the background is unchanged, so the shape is outlined and not filled.
    EXPECT_EQ(copied.pixel(300, 250), qRgb(250, 250, 250));
    EXPECT_EQ(clipboard->watcher().consumedCount(), pasteboard.changeCount());

    // The history: one new image entry from Larkspan itself.
    const QList<ClipItem> items = rows();
    ASSERT_EQ(items.size(), 1);
    const ClipItem& item = items.first();
    EXPECT_EQ(item.kind, ClipKind::image);
    EXPECT_EQ(item.preview, QStringLiteral("标注 1280×720"));
    // The source cannot come from the fixture's application provider, which reports none; the
    // service names its own bundle.
    EXPECT_EQ(item.sourceApp, std::optional<QString>(Bundle::identifier()));
    EXPECT_EQ(item.byteSize, png.size());
    EXPECT_EQ(item.contentHash,
              QString::fromLatin1(QCryptographicHash::hash(png, QCryptographicHash::Sha256).toHex()));
    // The payload holds the PNG alone: the marker written to the pasteboard is not stored with it.
    EXPECT_EQ(BlobStore::loadPayload(item.payloadPath), (PasteboardEntries{{pngType, png}}));
    ASSERT_TRUE(item.thumbPath);
    // The thumbnail keeps the proportions: 1280 × 720 scaled by 0.375 is 480 × 270.
    EXPECT_EQ(QImage(*item.thumbPath).size(), QSize(480, 270));
}

TEST_F(AnnotationServiceTest, AFailedInsertIsLoggedAndTheResultStillReachesTheClipboard) {
    SoundCapture sounds;
    LogCapture log;
    // Where the payload would be written stands a plain file: every write of the store fails.
    ASSERT_TRUE(TestEnvironment::replaceFolderWithFile(root + QStringLiteral("/blobs")));

    service->begin(plain(200, 100));
    ASSERT_TRUE(finishAndWait());
    EXPECT_EQ(filed, QList<QSize>{QSize(200, 100)});
    EXPECT_EQ(sounds.names, QStringList{QStringLiteral("Pop")});
    EXPECT_EQ(pasteboard.written().size(), 1);
    EXPECT_TRUE(rows().isEmpty());
    // Compares the start of the line only, since the store's own error text follows it.
    const bool logged = std::any_of(log.lines().begin(), log.lines().end(), [](const QString& line) {
        return line.startsWith(QStringLiteral("[Larkspan] 标注图入库失败："));
    });
    EXPECT_TRUE(logged) << log.lines().join('\n').toStdString();
}

// The history keeps its limits after a filed result, as after any copy; a result that was not
// stored starts no pass.
TEST_F(AnnotationServiceTest, RetentionRunsAfterAFiledResultAndNotAfterAFailedInsert) {
    settings->setMaxItems(1);
    // stored() inserts straight into the store, so the older entry is still there when the editor
    // finishes.
    stored({{pngType, encodedImage(plain(10, 10))}}, QStringLiteral("older"));
    service->begin(plain(200, 100));
    ASSERT_TRUE(finishAndWait());
    QList<ClipItem> items = rows();
    ASSERT_EQ(items.size(), 1) << "the older entry is over the limit of one";
    EXPECT_EQ(items.first().preview, QStringLiteral("标注 200×100"));

    // Also bypasses the service, leaving two rows over a limit of one. A retention pass would
    // remove one of them, which makes its absence visible below. The insert must come before the
    // blobs folder is replaced, or it would fail as well.
    stored({{pngType, encodedImage(plain(12, 12))}}, QStringLiteral("newer"));
    ASSERT_EQ(rows().size(), 2);
    ASSERT_TRUE(TestEnvironment::replaceFolderWithFile(root + QStringLiteral("/blobs")));
    // Without this, finishAndWait() would see the size from the first round and return at once.
    filed.clear();
    service->begin(plain(300, 100));
    ASSERT_TRUE(finishAndWait());
    EXPECT_EQ(rows().size(), 2) << "nothing stored, nothing removed";
}

TEST_F(AnnotationServiceTest, CancelledEditorFilesNothingAndIsReleased) {
    service->begin(plain(300, 200));
    QPointer<AnnotationWindowController> editor = service->controller();
    ASSERT_TRUE(editor);
    editor->window()->close();
    // The service lets go of the controller as soon as the window closes, while the object itself
    // lives until the deferred deletion is delivered.
    EXPECT_EQ(service->controller(), nullptr);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(editor);
    EXPECT_TRUE(filed.isEmpty());
    EXPECT_TRUE(pasteboard.written().isEmpty());
}

TEST_F(AnnotationServiceTest, ALaterRequestWinsOverADecodeStillRunning) {
    const ClipItem item = stored({{pngType, encodedImage(plain(640, 360), "PNG")}});
    ASSERT_TRUE(service->begin(item));
    service->begin(plain(300, 200));
    // Lets the decode finish, then runs the events it may have queued, so the outdated 640 × 360
    // result has had its chance to open an editor before the checks. Checking sooner could pass
    // merely because the decode was slow.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    ASSERT_TRUE(service->controller());
    EXPECT_EQ(service->controller()->image().size(), QSize(300, 200));
    int open = 0;
    for (QWidget* window : QApplication::topLevelWidgets())
        open += window->isVisible() && window->windowTitle() == QStringLiteral("标注");
    EXPECT_EQ(open, 1);
}
