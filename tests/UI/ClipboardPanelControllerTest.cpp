/*
 * Drives the clipboard panel controller through its public calls, key handling and model, with a
 * real store and settings but a fake environment in place of the desktop. The fixture seeds three
 * entries and hands the fake to the controller; tests set its target and permission, then read
 * back the writes, pastes and recognition requests it recorded. Most tests call show() first,
 * because it resets the query and selection and picks up the target. Two tests without the fixture
 * check the panel's palette and its placement.
 */
#include "UI/ClipboardPanelController.h"

#include "Platform/Bundle.h"
#include "Platform/UserDefaults.h"
#include "Platform/WindowSystem.h"
#include "Shared/Alert.h"
#include "Shared/AppSettings.h"
#include "UI/ClipboardPanel.h"
#include "UI/HistoryList.h"
#include "UI/HistoryView.h"
#include "UI/HistoryViewModel.h"
#include "UI/PanelTestSupport.h"
#include "UI/SearchField.h"
#include "support/Desktop.h"
#include "support/Timers.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QInputMethodEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

namespace {

using PanelTest::FakeEnvironment;
using PanelTest::seed;

// Uses the test process's own pid with its true start time, so the target counts as a running
// process. Tests that need a dead or foreign target change one field of this value.
RunningApplication editor() {
    RunningApplication app;
    app.pid = QCoreApplication::applicationPid();
    app.window = 42;
    app.bundleIdentifier = QStringLiteral("org.example.editor");
    app.startTime = ProcessInfo::startTime(app.pid);
    return app;
}

class ClipboardPanelControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here skips the test body but not TearDown(), which therefore has to cope
        // with members that were never created.
        store = PanelTest::openStore();
        ASSERT_TRUE(store);
        defaults = std::make_unique<UserDefaults>(QStringLiteral("panel.test"));
        settings = std::make_unique<AppSettings>(*defaults, true);
        // The controller takes ownership of the fake; the raw pointer is kept so tests can steer
        // and inspect it, and is valid only as long as the controller lives.
        auto fake = std::make_unique<FakeEnvironment>();
        env = fake.get();
        // A smaller last argument puts the entry higher in the list: 10, 20, 30 give first,
        // second, third, and a later test uses 5 to place an image above them all.
        first = seed(*store, "first", 10);
        second = seed(*store, "second", 20);
        third = seed(*store, "third", 30);
        controller = std::make_unique<ClipboardPanelController>(*store, *settings, std::move(fake));
    }
    void TearDown() override {
        // Torn down in the reverse order of construction: the controller was built on the store
        // and settings, and the settings on the defaults.
        controller.reset();
        settings.reset();
        // Still null if SetUp() stopped at the store. The domain is read from the live object to
        // find the file to delete, so that no settings carry over to the next test.
        if (defaults)
            QFile::remove(UserDefaults::filePath(defaults->domain()));
    }

    // Reads the model rather than the store, so it tells what the panel lists under the current
    // query and filter, in order.
    QStringList previews() const {
        QStringList out;
        for (const ClipItem& item : controller->model().items())
            out << item.preview;
        return out;
    }

    std::unique_ptr<ClipStore> store;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<AppSettings> settings;
    // Not owned; points into the controller.
    FakeEnvironment* env = nullptr;
    std::unique_ptr<ClipboardPanelController> controller;
    // Values as returned by seeding. Tests use them for the id and the payload path, and read the
    // current order and pin state from the model.
    ClipItem first, second, third;
};

TEST_F(ClipboardPanelControllerTest, ShowTakesTheTargetFirstAndStartsFromTheFirstRow) {
    env->target = editor();
    // Leaves a query and a selection behind on purpose, so that the empty query and full list
    // after show() prove a reset and not just a fresh model.
    controller->model().setQuery(QStringLiteral("third"));
    controller->model().select(0);
    controller->show();
    EXPECT_EQ(env->targetQueries, 1);
    EXPECT_TRUE(controller->isPanelVisible());
    EXPECT_TRUE(controller->hasKeyMonitor());
    EXPECT_EQ(controller->model().query(), QString());
    EXPECT_EQ(previews(), (QStringList{"first", "second", "third"}));
    EXPECT_EQ(controller->model().selection(), 0);
    EXPECT_FALSE(controller->model().pasteHint());
    EXPECT_EQ(controller->panel().size(), QSize(420, 508));
}

TEST_F(ClipboardPanelControllerTest, ClosingThePanelHidesItAndIsNotRefused) {
    controller->show();
    // A refused close would also refuse the application's quit while the panel is up.
    EXPECT_TRUE(controller->panel().close());
    EXPECT_FALSE(controller->isPanelVisible());
    // Closing must leave the controller able to present the same panel again.
    controller->show();
    EXPECT_TRUE(controller->isPanelVisible());
}

TEST_F(ClipboardPanelControllerTest, PreparingTheFirstOpeningShowsNothingAndKeepsTheList) {
    controller->prepareFirstOpening();
    EXPECT_FALSE(controller->isPanelVisible());
    EXPECT_FALSE(controller->hasKeyMonitor());
    // Qt sets this attribute once the native window exists, so the costly creation is done
    // although nothing has been shown.
    EXPECT_TRUE(controller->panel().testAttribute(Qt::WA_WState_Created));
    controller->show();
    EXPECT_TRUE(controller->isPanelVisible());
    EXPECT_EQ(previews(), (QStringList{"first", "second", "third"}));
}

TEST_F(ClipboardPanelControllerTest, PasteHintWarnsWhenKeysCannotBeSent) {
    env->trusted = false;
    controller->show();
    EXPECT_EQ(controller->model().pasteHint(), QStringLiteral("未授权辅助功能 · ⏎ 只复制"));
    controller->hidePanel();
    // The permission is still missing here, yet the hint goes away: with automatic paste off no
    // keys would be sent, so there is nothing to warn about.
    settings->setPasteAutomatically(false);
    controller->show();
    EXPECT_FALSE(controller->model().pasteHint());
}

TEST(ClipboardPanelColours, InactiveLikeActiveAndFollowingTheApplicationPalette) {
    const QPalette original = QApplication::palette();
    // Compares the whole colour groups first, then pins the highlight to a known value, as two
    // groups that are equally wrong would pass the first check alone.
    auto expectInactiveAsActive = [](const ClipboardPanel& panel, const QColor& highlight) {
        EXPECT_TRUE(panel.palette().isEqual(QPalette::Active, QPalette::Inactive));
        EXPECT_EQ(panel.palette().color(QPalette::Inactive, QPalette::Highlight), highlight);
    };
    QPalette greyed = original;
    // The two groups get clearly different highlights, so the test can tell that the panel took
    // the active blue and not the inactive grey.
    greyed.setColor(QPalette::Active, QPalette::Highlight, QColor(10, 90, 200));
    greyed.setColor(QPalette::Inactive, QPalette::Highlight, QColor(120, 120, 120));
    QApplication::setPalette(greyed);
    ClipboardPanel panel;
    expectInactiveAsActive(panel, QColor(10, 90, 200));
    // Changed while the panel exists but is hidden; the new colour has to be in place once it is
    // shown.
    greyed.setColor(QPalette::Active, QPalette::Highlight, QColor(200, 60, 20));
    QApplication::setPalette(greyed);
    panel.show();
    expectInactiveAsActive(panel, QColor(200, 60, 20));
    panel.hide();
    EXPECT_EQ(panel.palette().color(QPalette::Active, QPalette::Highlight), QColor(200, 60, 20));
    // The palette belongs to the whole application and would leak into later tests. The checks
    // above are non-fatal, so this line is reached even when one fails.
    QApplication::setPalette(original);
}

TEST(ClipboardPanelPlacement, CentredSixtyPixelsBelowTheTopOfTheAvailableArea) {
    // x = 0 + (1920 - 420) / 2 = 750 and y = 24 + 60 = 84. The second screen starts at x = 1920,
    // so its left edge must be added: 1920 + (1280 - 420) / 2 = 2350.
    EXPECT_EQ(ClipboardPanelController::panelOrigin(QRect(0, 24, 1920, 1056), QSize(420, 508)),
              QPoint(750, 84));
    EXPECT_EQ(ClipboardPanelController::panelOrigin(QRect(1920, 0, 1280, 1024), QSize(420, 508)),
              QPoint(2350, 60));
}

// Confirm with every combination of automatic paste, a known target and the permission.
struct ConfirmCase {
    const char* name;
    bool automatic;
    bool target;
    bool trusted;
    // True only in the row where automatic paste, target and permission all hold.
    bool pastes;
    const char* message; // "" for none
    int hideAfterMs;     // 0: hidden at once
};

// WithParamInterface adds just the parameter to the existing fixture; TestWithParam would bring in
// a second ::testing::Test base.
class ConfirmOutcome : public ClipboardPanelControllerTest,
                       public ::testing::WithParamInterface<ConfirmCase> {};

TEST_P(ConfirmOutcome, WritesPastesAndHidesAsSpecified) {
    const ConfirmCase& c = GetParam();
    settings->setPasteAutomatically(c.automatic);
    env->trusted = c.trusted;
    if (c.target)
        env->target = editor();
    controller->show();
    // Picks the last row, so the later check that this entry comes first can only pass if
    // confirming moved it.
    controller->model().select(2);
    ASSERT_TRUE(controller->handleKey(Qt::Key_Return, Qt::NoModifier));

    ASSERT_EQ(env->writes.size(), 1) << "the entry is always written";
    EXPECT_EQ(env->writes.first().first().data, QByteArray("third"));
    EXPECT_EQ(env->pastes.size(), c.pastes ? 1 : 0);
    // No message and an empty message count as equal here, which lets the table use "" for none.
    EXPECT_EQ(controller->model().statusMessage().value_or(QString()), QString::fromUtf8(c.message));

    // The entry moved to the top of the history.
    controller->model().reload();
    EXPECT_EQ(controller->model().items().first().id, third.id);
    // Still three entries: confirming moves the existing one and adds no copy.
    EXPECT_EQ(controller->model().items().size(), 3);

    // After a paste there is nothing to read, so the panel closes at once. The other outcomes
    // leave it up for a while to show their message.
    if (c.hideAfterMs == 0) {
        EXPECT_FALSE(controller->isPanelVisible());
        EXPECT_FALSE(controller->hasKeyMonitor());
        EXPECT_FALSE(controller->hideTimer().isActive());
        return;
    }
    EXPECT_TRUE(controller->isPanelVisible());
    ASSERT_TRUE(controller->hideTimer().isActive());
    EXPECT_EQ(controller->hideTimer().interval(), c.hideAfterMs);
    // Triggers the timeout directly, so the table does not have to sit through 1000 or 1600 ms per
    // row.
    TestTimers::fire(controller->hideTimer());
    EXPECT_FALSE(controller->isPanelVisible());
    EXPECT_FALSE(controller->hasKeyMonitor());
}

// The rows also fix which reason is told. With both target and permission missing, the message is
// about the target and stays 1000 ms, not the 1600 ms of the permission text. With automatic paste
// off, neither of the two matters.
const ConfirmCase kConfirmCases[] = {
    {"PastesIntoTheTarget", true, true, true, true, "", 0},
    {"WithoutAccessibilityOnlyCopies", true, true, false, false,
     "已复制；要在光标处直接粘贴，需开启「辅助功能」", 1600},
    {"WithoutTargetOnlyCopies", true, false, true, false, "已复制；没能确定目标应用，请手动 ⌃V", 1000},
    {"WithoutTargetOrAccessibility", true, false, false, false, "已复制；没能确定目标应用，请手动 ⌃V", 1000},
    {"AutomaticPasteOff", false, true, true, false, "已复制到剪贴板", 1000},
};

INSTANTIATE_TEST_SUITE_P(Table, ConfirmOutcome, ::testing::ValuesIn(kConfirmCases),
                         [](const ::testing::TestParamInfo<ConfirmCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(ClipboardPanelControllerTest, MissingPayloadKeepsThePanelAndWritesNothing) {
    env->target = editor();
    controller->show();
    // Removed after show(), so the entry is still listed and selected while its content is gone;
    // the failure only comes up on confirming.
    ASSERT_TRUE(QFile::remove(first.payloadPath));
    controller->handleKey(Qt::Key_Return, Qt::NoModifier);
    EXPECT_EQ(controller->model().statusMessage(), QStringLiteral("内容已不在磁盘上"));
    EXPECT_TRUE(env->writes.isEmpty());
    EXPECT_TRUE(env->pastes.isEmpty());
    // No delayed hide: the panel stays open with the message, and the user can choose another
    // entry.
    EXPECT_FALSE(controller->hideTimer().isActive());
    EXPECT_TRUE(controller->isPanelVisible());
    EXPECT_EQ(controller->view().footerTexts(), (QStringList{"内容已不在磁盘上"}));
}

TEST_F(ClipboardPanelControllerTest, DelayedHideLeavesAPanelOpenedAgainAlone) {
    controller->show(); // no target: copy, hide 1.0 s later
    controller->handleKey(Qt::Key_Return, Qt::NoModifier);
    ASSERT_TRUE(controller->hideTimer().isActive());
    // Closes and reopens within the second before the delayed hide is due. A timer that outlived
    // hidePanel() and show() would shut the new presentation in the user's face.
    controller->hidePanel();
    controller->show();
    EXPECT_FALSE(controller->hideTimer().isActive()) << "the earlier presentation's hide is still pending";
    EXPECT_TRUE(controller->isPanelVisible());
    EXPECT_FALSE(controller->model().statusMessage());
}

TEST_F(ClipboardPanelControllerTest, DelayedHideRunsOnItsOwn) {
    settings->setPasteAutomatically(false);
    controller->show();
    controller->handleKey(Qt::Key_Return, Qt::NoModifier);
    EXPECT_TRUE(controller->isPanelVisible());
    // Lets the real timer run out in the event loop, unlike the table test that fires it by hand.
    // The wait limit has to be longer than the 1000 ms delay.
    ASSERT_TRUE(Desktop::waitUntil([&] { return !controller->isPanelVisible(); }));
    EXPECT_FALSE(controller->hasKeyMonitor());
}

TEST_F(ClipboardPanelControllerTest, FailedFetchIsToldInTheFooterNotShownAsAnEmptyHistory) {
    controller->show();
    Database& db = store->database();
    // Renaming the table makes queries on clip_item fail but keeps the rows, so renaming it back
    // later restores the full history.
    ASSERT_TRUE(db.execute(QStringLiteral("ALTER TABLE clip_item RENAME TO clip_item_gone;")));
    // Starts only now, so that the single line expected below must come from this reload.
    LogCapture log;
    controller->model().reload();
    EXPECT_TRUE(controller->model().items().isEmpty());
    ASSERT_TRUE(controller->model().fetchFailed());
    const QString message = controller->model().statusMessage().value_or(QString());
    EXPECT_TRUE(message.startsWith(QStringLiteral("读取历史失败："))) << message.toStdString();
    // An empty list with a failed fetch must not look like an empty history, or users would think
    // their entries were lost.
    EXPECT_FALSE(controller->view().isShowingEmptyState());
    EXPECT_EQ(controller->view().footerTexts(), QStringList{message});
    ASSERT_EQ(log.lines().size(), 1);
    EXPECT_TRUE(log.lines().first().startsWith(QStringLiteral("[Larkspan] 读取历史失败：")));

    // A fetch that works again lists the history and takes the message away.
    ASSERT_TRUE(db.execute(QStringLiteral("ALTER TABLE clip_item_gone RENAME TO clip_item;")));
    // The query is already empty at this point, so this also shows that setting an unchanged query
    // fetches again.
    controller->model().setQuery(QString());
    EXPECT_FALSE(controller->model().fetchFailed());
    EXPECT_EQ(previews(), (QStringList{"first", "second", "third"}));
    EXPECT_FALSE(controller->model().statusMessage());
}

TEST_F(ClipboardPanelControllerTest, FailedStoreCallsAreLogged) {
    env->target = editor();
    controller->show();
    ASSERT_TRUE(store->database().execute(QStringLiteral("ALTER TABLE clip_item RENAME TO clip_item_gone;")));
    // Takes the callbacks straight from the model, so each store call is reached without going
    // through keys. Confirm comes last, as it is the one expected to write and paste.
    const struct {
        std::function<void(const ClipItem&)> action;
        QString line;
    } cases[] = {
        {controller->model().onTogglePin, QStringLiteral("[Larkspan] 固定失败：")},
        {controller->model().onDelete, QStringLiteral("[Larkspan] 删除失败：")},
        {controller->model().onConfirm, QStringLiteral("[Larkspan] 更新使用时间失败：")},
    };
    for (const auto& c : cases) {
        // A new capture for each action, so the first line belongs to this action and not to the
        // one before.
        LogCapture log;
        c.action(first);
        // Fatal because first() on an empty list is undefined. Only the first line is compared, so
        // an action may log more after it.
        ASSERT_FALSE(log.lines().isEmpty()) << c.line.toStdString();
        EXPECT_TRUE(log.lines().first().startsWith(c.line)) << log.lines().first().toStdString();
    }
    // The paste itself still happens.
    ASSERT_EQ(env->writes.size(), 1);
    EXPECT_EQ(env->pastes.size(), 1);
}

TEST_F(ClipboardPanelControllerTest, ControlDigitPastesThatEntryWhateverTheSelection) {
    env->target = editor();
    controller->show();
    controller->model().select(1);
    // Digits count from one: 3 means index 2, while the selection stands at index 1. Pasting
    // "second" would mean that the selection had won.
    EXPECT_TRUE(controller->handleKey(Qt::Key_3, Qt::ControlModifier));
    ASSERT_EQ(env->writes.size(), 1);
    EXPECT_EQ(env->writes.first().first().data, QByteArray("third"));
    ASSERT_EQ(env->pastes.size(), 1);
    EXPECT_EQ(env->pastes.first().pid, editor().pid);
}

TEST_F(ClipboardPanelControllerTest, ControlDigitBeyondTheListDoesNothing) {
    controller->show();
    // Index 8 does not exist in a list of three, but the key still counts as handled and so does
    // not go on to the search field.
    EXPECT_TRUE(controller->handleKey(Qt::Key_9, Qt::ControlModifier));
    EXPECT_TRUE(env->writes.isEmpty());
    EXPECT_TRUE(controller->isPanelVisible());
}

TEST_F(ClipboardPanelControllerTest, PinKeepsTheSelectionOnTheMovedRow) {
    controller->show();
    controller->model().select(2);
    EXPECT_TRUE(controller->handleKey(Qt::Key_P, Qt::ControlModifier));
    // Pinned entries come before the others, so the row jumps from index 2 to 0. The selection
    // follows the entry, which is why the same key can undo the pin and bring both back to index
    // 2.
    EXPECT_EQ(previews(), (QStringList{"third", "first", "second"}));
    EXPECT_EQ(controller->model().selection(), 0);
    EXPECT_TRUE(controller->model().items().first().pinned);
    EXPECT_TRUE(controller->handleKey(Qt::Key_P, Qt::ControlModifier));
    EXPECT_EQ(previews(), (QStringList{"first", "second", "third"}));
    EXPECT_EQ(controller->model().selection(), 2);
    EXPECT_FALSE(controller->handleKey(Qt::Key_P, Qt::NoModifier)) << "a plain P types into the search field";
}

TEST_F(ClipboardPanelControllerTest, DeleteRemovesTheSelectedEntryAndClampsTheSelection) {
    controller->show();
    controller->model().select(2);
    EXPECT_TRUE(controller->handleKey(Qt::Key_Backspace, Qt::ControlModifier));
    // With index 2 gone, the last valid index is 1 and the selection drops to it. Deleting row 0
    // further down leaves the index alone, and "second" moves up into it.
    EXPECT_EQ(previews(), (QStringList{"first", "second"}));
    EXPECT_EQ(controller->model().selection(), 1);
    // Asks the store itself, since a row missing from the model alone could still be on disk.
    EXPECT_EQ(store->usage().items, 2);
    controller->model().select(0);
    controller->handleKey(Qt::Key_Backspace, Qt::ControlModifier);
    EXPECT_EQ(previews(), (QStringList{"second"}));
    EXPECT_EQ(controller->model().selection(), 0);
}

TEST_F(ClipboardPanelControllerTest, ArrowsTabAndEscape) {
    controller->show();
    EXPECT_TRUE(controller->handleKey(Qt::Key_Down, Qt::NoModifier));
    EXPECT_TRUE(controller->handleKey(Qt::Key_Down, Qt::NoModifier));
    // One press more than there are rows below: the selection goes 1, 2 and then stays at 2
    // without wrapping.
    EXPECT_TRUE(controller->handleKey(Qt::Key_Down, Qt::NoModifier));
    EXPECT_EQ(controller->model().selection(), 2);
    EXPECT_TRUE(controller->handleKey(Qt::Key_Tab, Qt::NoModifier));
    EXPECT_EQ(controller->model().filter(), ClipFilter::pinned);
    // Nothing is pinned, so this filter lists no entries; the selection is 0 even then.
    EXPECT_EQ(controller->model().selection(), 0);
    EXPECT_TRUE(controller->handleKey(Qt::Key_Backtab, Qt::ShiftModifier));
    // The first step back undoes the Tab, the second goes past the first filter and wraps round to
    // the last, file.
    EXPECT_TRUE(controller->handleKey(Qt::Key_Backtab, Qt::ShiftModifier));
    EXPECT_EQ(controller->model().filter(), ClipFilter::file);
    EXPECT_TRUE(controller->handleKey(Qt::Key_Escape, Qt::NoModifier));
    EXPECT_FALSE(controller->isPanelVisible());
    EXPECT_FALSE(controller->hasKeyMonitor());
}

TEST_F(ClipboardPanelControllerTest, KeysReachTheMonitorThroughTheSearchField) {
    controller->show();
    SearchField* field = &controller->view().searchField();
    // A window that is not active cannot give its field the keyboard focus, so this wait has to
    // come before the one for the focus.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&controller->panel()));
    // The field takes the focus on the next turn of the event loop.
    ASSERT_TRUE(Desktop::waitUntil([&] { return QApplication::focusWidget() == field; }, 2000))
        << "the search field has not got the focus";
    QTest::keyClick(field, Qt::Key_Down);
    EXPECT_EQ(controller->model().selection(), 1);
    QTest::keyClick(field, Qt::Key_Escape);
    EXPECT_FALSE(controller->isPanelVisible());
    // With the panel hidden and the monitor removed, keys go nowhere near the model.
    QTest::keyClick(field, Qt::Key_Up);
    // The selection was moved to 1 beforehand so that a leaked Up key would show as 0.
    EXPECT_EQ(controller->model().selection(), 1);
}

TEST_F(ClipboardPanelControllerTest, AnnotateAndRecognizeActOnImagesOnly) {
    // The 5 puts the image at row 0 and moves "first" to row 1.
    const ClipItem image = seed(*store, "截图 40×20", 5, ClipKind::image);
    QList<ClipItem> annotated;
    controller->onAnnotateItem = [&](const ClipItem& item) { annotated << item; };
    controller->show();
    controller->model().select(1); // "first", a text entry
    controller->model().annotateSelected();
    controller->model().recognizeSelected();
    EXPECT_TRUE(annotated.isEmpty());
    EXPECT_TRUE(env->recognized.isEmpty());
    // An action that does not apply is ignored and must not close the panel either.
    EXPECT_TRUE(controller->isPanelVisible());

    controller->model().select(0);
    controller->model().recognizeSelected();
    ASSERT_EQ(env->recognized.size(), 1);
    // Recognition gets the bytes stored on disk, not the preview text.
    EXPECT_EQ(env->recognized.first(), BlobStore::loadPayload(image.payloadPath).first().data);
    EXPECT_FALSE(controller->isPanelVisible());

    // Recognising hid the panel. Showing it again selects row 0, the image, so no select() is
    // needed before annotating.
    controller->show();
    controller->model().annotateSelected();
    ASSERT_EQ(annotated.size(), 1);
    EXPECT_EQ(annotated.first().id, image.id);
    EXPECT_FALSE(controller->isPanelVisible());
    EXPECT_FALSE(controller->hasKeyMonitor());
}

TEST_F(ClipboardPanelControllerTest, RecognizingAnImageWhosePayloadIsGoneSaysWhy) {
    const ClipItem image = seed(*store, "截图 40×20", 5, ClipKind::image);
    ASSERT_TRUE(QFile::remove(image.payloadPath));
    controller->show();
    controller->model().select(0);
    controller->model().recognizeSelected();
    EXPECT_TRUE(env->recognized.isEmpty());
    // The panel closes even though recognition cannot start, so the reason has to appear in a
    // window of its own.
    EXPECT_FALSE(controller->isPanelVisible());
    QStringList shown;
    // The alert is a separate top-level window, found by type. The call returns a list of its own,
    // so closing a box inside the loop does not disturb the iteration.
    for (QWidget* window : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<Alert*>(window); box && box->isVisible()) {
            shown << box->titleLabel()->text() + u'|' + box->messageView()->toPlainText();
            box->close();
        }
    EXPECT_EQ(shown, QStringList{QStringLiteral("无法识别文字|内容已不在磁盘上")});
    // Carries out deletions queued with deleteLater() now, so that a closed alert does not linger
    // into the next test.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(ClipboardPanelControllerTest, TargetThatIsLarkspanOrGoneIsAskedForAgain) {
    RunningApplication own = editor();
    own.bundleIdentifier = Bundle::identifier();
    env->target = own;
    controller->show();
    RunningApplication other = editor();
    other.bundleIdentifier = QStringLiteral("org.example.other");
    env->target = other;
    // The remembered target carries this application's own identifier, so it is dropped and the
    // environment is asked again, which now answers with the other one.
    EXPECT_EQ(controller->resolvedTarget()->bundleIdentifier, other.bundleIdentifier);

    RunningApplication gone = editor();
    // Same pid but another start time, as after the system has reused the number. The 1 only
    // stands in when the start time cannot be read.
    gone.startTime = gone.startTime.value_or(1) + 12345; // the pid now belongs to another process
    env->target = gone;
    controller->show();
    // Asking again now yields nothing, so a result could only be the stale target.
    env->target = std::nullopt;
    EXPECT_FALSE(controller->resolvedTarget());

    env->target = editor();
    controller->show();
    env->target = std::nullopt;
    // The environment still knows no target, so this one must be the target remembered by show().
    // Compare the case above, where the remembered process was gone.
    ASSERT_TRUE(controller->resolvedTarget()) << "a live remembered target is used";
}

TEST_F(ClipboardPanelControllerTest, ViewShowsEmptyStatesAndCount) {
    controller->show();
    HistoryView& view = controller->view();
    EXPECT_FALSE(view.isShowingEmptyState());
    controller->model().setQuery(QStringLiteral("no such entry"));
    EXPECT_TRUE(view.isShowingEmptyState());
    // Clears the query first, so that the filter alone is what empties the list: none of the
    // seeded entries is an image.
    controller->model().setQuery(QString());
    controller->model().setFilter(ClipFilter::image);
    EXPECT_TRUE(view.isShowingEmptyState());
    EXPECT_EQ(view.footerTexts().size(), 6);
    controller->model().setStatusMessage(QStringLiteral("已复制到剪贴板"));
    // A status message takes the place of all six regular footer texts and is not added to them.
    EXPECT_EQ(view.footerTexts(), (QStringList{"已复制到剪贴板"}));
}

TEST_F(ClipboardPanelControllerTest, KeysBelongToTheInputMethodWhileItComposes) {
    controller->show();
    SearchField& field = controller->view().searchField();
    // Preedit text without a commit string puts the field in the middle of a composition.
    QInputMethodEvent composing(QStringLiteral("ni"), {});
    QCoreApplication::sendEvent(&field, &composing);
    ASSERT_TRUE(field.isComposing());
    // False leaves the key to the input method, where Return, arrows and Escape work on the
    // candidates. Handling them here would paste, move the selection or close the panel during
    // typing.
    EXPECT_FALSE(controller->handleKey(Qt::Key_Return, Qt::NoModifier));
    EXPECT_FALSE(controller->handleKey(Qt::Key_Down, Qt::NoModifier));
    EXPECT_FALSE(controller->handleKey(Qt::Key_Escape, Qt::NoModifier));
    EXPECT_TRUE(env->writes.isEmpty());
    EXPECT_TRUE(controller->isPanelVisible());
    EXPECT_EQ(controller->model().selection(), 0);

    // The preedit text is empty and a commit string is set, which ends the composition and enters
    // the character.
    QInputMethodEvent commit;
    commit.setCommitString(QStringLiteral("你"));
    QCoreApplication::sendEvent(&field, &commit);
    EXPECT_FALSE(field.isComposing());
    EXPECT_EQ(controller->model().query(), QStringLiteral("你")) << "the committed text searches";
    EXPECT_TRUE(controller->handleKey(Qt::Key_Escape, Qt::NoModifier));
}

TEST_F(ClipboardPanelControllerTest, ReopenedPanelShowsItsFirstRow) {
    // With these there are 63 entries. Values from 100 up keep the fillers below the three seeded
    // ones.
    for (int i = 0; i < 60; ++i)
        seed(*store, QStringLiteral("filler %1").arg(i), 100 + i);
    controller->show();
    QApplication::processEvents();
    // Fifty steps from row 0 reach row 50, far more than fits into the panel, so the list has to
    // scroll.
    for (int i = 0; i < 50; ++i)
        controller->handleKey(Qt::Key_Down, Qt::NoModifier);
    QScrollBar* bar = controller->view().list().verticalScrollBar();
    ASSERT_TRUE(Desktop::waitUntil([&] { return bar->value() > 0; }, 2000)) << "the selection scrolled the list";
    controller->handleKey(Qt::Key_Escape, Qt::NoModifier);
    controller->show();
    QApplication::processEvents();
    EXPECT_EQ(controller->model().selection(), 0);
    // Selection and scroll position are separate: row 0 could be selected while the view still
    // stood at the old offset. The scroll bar is the same object as before, as the view is reused
    // between openings.
    EXPECT_EQ(bar->value(), 0);
}

} // namespace
