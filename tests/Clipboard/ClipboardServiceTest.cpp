/*
 * Tests the path of a copy from the pasteboard to the stored history, with a fake pasteboard and a
 * real store. The watcher notices a new change count and schedules a read; the service then
 * decides by types and front application whether to keep the copy, stores it, reports it through
 * onInsert and applies the retention limits. Manual recording enters the same store by another
 * door, with looser rules. Tests drive the watcher by hand, so a copy counts only once tick,
 * readNow and the wait for the read's end have run in that order.
 */
#include "Clipboard/ClipboardService.h"

#include "Clipboard/FakePasteboard.h"
#include "Clipboard/PasteboardReader.h"
#include "Platform/UserDefaults.h"
#include "Shared/AppSettings.h"
#include "Storage/ClipStore.h"
#include "support/Desktop.h"
#include "support/FreshStore.h"
#include "support/TestEnvironment.h"

#include <QDir>
#include <QFile>

#include <limits>

#include <gtest/gtest.h>

namespace {

// Only the bundle id differs between tests: it is stored as the source and compared with the
// excluded ones.
RunningApplication app(const QString& bundle) {
    return {1234, 9, bundle, std::nullopt};
}

class ClipboardServiceTest : public ::testing::Test, protected FreshStore {
protected:
    void SetUp() override {
        // Each test gets a folder of its own, so no rows carry over.
        openFreshStore(QStringLiteral("store-%1").arg(++s_counter), domain);
        // A failed ASSERT leaves only the function it stands in, so the setup has to stop itself
        // before it uses a store that may not be there.
        if (HasFatalFailure())
            return;
        settings->setExcludedBundleIDs({QStringLiteral("org.keepassxc.KeePassXC")});
        // The lambda reads the member at each call, so a test can change the front application
        // after the service is built.
        service = std::make_unique<ClipboardService>(*store, *settings, pasteboard, [this] { return front; });
        service->onInsert = [this](const ClipItem& item) { inserted.append(item); };
    }
    QList<ClipItem> rows() const {
        auto fetched = store->fetch(ClipQuery{});
        return fetched ? fetched.value() : QList<ClipItem>{};
    }
    // A copy and the watcher's poll that reads it, to its end.
    void copyAndWait(const QString& text, const QStringList& extraTypes = {}) {
        pasteboard.copy(text, extraTypes);
        PasteboardWatcher& watcher = service->watcher();
        // tick only notices the change and schedules the read; readNow then starts it without
        // waiting for its time. The read may end later, hence the wait below.
        watcher.tick();
        ASSERT_TRUE(watcher.isReadScheduled());
        watcher.readNow();
        ASSERT_TRUE(Desktop::waitUntil([&] { return !watcher.isReading(); }, 3000, 1));
    }

    // Static because GoogleTest builds a new fixture object for each test; a plain member would
    // start at 0 every time.
    static inline int s_counter = 0;
    const QString domain = QStringLiteral("test.clipboard-service");
    FakePasteboard pasteboard;
    std::optional<RunningApplication> front = app(QStringLiteral("org.gnome.TextEditor"));
    // Declared after the pasteboard and the front application it uses, so it is destroyed before
    // them.
    std::unique_ptr<ClipboardService> service;
    QList<ClipItem> inserted;
};

} // namespace

TEST_F(ClipboardServiceTest, CopyIsStoredWithTheFrontApplicationAsSource) {
    copyAndWait(QStringLiteral("hello\r\nworld"));
    const auto stored = rows();
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored.first().kind, ClipKind::text);
    // Carriage return and line feed together become one mark, not two.
    EXPECT_EQ(stored.first().preview, QStringLiteral("hello ⏎ world"));
    EXPECT_EQ(stored.first().sourceApp, QStringLiteral("org.gnome.TextEditor"));
    ASSERT_EQ(inserted.size(), 1);
    EXPECT_EQ(inserted.first().id, stored.first().id);
}

// The largest text recorded, in characters of one to four bytes: its payload file holds the
// copied bytes exactly, and the preview is that of its start.
TEST_F(ClipboardServiceTest, LargestTextIsStoredByteForByteWithItsPreview) {
    // One line is 18 bytes in UTF-8: 9 for the three Chinese characters, 1 for the space, 2 for é,
    // 4 for the emoji and 2 for the line end.
    const QString line = QStringLiteral("第一行 é😀\r\n");
    QString text = line.repeated(PasteboardReader::largestText / line.toUtf8().size());
    // Whole lines leave up to 17 bytes free; one-byte letters fill them, so the text hits the
    // limit exactly and no character is cut.
    text += QString(PasteboardReader::largestText - text.toUtf8().size(), u'x');
    const QByteArray utf8 = text.toUtf8();
    ASSERT_EQ(utf8.size(), PasteboardReader::largestText);
    copyAndWait(text);
    ASSERT_TRUE(Desktop::waitUntil([&] { return !inserted.isEmpty(); }));
    const auto stored = rows();
    // The preview below holds 88 × 9 + 8 = 800 characters, with the emoji counted as one.
    ASSERT_EQ(stored.size(), 1);
    // Nine characters a line in the preview: 88 lines, then eight of the next.
    EXPECT_EQ(stored.first().preview,
              QStringLiteral("第一行 é😀 ⏎ ").repeated(88) + QStringLiteral("第一行 é😀 ⏎"));
    EXPECT_EQ(stored.first().byteSize, utf8.size());
    const PasteboardEntries payload = BlobStore::loadPayload(stored.first().payloadPath);
    ASSERT_EQ(payload.size(), 1);
    EXPECT_EQ(payload.first().type, QStringLiteral("public.utf8-plain-text"));
    // EXPECT_EQ would print both payloads in full on a failure, and they are as large as a text
    // may be.
    EXPECT_TRUE(payload.first().data == utf8);
}

TEST_F(ClipboardServiceTest, SameCopyAgainRefreshesTheRowAndStillReportsIt) {
    copyAndWait(QStringLiteral("twice"));
    copyAndWait(QStringLiteral("twice"));
    EXPECT_EQ(rows().size(), 1);
    // onInsert also runs for a repeated copy, so a listener must not take each call for a new row.
    EXPECT_EQ(inserted.size(), 2);
}

TEST_F(ClipboardServiceTest, NoFrontApplicationStoresWithoutSource) {
    front.reset();
    copyAndWait(QStringLiteral("anonymous"));
    ASSERT_EQ(rows().size(), 1);
    EXPECT_FALSE(rows().first().sourceApp.has_value());
}

struct SkipCase {
    const char* name;
    QStringList extraTypes;
    QString frontBundle;
};

class ClipboardServiceSkipTest : public ClipboardServiceTest,
                                 public ::testing::WithParamInterface<SkipCase> {};

TEST_P(ClipboardServiceSkipTest, NothingStoredAndNoDataRead) {
    front = app(GetParam().frontBundle);
    copyAndWait(QStringLiteral("do not keep"), GetParam().extraTypes);
    EXPECT_TRUE(rows().isEmpty());
    // The types and the front application settle the matter, so the content of a skipped copy is
    // never fetched.
    EXPECT_EQ(pasteboard.dataReads(), 0);
    // Consumed: switching applications afterwards records nothing either.
    front = app(QStringLiteral("org.gnome.TextEditor"));
    // A skipped copy must count as seen. If it did not, this tick would schedule a read of it, now
    // with an application in front that is not excluded.
    service->watcher().tick();
    EXPECT_FALSE(service->watcher().isReadScheduled());
    EXPECT_TRUE(rows().isEmpty());
}

// The last case adds no types and is skipped for its application alone, which SetUp put on the
// excluded list. The names become part of the test names, so they hold letters only.
INSTANTIATE_TEST_SUITE_P(
    Skips, ClipboardServiceSkipTest,
    ::testing::Values(SkipCase{"Concealed", {"org.nspasteboard.ConcealedType"}, "org.gnome.TextEditor"},
                      SkipCase{"PasswordManagerHint", {"x-kde-passwordManagerHint"}, "org.gnome.TextEditor"},
                      SkipCase{"Transient", {"org.nspasteboard.TransientType"}, "org.gnome.TextEditor"},
                      SkipCase{
                          "AutoGenerated", {"org.nspasteboard.AutoGeneratedType"}, "org.gnome.TextEditor"},
                      SkipCase{"OwnMarker", {"com.corvo.wrenfold.internal"}, "org.gnome.TextEditor"},
                      SkipCase{"ExcludedApplication", {}, "org.keepassxc.KeePassXC"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClipboardServiceTest, RetentionRunsAfterEveryStoredClip) {
    // The third copy pushes out the oldest row without a call to applyRetention, and the rest come
    // back newest first.
    settings->setMaxItems(2);
    for (const char* text : {"one", "two", "three"})
        copyAndWait(QString::fromLatin1(text));
    const auto stored = rows();
    ASSERT_EQ(stored.size(), 2);
    EXPECT_EQ(stored.at(0).preview, QStringLiteral("three"));
    EXPECT_EQ(stored.at(1).preview, QStringLiteral("two"));
}

TEST_F(ClipboardServiceTest, PassThatDeletesMostOfTheUnpinnedHistoryIsLoggedOnce) {
    for (const char* text : {"one", "two", "three", "four"})
        copyAndWait(QString::fromLatin1(text));
    LogCapture log;
    // Set after the four copies, so that a single pass has three rows to delete at once.
    settings->setMaxItems(1);
    service->applyRetention();
    EXPECT_EQ(rows().size(), 1);
    // The 30 days and 500 MB come from settings this test leaves alone; other values there would
    // change the text.
    EXPECT_EQ(log.lines(),
              QStringList{QStringLiteral(
                  "[Larkspan] 按保留上限（1 条、30 天、500 MB）删除了未固定记录 4 条中的 3 条")});
    // One of two is not most of the history.
    copyAndWait(QStringLiteral("five"));
    // The copy made two rows and the pass deleted one, exactly half, so the log still has its
    // single line.
    EXPECT_EQ(rows().size(), 1);
    EXPECT_EQ(log.lines().size(), 1) << log.lines().join('\n').toStdString();
}

TEST(ClipboardServiceBytes, MegabytesBecomeBytesAndSaturate) {
    constexpr qint64 most = std::numeric_limits<qint64>::max();
    // A megabyte is 2^20 bytes and negative input gives 0. The largest input that fits is most >>
    // 20 = 8,796,093,022,207. One more would make 2^63, just past the type's range, so from there
    // on the answer stays at the maximum.
    const std::pair<qint64, qint64> cases[] = {
        {0, 0},
        {-5, 0},
        {1, qint64(1) << 20},
        {500, qint64(500) << 20},
        {most >> 20, (most >> 20) << 20},
        {(most >> 20) + 1, most},
        {8'796'093'022'208, most},
        {99'999'999'999'999, most},
        {most, most},
    };
    for (const auto& [megabytes, bytes] : cases)
        EXPECT_EQ(ClipboardService::bytesOf(megabytes), bytes) << megabytes;
}

TEST_F(ClipboardServiceTest, FailedInsertIsLoggedAndTheWatcherGoesOn) {
    LogCapture log;
    // With a file where the blobs folder belongs, the payload cannot be written and the insert
    // fails.
    ASSERT_TRUE(TestEnvironment::replaceFolderWithFile(store->blobs().blobsDirectory()));
    copyAndWait(QStringLiteral("cannot store"));
    EXPECT_TRUE(rows().isEmpty());
    EXPECT_TRUE(inserted.isEmpty());
    ASSERT_EQ(log.lines().size(), 1) << log.lines().join('\n').toStdString();
    EXPECT_TRUE(log.lines().first().startsWith(QStringLiteral("[Larkspan] 入库失败：")));
    // The failed copy counts as seen, so later ticks do not try it again and log the same error
    // each time.
    EXPECT_EQ(service->watcher().consumedCount(), pasteboard.changeCount());
}

struct ManualCase {
    const char* name;
    QStringList extraTypes;
    QString frontBundle;
    bool recorded;
};

class CaptureCurrentTest : public ClipboardServiceTest, public ::testing::WithParamInterface<ManualCase> {};

TEST_P(CaptureCurrentTest, ManualRecordWithoutBlockingGivesTheSameAnswer) {
    front = app(GetParam().frontBundle);
    pasteboard.copy(QStringLiteral("manual"), GetParam().extraTypes);
    // Empty until the callback runs, which keeps "no answer yet" apart from the answer false.
    std::optional<bool> answer;
    service->captureCurrent([&](bool recorded) { answer = recorded; });
    ASSERT_TRUE(Desktop::waitUntil([&] { return answer.has_value(); }, 3000, 1));
    EXPECT_EQ(*answer, GetParam().recorded);
    EXPECT_EQ(rows().size(), GetParam().recorded ? 1 : 0);
    // A refusal is decided by the types alone, without fetching the data.
    EXPECT_EQ(pasteboard.dataReads(), GetParam().recorded ? 1 : 0);
    if (GetParam().recorded)
        EXPECT_EQ(service->watcher().consumedCount(), pasteboard.changeCount());
}

TEST_P(CaptureCurrentTest, ManualRecordIsTheUsersWish) {
    front = app(GetParam().frontBundle);
    pasteboard.copy(QStringLiteral("manual"), GetParam().extraTypes);
    // The blocking form answers by its return value, so nothing has to be waited for here.
    EXPECT_EQ(service->captureCurrent(), GetParam().recorded);
    EXPECT_EQ(rows().size(), GetParam().recorded ? 1 : 0);
    if (GetParam().recorded) {
        // Marks the copy as seen, or the watcher would record it a second time on its next tick.
        EXPECT_EQ(service->watcher().consumedCount(), pasteboard.changeCount());
        EXPECT_EQ(inserted.size(), 1);
    }
}

// An excluded application, generated content and the own marker stop the watcher but not a manual
// record. Concealed, password and transient types are refused on both ways.
INSTANTIATE_TEST_SUITE_P(
    Manual, CaptureCurrentTest,
    ::testing::Values(
        ManualCase{"Plain", {}, "org.gnome.TextEditor", true},
        ManualCase{"ExcludedApplicationRecorded", {}, "org.keepassxc.KeePassXC", true},
        ManualCase{
            "AutoGeneratedRecorded", {"org.nspasteboard.AutoGeneratedType"}, "org.gnome.TextEditor", true},
        ManualCase{"OwnMarkerRecorded", {"com.corvo.wrenfold.internal"}, "org.gnome.TextEditor", true},
        ManualCase{"ConcealedRefused", {"org.nspasteboard.ConcealedType"}, "org.gnome.TextEditor", false},
        ManualCase{"PasswordHintRefused", {"x-kde-passwordManagerHint"}, "org.gnome.TextEditor", false},
        ManualCase{"TransientRefused", {"org.nspasteboard.TransientType"}, "org.gnome.TextEditor", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClipboardServiceTest, CaptureCurrentWithoutTypesOrContentIsFalse) {
    pasteboard.copy(QStringLiteral("x"));
    pasteboard.setAvailable(false);
    EXPECT_FALSE(service->captureCurrent());
    pasteboard.copy(QStringLiteral("   "));
    EXPECT_FALSE(service->captureCurrent());
    // The answer false must also mean that no row was written.
    EXPECT_TRUE(rows().isEmpty());
}
