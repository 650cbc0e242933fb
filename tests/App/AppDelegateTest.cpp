/*
 * Launches a whole application delegate and checks how it reacts to settings changes, menu
 * commands, hot keys and finished annotations. SetUp prepares a private folder and settings, a
 * test may change these, and launch() then builds the delegate on them. From there a test changes
 * something, turns the event loop so that the queued reaction arrives, and reads the result from
 * the watcher, the store, the recorded grabs or the status item. The permission guide and the pin
 * board are shared by the process, so the tests that open them also close them.
 */
#include "App/AppDelegate.h"

#include "Annotate/AnnotationService.h"
#include "Annotate/PinBoard.h"
#include "Annotate/PinImageView.h"
#include "App/StatusItem.h"
#include "Capture/CapturePermission.h"
#include "Capture/PermissionGuideWindow.h"
#include "Clipboard/ClipboardService.h"
#include "Clipboard/FakePasteboard.h"
#include "Platform/HotkeyGrabber.h"
#include "Platform/PasteboardTypes.h"
#include "Platform/UserDefaults.h"
#include "Shared/AppSettings.h"
#include "Shared/HotkeyCenter.h"
#include "Storage/ClipStore.h"
#include "UI/ClipboardPanelController.h"
#include "UI/HistoryViewModel.h"
#include "support/Desktop.h"
#include "support/TestEnvironment.h"
#include "support/Timers.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QMenu>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <chrono>

#include <gtest/gtest.h>

namespace {

// Records grabs and releases; every grab succeeds.
class RecordingGrabber final : public HotkeyGrabber {
public:
    int grab(std::uint32_t identifier, std::uint32_t keyCode, std::uint32_t modifiers) override {
        // Numbers are written in decimal, so modifiers of 0x1200 appear as 4608 in the expected
        // lists.
        calls << QStringLiteral("grab %1 %2:%3").arg(identifier).arg(keyCode).arg(modifiers);
        if (onGrab)
            onGrab();
        return success;
    }
    void ungrab(std::uint32_t identifier) override { calls << QStringLiteral("ungrab %1").arg(identifier); }

    QStringList calls;
    // Runs inside grab(), once the call is recorded, so that a test can look at the state of
    // things at that very moment. Empty unless a test sets it.
    std::function<void()> onGrab;
};

// A launched delegate over a private store folder, private defaults, the fake pasteboard and a
// recording grabber.
class AppDelegateTest : public ::testing::Test {
protected:
    void SetUp() override {
        const QString domain = QStringLiteral("test.app-delegate.%1").arg(++s_counter);
        // The counter starts again with each run, so an earlier run may have left a file of this
        // name. It has to go before UserDefaults is made on it.
        QFile::remove(UserDefaults::filePath(domain));
        defaults = std::make_unique<UserDefaults>(domain);
        settings = std::make_unique<AppSettings>(*defaults);
        root = TestEnvironment::makeFolder(QStringLiteral("store-%1").arg(s_counter));
    }

    // Called by the tests rather than by SetUp, so that a test can first set what the launch
    // should find.
    void launch() {
        delegate = std::make_unique<AppDelegate>(*settings, root, pasteboard, center);
        delegate->applicationDidFinishLaunching();
        ASSERT_NE(delegate->clipboardService(), nullptr);
        // Queued reactions to anything the launch itself set.
        QCoreApplication::processEvents();
    }

    void copy(const QString& text) {
        pasteboard.copy(text);
        // Captures directly, so that the row does not depend on when the watcher notices the
        // change.
        ASSERT_TRUE(delegate->clipboardService()->captureCurrent());
    }

    // The queued reactions to a change, without firing a timer that came due meanwhile.
    static void deliverHoldingTimers() { QCoreApplication::processEvents(QEventLoop::X11ExcludeTimers); }

    qsizetype rows() const { return delegate->store()->usage().items; }
    bool watching() const { return delegate->clipboardService()->watcher().isRunning(); }

    // Static because GoogleTest makes a new fixture object for each test; a plain member would
    // give them all the same domain and folder name.
    static inline int s_counter = 0;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<AppSettings> settings;
    QString root;
    FakePasteboard pasteboard;
    RecordingGrabber grabber;
    // Built from the grabber, which therefore has to be declared above it.
    HotkeyCenter center{grabber};
    // Declared last so that it is destroyed first, while the settings, pasteboard and hot key
    // center it was built on still exist.
    std::unique_ptr<AppDelegate> delegate;
};

TEST_F(AppDelegateTest, LaunchOpensTheGivenStoreAndWatchesTheGivenPasteboard) {
    launch();
    EXPECT_EQ(delegate->store()->root(), root);
    EXPECT_TRUE(watching());
    // Compares addresses: the watcher must look at this very object, not at another pasteboard.
    EXPECT_EQ(&delegate->clipboardService()->watcher().pasteboard(), &pasteboard);
    // The modifiers 768 and 4608 are 0x0300 and 0x1200; the order of the list is the order of the
    // grabs.
    EXPECT_EQ(grabber.calls,
              (QStringList{"grab 1 9:768", "grab 2 18:4608", "grab 3 19:4608", "grab 4 20:4608"}));
}

TEST_F(AppDelegateTest, HotkeysAreHeldBeforeTheStoreIsOpened) {
    QStringList existingAtGrab;
    grabber.onGrab = [&] {
        // Adds whatever the folder holds at each grab, hidden files included, to one list, so a
        // single file present at any of the grabs makes the check fail.
        existingAtGrab << QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    };
    launch();
    // Holding a key reads and writes nothing: the store's folder was still empty.
    EXPECT_EQ(grabber.calls.size(), 4);
    EXPECT_TRUE(existingAtGrab.isEmpty()) << existingAtGrab.join(' ').toStdString();
    // Shows that the launch does create the database there, so the empty list above is a matter of
    // order.
    EXPECT_TRUE(QFile::exists(root + QStringLiteral("/clip.db")));
}

TEST_F(AppDelegateTest, PausingStopsTheWatcherAndResumingStartsIt) {
    launch();
    settings->setIsPaused(true);
    // The watcher follows the setting through a queued reaction, so it is looked at only after the
    // event loop has turned.
    QCoreApplication::processEvents();
    EXPECT_FALSE(watching());
    settings->setIsPaused(false);
    QCoreApplication::processEvents();
    EXPECT_TRUE(watching());
}

TEST_F(AppDelegateTest, PausedRecorderStaysStoppedAtLaunch) {
    // Set before the delegate exists, so no change can tell it of the pause: the launch itself
    // must read the setting.
    settings->setIsPaused(true);
    launch();
    EXPECT_FALSE(watching());
    settings->setIsPaused(false);
    QCoreApplication::processEvents();
    EXPECT_TRUE(watching());
}

TEST_F(AppDelegateTest, QuickLimitChangesGiveOneRetentionPassAfterTheLast) {
    launch();
    // The launch values start no pass.
    EXPECT_FALSE(delegate->retentionDebounce().isActive());
    for (int i = 0; i < 5; ++i)
        copy(QStringLiteral("clip %1").arg(i));
    ASSERT_EQ(rows(), 5);

    // Made before the first change, so that a pass coming too early would be counted as well.
    QSignalSpy passes(&delegate->retentionDebounce(), &QTimer::timeout);
    // Each change is written and synced to the settings file, which on a busy disk takes longer
    // than the 150 ms: the changes are handed over with the timers held, so the pass cannot come
    // between them whatever the disk does.
    settings->setMaxItems(4);
    settings->setMaxItems(3);
    deliverHoldingTimers();
    settings->setMaxItems(2);
    deliverHoldingTimers();
    // Nothing is deleted while the limits may still change.
    EXPECT_EQ(rows(), 5);
    EXPECT_TRUE(delegate->retentionDebounce().isActive());
    EXPECT_TRUE(delegate->retentionDebounce().isSingleShot());
    EXPECT_EQ(delegate->retentionDebounce().interval(), 150);

    // Waiting turns the event loop with its timers, so the pass held off until now can come due.
    // The 2000 ms are only an upper bound.
    ASSERT_TRUE(passes.wait(2000));
    // Passes at limits 4, 3 and 2 would also leave two rows in the end; only the number of
    // timeouts tells one pass from several.
    EXPECT_EQ(passes.count(), 1);
    EXPECT_EQ(rows(), 2);
    // No second pass is waiting.
    EXPECT_FALSE(delegate->retentionDebounce().isActive());
}

TEST_F(AppDelegateTest, EveryLimitStartsTheRetentionPass) {
    launch();
    settings->setMaxDays(7);
    deliverHoldingTimers();
    EXPECT_TRUE(delegate->retentionDebounce().isActive());
    // Ends the pass that the day limit started. With the timer still running, the next check would
    // hold even if the megabyte limit started nothing.
    TestTimers::fire(delegate->retentionDebounce());
    settings->setMaxMegabytes(20);
    deliverHoldingTimers();
    EXPECT_TRUE(delegate->retentionDebounce().isActive());
}

TEST_F(AppDelegateTest, BindingChangeRegistersAgainAtOnce) {
    launch();
    // Forgets the grabs of the launch, so that the list below holds only what the new binding
    // caused.
    grabber.calls.clear();
    settings->setBinding({7, 0x1200}, HotkeyAction::region);
    QCoreApplication::processEvents();
    // Only the changed action is touched, and its old key is released before the new one is
    // grabbed; the other three keep their grabs.
    EXPECT_EQ(grabber.calls, (QStringList{"ungrab 3", "grab 3 7:4608"}));
}

// Finds an entry by its exact title. ASSERT macros cannot be used in a function that returns a
// value, so a missing title is recorded as a failure and a default entry is returned.
StatusMenuEntry entryTitled(const QList<StatusMenuEntry>& entries, const QString& title) {
    for (const StatusMenuEntry& entry : entries) {
        if (entry.title == title)
            return entry;
    }
    ADD_FAILURE() << "no item " << title.toStdString();
    return {};
}

TEST_F(AppDelegateTest, RecordCurrentClipboardItemBeepsWhenNothingCanBeRecorded) {
    launch();
    // Paused, so that only the item records.
    settings->setIsPaused(true);
    QCoreApplication::processEvents();
    SoundCapture sounds;
    const StatusMenuEntry record = entryTitled(delegate->statusMenuEntries(), "记录当前剪贴板");
    pasteboard.copy("kept by the item");
    delegate->performMenuCommand(record);
    // Polled, because the row need not be there yet when the command returns.
    ASSERT_TRUE(Desktop::waitUntil([&] { return rows() == 1; }));
    EXPECT_TRUE(sounds.names.isEmpty());

    pasteboard.setAvailable(false);
    delegate->performMenuCommand(record);
    ASSERT_TRUE(Desktop::waitUntil([&] { return !sounds.names.isEmpty(); }));
    EXPECT_EQ(sounds.names, QStringList{QStringLiteral("beep")});
    // The failed attempt leaves the first row as it was and adds none.
    EXPECT_EQ(rows(), 1);
}

// Without an X session capturing is not allowed: a capture that starts opens the guide instead,
// which shows whether it started.
TEST_F(AppDelegateTest, StatusMenuOpenStateHoldsBackCaptureHotkeysButNotCaptureItems) {
    launch();
    ASSERT_NE(delegate->statusItem(), nullptr);
    PermissionGuideWindow& guide = PermissionGuideWindow::shared();
    // The guide may have no window yet, so that is asked before its visibility.
    const auto guideShown = [&] { return guide.window() && guide.window()->isVisible(); };
    // Also checks that the guide is gone: one left open would make the next check for a started
    // capture succeed by itself.
    const auto closeGuide = [&] {
        if (guideShown())
            guide.closeTapped();
        ASSERT_FALSE(guideShown());
    };
    // The guide is shared by the process, so an earlier test could have left it open.
    closeGuide();
    delegate->perform(HotkeyAction::region);
    EXPECT_TRUE(guideShown()) << "a hot key starts a capture while the menu was never opened";
    closeGuide();

    // The tray menu's own signals feed the guard.
    QMenu& menu = delegate->statusItem()->menu();
    // The signal is emitted without popping the menu up, which is enough to put the delegate in
    // its menu-open state.
    emit menu.aboutToShow();
    delegate->perform(HotkeyAction::region);
    EXPECT_FALSE(guideShown()) << "held back while the menu is open";
    StatusMenuEntry item;
    // Only the command is filled in; the title plays no part in what is carried out.
    item.command = StatusMenuCommand::captureRegion;
    delegate->performMenuCommand(item);
    EXPECT_TRUE(guideShown()) << "the menu's own capture item starts";
    closeGuide();

    const auto closing = std::chrono::steady_clock::now();
    emit menu.aboutToHide();
    delegate->perform(HotkeyAction::fullScreen);
    // Held back for 0.4 s after the menu closed: a test thread that a loaded machine kept waiting
    // that long sees the capture start, as a person would.
    const bool late = std::chrono::steady_clock::now() - closing >= std::chrono::milliseconds(400);
    EXPECT_EQ(guideShown(), late) << "held back just after the menu closed";
    // The same capture that the hot key just asked for, now as a menu item, which the 0.4 s do not
    // concern.
    item.command = StatusMenuCommand::captureFullScreen;
    delegate->performMenuCommand(item);
    EXPECT_TRUE(guideShown()) << "an item chosen as the menu closes starts at once";
    closeGuide();
}

TEST_F(AppDelegateTest, PauseItemStopsRecordingAndDimsTheIconAndResumeUndoesBoth) {
    launch();
    ASSERT_NE(delegate->statusItem(), nullptr);
    EXPECT_FALSE(delegate->statusItem()->isDimmed());
    delegate->performMenuCommand(entryTitled(delegate->statusMenuEntries(), "暂停记录"));
    QCoreApplication::processEvents();
    EXPECT_TRUE(settings->isPaused());
    EXPECT_FALSE(watching());
    EXPECT_TRUE(delegate->statusItem()->isDimmed());

    // The entries are fetched again because the item's title changes with the state: the pause
    // item has become the resume item.
    delegate->performMenuCommand(entryTitled(delegate->statusMenuEntries(), "恢复记录"));
    QCoreApplication::processEvents();
    EXPECT_TRUE(watching());
    EXPECT_FALSE(delegate->statusItem()->isDimmed());
}

// Without an X11 screen (here: offscreen) capture is not permitted; the menu says so, and its
// item opens the permission guide, by the same test the capture service uses.
TEST_F(AppDelegateTest, ScreenRecordingItemOpensThePermissionGuide) {
    launch();
    EXPECT_FALSE(CapturePermission::isGranted());
    delegate->performMenuCommand(entryTitled(delegate->statusMenuEntries(), "截图需要「屏幕录制」权限…"));
    QCoreApplication::processEvents();
    QWidget* guide = PermissionGuideWindow::shared().window();
    ASSERT_NE(guide, nullptr);
    EXPECT_TRUE(guide->isVisible());
    EXPECT_EQ(guide->windowTitle(), QStringLiteral("Larkspan 权限"));
    // Closes the shared window, so that it does not stay visible for the tests that follow.
    guide->close();
    QCoreApplication::processEvents();
}

TEST_F(AppDelegateTest, PausedAtLaunchTheIconStartsDimmed) {
    settings->setIsPaused(true);
    launch();
    EXPECT_TRUE(delegate->statusItem()->isDimmed());
}

TEST_F(AppDelegateTest, ToolTipFollowsTheHistoryBinding) {
    launch();
    EXPECT_EQ(delegate->statusItem()->toolTip(), "Larkspan · ⇧⌘V");
    // Key code 96 with modifiers 0x1000 has to show as ⌃F5, so the tool tip must be made again
    // from the new binding.
    settings->setBinding({96, 0x1000}, HotkeyAction::history);
    QCoreApplication::processEvents();
    EXPECT_EQ(delegate->statusItem()->toolTip(), "Larkspan · ⌃F5");
}

TEST_F(AppDelegateTest, UsageLineCountsTheHistoryAndClearingRemovesPinnedRowsToo) {
    launch();
    copy("first");
    copy("second");
    const auto items = delegate->store()->fetch(ClipQuery{});
    ASSERT_TRUE(items.hasValue());
    // One of the two rows is pinned, so that clearing meets a row of each kind.
    ASSERT_TRUE(delegate->store()->setPinned(true, items.value().front().id).hasValue());
    // Only the beginning is compared, as the size after it depends on what was stored. Once the
    // history is empty, the whole line is known.
    EXPECT_TRUE(delegate->statusMenuEntries()[3].title.startsWith("已记录 2 条 · "));

    delegate->removeAllHistory();
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(delegate->statusMenuEntries()[3].title, "已记录 0 条 · 0 字节");
}

TEST_F(AppDelegateTest, FailedClearingIsLoggedAndKeepsTheHistory) {
    launch();
    copy("kept");
    // Another connection holds the database's write lock.
    QProcess holder;
    holder.start("sqlite3", {delegate->store()->root() + "/clip.db"});
    ASSERT_TRUE(holder.waitForStarted());
    // The SELECT is there for its output: once it can be read, the BEGIN EXCLUSIVE before it has
    // run and the lock is held.
    holder.write("BEGIN EXCLUSIVE;\nSELECT 'locked';\n");
    ASSERT_TRUE(holder.waitForReadyRead(5000));

    LogCapture log;
    delegate->removeAllHistory();
    // Releases the lock only after the clearing has failed, and before rows() reads the store
    // again.
    holder.write("ROLLBACK;\n.quit\n");
    holder.closeWriteChannel();
    holder.waitForFinished(5000);

    ASSERT_EQ(log.lines().size(), 1);
    EXPECT_TRUE(log.lines()[0].startsWith("[Larkspan] 清空失败：")) << log.lines()[0].toStdString();
    EXPECT_EQ(rows(), 1);
}

} // namespace

TEST_F(AppDelegateTest, PanelsAnnotateOpensTheEditorAndAFinishedResultShowsFirstInTheVisibleList) {
    launch();
    QImage image(320, 200, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(image.save(&buffer, "PNG"));
    CapturedClip clip;
    clip.kind = ClipKind::image;
    clip.preview = QStringLiteral("截图 320×200");
    clip.entries = {{QString::fromUtf16(PasteboardTypes::png), png}};
    clip.byteSize = png.size();
    clip.contentHash = QString(64, u'c');
    // Put straight into the store, so that the test has a picture to annotate without going
    // through the pasteboard.
    const auto item = delegate->store()->insert(clip, std::nullopt);
    ASSERT_TRUE(item);

    ClipboardPanelController& panel = *delegate->panelController();
    panel.show();
    ASSERT_TRUE(panel.onAnnotateItem);
    // Calls the panel's callback directly, in place of choosing the item in the list.
    panel.onAnnotateItem(item.value());
    ASSERT_TRUE(Desktop::waitUntil([&] { return delegate->annotator()->controller() != nullptr; }, 5000, 5));
    AnnotationWindowController* editor = delegate->annotator()->controller();
    EXPECT_EQ(editor->image().size(), QSize(320, 200));

    // The editor takes the keyboard, and the panel gives way to it. Shown again over the editor,
    // the panel is up when the result arrives, so the result must reload its list.
    ASSERT_TRUE(Desktop::waitUntil([&] { return editor->window()->isActiveWindow(); }, 5000, 5));
    panel.show();
    ASSERT_TRUE(Desktop::waitUntil(
        [&] { return panel.isPanelVisible() && !editor->window()->isActiveWindow(); }, 5000, 5));
    // The controller goes away once the result is finished, so editor must not be used after this.
    editor->finishTapped();
    ASSERT_TRUE(Desktop::waitUntil([&] { return delegate->annotator()->controller() == nullptr; }, 10000, 5));
    ASSERT_FALSE(panel.model().items().isEmpty());
    // The source picture's preview begins with 截图, the result's with 标注, so this tells the new row
    // from the one it was made from.
    EXPECT_EQ(panel.model().items().first().preview, QStringLiteral("标注 320×200"));
}

TEST_F(AppDelegateTest, PinItemsShowWhilePinsAreOpenAndActOnEveryPin) {
    launch();
    // Asks for the entries anew on each call, so every check sees the menu as it would open at
    // that moment.
    const auto titles = [&] {
        QStringList list;
        for (const StatusMenuEntry& entry : delegate->statusMenuEntries())
            list << entry.title;
        return list;
    };
    // Requires a board without pins at the start, although the board is shared by the process.
    EXPECT_FALSE(titles().contains("取消贴图穿透"));
    PinBoard& board = PinBoard::shared();
    board.pin(QImage(120, 80, QImage::Format_RGB32), QRectF(100, 100, 120, 80), 1);
    board.pin(QImage(90, 60, QImage::Format_RGB32), QRectF(300, 100, 90, 60), 1);
    ASSERT_EQ(board.pins().size(), 2);
    EXPECT_TRUE(titles().contains("取消贴图穿透"));
    EXPECT_TRUE(titles().contains("贴图全部复位"));

    // Gives both pins a click-through state and one quarter turn, so that each of the two commands
    // has something to undo on each pin.
    for (PinWindowController* pin : board.pins()) {
        pin->toggleClickThrough();
        pin->rotate(true);
    }
    delegate->performMenuCommand(entryTitled(delegate->statusMenuEntries(), "取消贴图穿透"));
    delegate->performMenuCommand(entryTitled(delegate->statusMenuEntries(), "贴图全部复位"));
    for (PinWindowController* pin : board.pins()) {
        EXPECT_FALSE(pin->isClickThrough());
        // The controller and its view each report click-through, and the command has to clear
        // both.
        EXPECT_FALSE(pin->view()->isClickThrough());
        EXPECT_EQ(pin->quarterTurns(), 0);
    }

    // Closing a pin takes it off the board, so the list is read again each time and its first pin
    // closed, rather than looping over a list that shrinks.
    while (!board.pins().isEmpty())
        board.pins().constFirst()->close();
    EXPECT_FALSE(titles().contains("取消贴图穿透"));
}
