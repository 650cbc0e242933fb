/*
 * Runs the settings window on a live X server and checks what a user would get from it. xdotool
 * sends pointer and key events through the server, so their effects arrive later, and the tests
 * poll with Desktop::waitUntil before they compare anything. Most tests click a hot-key field,
 * wait until it records, send a combination, then look at the stored binding, the row's message or
 * the action that fired. The fixture wires settings, store, hot-key manager and view together and
 * feeds stored bindings back to the manager, so one key press travels the whole way from the field
 * to a live registration.
 */
#include "UI/SettingsView.h"

#include "Platform/KeyboardGrab.h"
#include "Platform/UserDefaults.h"
#include "Platform/WindowSystem.h"
#include "Shared/AppSettings.h"
#include "Shared/HotkeyCenter.h"
#include "Shared/HotkeyManager.h"
#include "Storage/ClipStore.h"
#include "UI/HotkeyRecorderView.h"
#include "UI/HotkeyRow.h"
#include "UI/PanelStyle.h"
#include "UI/PanelTestSupport.h"
#include "UI/SettingsController.h"
#include "support/Desktop.h"
#include "support/ForeignGrab.h"
#include "support/LabelInk.h"
#include "support/TestEnvironment.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QScrollArea>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// A fatal assertion returns from this helper alone: the calling test goes on unless it wraps the
// call in ASSERT_NO_FATAL_FAILURE.
void xdotool(const QStringList& args) {
    const auto result = Desktop::run(QStringLiteral("xdotool"), args);
    ASSERT_EQ(result.exitCode, 0) << args.join(u' ').toStdString() << ": " << result.err.toStdString();
}

// Builds a fresh window per test over its own settings domain and store. The hot-key center,
// keyboard grab and window system are shared objects the fixture does not own, so TearDown has to
// give back what was registered there.
class SettingsViewX11Test : public ::testing::Test {
protected:
    void SetUp() override {
        // The file has to go before UserDefaults opens the domain, or bindings stored by an
        // earlier test would be the starting point of this one.
        QFile::remove(UserDefaults::filePath(kDomain));
        m_defaults = std::make_unique<UserDefaults>(kDomain);
        m_settings = std::make_unique<AppSettings>(*m_defaults, true);
        // The limit is 100 while 120 rows are seeded below. Seeding does not trim, and the
        // max-items test counts on that: it starts from 120 rows and steps the limit from 100 to
        // 50.
        m_settings->setMaxItems(100);
        auto opened = ClipStore::open(TestEnvironment::makeFolder(QStringLiteral("settings-store")));
        ASSERT_TRUE(opened.hasValue());
        m_store = std::move(*opened);
        // The last argument falls from 120 for "clip 0" to 1 for "clip 119", so no two rows share
        // a value.
        for (int i = 0; i < 120; ++i)
            PanelTest::seed(*m_store, QStringLiteral("clip %1").arg(i), 120 - i);
        m_manager = std::make_unique<HotkeyManager>(HotkeyCenter::shared());
        // Fired actions pile up in m_actions for the length of a test; a check that nothing fired
        // has to clear the list first.
        m_manager->onAction = [this](HotkeyAction action) { m_actions << action; };
        m_manager->apply(m_settings->hotkeys());
        // What the application does with a stored binding: register it at once.
        QObject::connect(m_settings.get(), &AppSettings::hotkeysChanged, m_manager.get(),
                         [this](const AppSettings::Hotkeys& hotkeys) { m_manager->apply(hotkeys); });
        // The view works on the fixture's own settings, store and manager, so these are built
        // before it and outlive it in TearDown.
        m_view = std::make_unique<SettingsView>(*m_settings, m_store.get(), QStringLiteral("/srv/history"),
                                                *m_manager, KeyboardGrab::shared(), WindowSystem::shared(),
                                                [] { return true; });
        m_view->show();
        m_view->activateWindow();
        // xdotool's key presses go to whatever window has the focus, so no test may begin before
        // this one is active.
        ASSERT_TRUE(QTest::qWaitForWindowActive(m_view.get()));
    }
    void TearDown() override {
        // The view goes first, while the manager and settings it was given still exist. The
        // registrations are then taken out of the shared center one action at a time, because they
        // would otherwise stay there for the next test.
        m_view.reset();
        for (HotkeyAction action : HotkeyActions::all)
            HotkeyCenter::shared().unregisterHotkey(HotkeyManager::identifier(action));
        m_manager.reset();
    }

    // Uses EXPECT because gtest's fatal assertions need a function returning void. The test is
    // marked failed but the null pointer is still returned, so callers check it before use.
    template <typename T> T* find(const QString& name) {
        T* widget = m_view->findChild<T*>(name);
        EXPECT_NE(widget, nullptr) << name.toStdString();
        return widget;
    }
    // A real click of the pointer in the middle of the widget.
    void click(QWidget* widget) {
        // The widget may lie outside the scrolled part of the window, where a click would miss it.
        // Scrolling comes first and its events are processed, so that mapToGlobal below gives the
        // position after the scroll.
        m_view->findChild<QScrollArea*>()->ensureWidgetVisible(widget);
        QCoreApplication::processEvents();
        const QPoint p = widget->mapToGlobal(widget->rect().center());
        // Not --sync: it waits forever when the pointer is already there. The server keeps the order.
        xdotool({"mousemove", QString::number(p.x()), QString::number(p.y())});
        xdotool({"click", "1"});
    }
    // A click on a hot-key field, and the wait until it records.
    void startRecording(HotkeyRecorderView* field) {
        // Keys sent before recording begins would not be taken as a combination, so the wait
        // belongs to the click. Callers wrap this in ASSERT_NO_FATAL_FAILURE to stop when it
        // fails.
        click(field);
        ASSERT_TRUE(Desktop::waitUntil([&] { return field->recorder().isRecording(); }));
    }
    // Looks for the action anywhere in the list, so an earlier press of the same hot key also
    // satisfies it; other actions in the list do no harm.
    bool waitForAction(HotkeyAction action, int timeoutMs = 3000) {
        return Desktop::waitUntil([&] { return m_actions.contains(action); }, timeoutMs);
    }
    void screenshot(const QString& name) {
        // Let the layout follow a message line that was just shown.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        // Pictures go to XENV_DIR when it is set, else to /tmp. QWidget::grab renders the widget
        // itself, so windows lying over it do not appear.
        const QString folder = qEnvironmentVariable("XENV_DIR", QStringLiteral("/tmp"));
        m_view->grab().save(folder + QLatin1Char('/') + name);
    }

    // Tests open a second UserDefaults on this domain to read back what was really stored, apart
    // from the instance the settings use.
    static inline const QString kDomain = QStringLiteral("test.settings.window");
    // Members are destroyed in reverse order, so the settings go before the defaults they were
    // built on. Keep that order when adding members.
    std::unique_ptr<UserDefaults> m_defaults;
    std::unique_ptr<AppSettings> m_settings;
    std::unique_ptr<ClipStore> m_store;
    std::unique_ptr<HotkeyManager> m_manager;
    std::unique_ptr<SettingsView> m_view;
    QList<HotkeyAction> m_actions;
};

TEST_F(SettingsViewX11Test, RecordingControlShiftF9UnderTheKeyboardGrabStoresAndRegistersItAtOnce) {
    auto* recorder = find<HotkeyRecorderView>(QStringLiteral("recorder.history"));
    ASSERT_NE(recorder, nullptr);
    screenshot(QStringLiteral("settings-top.png"));
    ASSERT_NO_FATAL_FAILURE(startRecording(recorder));
    // While a field records, the whole keyboard is grabbed; that is how a combination reaches it
    // even when another client has claimed it.
    EXPECT_TRUE(KeyboardGrab::shared().isHeld());
    screenshot(QStringLiteral("settings-recording.png"));

    xdotool({"key", "ctrl+shift+F9"});
    ASSERT_TRUE(Desktop::waitUntil([&] {
        // 0x1200 is control (0x1000) plus shift (0x200), and 101 is the key code this program uses
        // for F9.
        return m_settings->binding(HotkeyAction::history) == HotkeyBinding{101, 0x1200};
    })) << find<QLabel>(QStringLiteral("message.history"))->text().toStdString();
    EXPECT_FALSE(recorder->recorder().isRecording());
    EXPECT_FALSE(KeyboardGrab::shared().isHeld());
    // The stored text is the key code and the modifiers in decimal: 0x1200 is 4608, giving
    // "101:4608".
    EXPECT_EQ(
        UserDefaults(kDomain).dictionary(QStringLiteral("hotkey.bindings"))->value(QStringLiteral("history")),
        QVariant(QStringLiteral("101:4608")));

    // The new combination is live, the old one is free.
    ASSERT_TRUE(Desktop::waitUntil([&] {
        // Storing and registering are separate steps. Waiting for the active binding keeps the
        // next press from arriving before the combination is registered.
        return m_manager->active().value(HotkeyAction::history) == HotkeyBinding{101, 0x1200};
    }));
    xdotool({"key", "ctrl+shift+F9"});
    EXPECT_TRUE(waitForAction(HotkeyAction::history));
    // The press above left the history action in the list, which would make the emptiness check
    // below fail for the wrong reason.
    m_actions.clear();
    xdotool({"key", "super+shift+v"});
    // There is no event to wait for when nothing should happen, so the test allows a fixed 300 ms
    // for a stray action to arrive.
    QTest::qWait(300);
    EXPECT_TRUE(m_actions.isEmpty());
}

TEST_F(SettingsViewX11Test, ACombinationAnotherClientGrabbedReachesTheRecorderAndIsRefused) {
    // 0x1800 is control (0x1000) plus option (0x800). The object is a named local so that it lives
    // to the end of the test; a temporary would be gone before the first key press.
    const ForeignGrab other(40, 0x1800); // ⌃⌥K
    ASSERT_EQ(other.status(), 0);
    auto* recorder = find<HotkeyRecorderView>(QStringLiteral("recorder.region"));
    ASSERT_NE(recorder, nullptr);
    ASSERT_NO_FATAL_FAILURE(startRecording(recorder));
    // Without the keyboard grab the other client's passive grab would take these keys.
    xdotool({"key", "ctrl+alt+k"});
    auto* message = find<QLabel>(QStringLiteral("message.region"));
    // The wait is on the message because the binding is expected not to change, and an unchanged
    // value cannot show that the key press has been handled.
    ASSERT_TRUE(Desktop::waitUntil([&] { return !message->isHidden(); }))
        << "recording " << recorder->recorder().isRecording() << " grab " << KeyboardGrab::shared().isHeld()
        << " binding " << m_settings->binding(HotkeyAction::region).storedText().toStdString();
    EXPECT_EQ(message->text(), QStringLiteral("「⌃⌥K」被别的应用占用了，换一个"));
    EXPECT_EQ(m_settings->binding(HotkeyAction::region), HotkeyActions::defaultBinding(HotkeyAction::region));
    screenshot(QStringLiteral("settings-refused.png"));

    // Escape after another click leaves everything as it was.
    ASSERT_NO_FATAL_FAILURE(startRecording(recorder));
    xdotool({"key", "Escape"});
    ASSERT_TRUE(Desktop::waitUntil([&] { return !recorder->recorder().isRecording(); }));
    EXPECT_FALSE(KeyboardGrab::shared().isHeld());
    EXPECT_EQ(m_settings->binding(HotkeyAction::region), HotkeyActions::defaultBinding(HotkeyAction::region));
}

// Print, the screenshot key, records for a capture alone or with modifiers. Alone it is held by
// the window manager here (openbox launches its screenshot tool with it), and the row says so;
// with Control or Shift it is stored, grabbed and fires.
TEST_F(SettingsViewX11Test, PrintRecordsForCapturesAndItsCombinationsRegisterAndFire) {
    auto* recorder = find<HotkeyRecorderView>(QStringLiteral("recorder.fullScreen"));
    auto* message = find<QLabel>(QStringLiteral("message.fullScreen"));
    ASSERT_TRUE(recorder && message);
    // Ends when the field stops recording, which happens for a refused combination as well as a
    // stored one. The caller tells them apart by the message and the binding. The assertions leave
    // just the lambda, hence the wrapper around each call.
    const auto record = [&](const QString& keys) {
        ASSERT_NO_FATAL_FAILURE(startRecording(recorder));
        xdotool({"key", keys});
        ASSERT_TRUE(Desktop::waitUntil([&] { return !recorder->recorder().isRecording(); }))
            << keys.toStdString() << " was not taken";
    };

    ASSERT_NO_FATAL_FAILURE(record(QStringLiteral("Print")));
    // Checked without a further wait: the refusal has to be visible by the time recording has
    // ended.
    EXPECT_FALSE(message->isHidden());
    EXPECT_EQ(message->text(), QStringLiteral("「Print」被别的应用占用了，换一个"));
    screenshot(QStringLiteral("settings-print-taken.png"));

    ASSERT_NO_FATAL_FAILURE(record(QStringLiteral("ctrl+Print")));
    const HotkeyBinding controlPrint{HotkeyBinding::printKey, HotkeyBinding::control};
    ASSERT_EQ(m_settings->binding(HotkeyAction::fullScreen), controlPrint) << message->text().toStdString();
    // The refusal of plain Print must not stay on the row once a combination has been accepted.
    EXPECT_TRUE(message->isHidden());
    // Print has key code 112 here and control alone is 0x1000, or 4096, so the stored text is
    // "112:4096".
    EXPECT_EQ(UserDefaults(kDomain)
                  .dictionary(QStringLiteral("hotkey.bindings"))
                  ->value(QStringLiteral("fullScreen")),
              QVariant(QStringLiteral("112:4096")));
    ASSERT_TRUE(Desktop::waitUntil(
        [&] { return m_manager->active().value(HotkeyAction::fullScreen) == controlPrint; }));
    screenshot(QStringLiteral("settings-print-recorded.png"));
    xdotool({"key", "ctrl+Print"});
    EXPECT_TRUE(waitForAction(HotkeyAction::fullScreen));

    // Shift+Print for the region: a capture takes Print with any modifiers.
    auto* region = find<HotkeyRecorderView>(QStringLiteral("recorder.region"));
    ASSERT_NO_FATAL_FAILURE(startRecording(region));
    xdotool({"key", "shift+Print"});
    const HotkeyBinding shiftPrint{HotkeyBinding::printKey, HotkeyBinding::shift};
    // One wait covers both steps, since a binding becomes active after it has been stored. The
    // second press below then has something to fire.
    ASSERT_TRUE(Desktop::waitUntil([&] {
        return m_manager->active().value(HotkeyAction::region) == shiftPrint;
    })) << find<QLabel>(QStringLiteral("message.region"))->text().toStdString();
    xdotool({"key", "shift+Print"});
    EXPECT_TRUE(waitForAction(HotkeyAction::region));

    // The history takes Print only with ⌘, ⌥ or ⌃, and says why.
    auto* history = find<HotkeyRecorderView>(QStringLiteral("recorder.history"));
    ASSERT_NO_FATAL_FAILURE(startRecording(history));
    // Shift+Print belongs to the region by now, yet the expected text gives the history's modifier
    // rule and not a conflict with the other row.
    xdotool({"key", "shift+Print"});
    auto* historyMessage = find<QLabel>(QStringLiteral("message.history"));
    ASSERT_TRUE(Desktop::waitUntil([&] { return !historyMessage->isHidden(); }));
    EXPECT_EQ(historyMessage->text(), QStringLiteral("「⇧Print」只能用来截图，打开剪贴板历史要有 ⌘ / ⌃ / ⌥"));
    EXPECT_EQ(m_settings->binding(HotkeyAction::history),
              HotkeyActions::defaultBinding(HotkeyAction::history));
}

// Delete alone resets; Control+Alt+Delete is a combination the session keeps, refused with
// its reason, and the stored binding stays.
TEST_F(SettingsViewX11Test, ControlAltDeleteIsRefusedAsReservedAndDeleteAloneResets) {
    // Starting from a binding the test set itself keeps two results apart: a refusal must leave
    // this one, and Delete must bring back the default.
    const HotkeyBinding custom{101, HotkeyBinding::control | HotkeyBinding::shift};
    m_settings->setBinding(custom, HotkeyAction::region);
    QCoreApplication::processEvents();
    auto* recorder = find<HotkeyRecorderView>(QStringLiteral("recorder.region"));
    auto* message = find<QLabel>(QStringLiteral("message.region"));
    ASSERT_TRUE(recorder && message);
    ASSERT_NO_FATAL_FAILURE(startRecording(recorder));
    xdotool({"key", "ctrl+alt+Delete"});
    ASSERT_TRUE(Desktop::waitUntil([&] { return !message->isHidden(); }))
        << "recording " << recorder->recorder().isRecording();
    EXPECT_EQ(message->text(), QStringLiteral("「⌃⌥⌦」被注销与关机（Ctrl+Alt+Delete）占着，换个组合"));
    EXPECT_EQ(m_settings->binding(HotkeyAction::region), custom);
    screenshot(QStringLiteral("settings-control-alt-delete.png"));

    ASSERT_NO_FATAL_FAILURE(startRecording(recorder));
    // The same key as in the refused combination, without modifiers. Here the binding does change,
    // so the wait can be on its value.
    xdotool({"key", "Delete"});
    ASSERT_TRUE(Desktop::waitUntil([&] {
        return m_settings->binding(HotkeyAction::region) ==
               HotkeyActions::defaultBinding(HotkeyAction::region);
    }));
    EXPECT_TRUE(message->isHidden());
}

// Control+Alt+F1 never records silently. The server keeps its press (it switches to a text
// console) and passes the release, which the field takes for the combination; the row names
// the console switch.
TEST_F(SettingsViewX11Test, ControlAltF1IsRefusedAsTheConsoleSwitch) {
    auto* recorder = find<HotkeyRecorderView>(QStringLiteral("recorder.window"));
    auto* message = find<QLabel>(QStringLiteral("message.window"));
    ASSERT_TRUE(recorder && message);
    const QString reserved = QStringLiteral("「⌃⌥F1」被切换到文字终端（Ctrl+Alt+F1–F12）占着，换个组合");
    ASSERT_NO_FATAL_FAILURE(startRecording(recorder));
    xdotool({"key", "ctrl+alt+F1"});
    ASSERT_TRUE(Desktop::waitUntil([&] { return !message->isHidden(); }))
        << "recording " << recorder->recorder().isRecording();
    EXPECT_EQ(message->text(), reserved);
    EXPECT_EQ(m_settings->binding(HotkeyAction::window), HotkeyActions::defaultBinding(HotkeyAction::window));
}

// Tab into a hot-key field draws its ring in the accent colour; the next field keeps its plain
// border. Screenshot: settings-hotkey-focus.png, four times as large.
TEST_F(SettingsViewX11Test, TabIntoAHotkeyFieldShowsItsFocusRing) {
    auto* field = find<HotkeyRecorderView>(QStringLiteral("recorder.region"));
    auto* other = find<HotkeyRecorderView>(QStringLiteral("recorder.window"));
    ASSERT_TRUE(field && other);
    // Finds the widget from which one Tab leads to the field. The focus chain also holds hidden
    // widgets and ones that Tab skips, so the walk goes back past them.
    QWidget* before = field->previousInFocusChain();
    while (before && !(before->isVisible() && before->focusPolicy() & Qt::TabFocus))
        before = before->previousInFocusChain();
    ASSERT_TRUE(before);
    m_view->findChild<QScrollArea*>()->ensureWidgetVisible(field);
    // Focus is placed by code on the neighbour alone; the step into the field is a real Tab, so
    // the field gets its focus the way a keyboard user gives it.
    before->setFocus(Qt::TabFocusReason);
    xdotool({"key", "Tab"});
    ASSERT_TRUE(Desktop::waitUntil([&] { return field->hasFocus(); }));
    // Reaching a field by keyboard must not start recording, or the next Tab would be taken as a
    // hot key.
    EXPECT_FALSE(field->recorder().isRecording());

    // Across the left edge, half-way down: the pixel nearest the accent colour.
    const QColor accent = PanelStyle::accent(field->palette());
    // Sum of the three channel differences, from 0 for equal colours to 765 for black against
    // white.
    const auto distance = [](const QColor& a, const QColor& b) {
        return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
    };
    // Looks at the first four columns at mid-height and keeps the closest match, so the check does
    // not hang on which column the border falls in or how its edge is smoothed.
    const auto edge = [&](const QImage& shot, const QRect& box) {
        QColor best = shot.pixelColor(box.left(), box.center().y());
        for (int x = box.left(); x < box.left() + 4; ++x)
            if (distance(shot.pixelColor(x, box.center().y()), accent) < distance(best, accent))
                best = shot.pixelColor(x, box.center().y());
        return best;
    };
    // A difference of 19 in each channel sums to 57 and counts as near; 20 in each makes 60 and
    // does not.
    const auto near = [&](const QColor& a, const QColor& b) { return distance(a, b) < 60; };
    QImage shot;
    QRect box, otherBox;
    // The screen follows the focus change with a delay, so positions and picture are taken anew on
    // each try. The last ones stay in box, otherBox and shot for the checks below.
    const bool ring = Desktop::waitUntil(
        [&] {
            QCoreApplication::processEvents();
            box = LabelInk::onScreen(*field);
            otherBox = LabelInk::onScreen(*other);
            shot = Desktop::grabScreen();
            return near(edge(shot, box), accent);
        },
        5000, 100);
    // Saved before the expectations, with both fields in one picture, so it exists for a failed
    // run too.
    LabelInk::saveEnlarged(shot, box.united(otherBox).adjusted(-6, -6, 6, 6),
                           QStringLiteral("settings-hotkey-focus.png"));
    EXPECT_TRUE(ring) << "edge " << edge(shot, box).name().toStdString() << ", accent "
                      << accent.name().toStdString();
    // The counter-check from the same picture: without it, a style that gave all fields an accent
    // border would pass.
    EXPECT_FALSE(near(edge(shot, otherBox), accent)) << edge(shot, otherBox).name().toStdString();
}

TEST_F(SettingsViewX11Test, OneClickDownOnMaxItemsDeletesTheOldestRowsAndTheUsageLineShowsIt) {
    auto* usage = find<QLabel>(QStringLiteral("usageText"));
    ASSERT_NE(usage, nullptr);
    EXPECT_TRUE(usage->text().startsWith(QStringLiteral("120 条 · ")));
    click(find<QWidget>(QStringLiteral("stepper.maxItems.down")));
    // One step takes the limit from 100 to 50, so 70 of the 120 rows have to go.
    ASSERT_TRUE(Desktop::waitUntil([&] { return m_settings->maxItems() == 50; }));
    // Not polled: the store must already be trimmed when the new limit can be read.
    EXPECT_EQ(m_store->usage().items, 50);
    // The rows go at once; the files of many rows a moment later, and the line follows them.
    EXPECT_TRUE(usage->text().startsWith(QStringLiteral("50 条 · ")));
    // The count settles first and the byte total later, as files are removed. The expected text is
    // built again from the current usage on each try, so both sides may move until they agree.
    EXPECT_TRUE(Desktop::waitUntil([&] {
        return usage->text() == SettingsController::usageText(50, m_store->usage().bytes);
    })) << usage->text().toStdString();
    EXPECT_EQ(find<QLabel>(QStringLiteral("stepper.maxItems.value"))->text(), QStringLiteral("50"));
    screenshot(QStringLiteral("settings-retention.png"));
    auto* scroll = m_view->findChild<QScrollArea*>();
    scroll->ensureWidgetVisible(find<QWidget>(QStringLiteral("clearAll")));
    QCoreApplication::processEvents();
    screenshot(QStringLiteral("settings-bottom.png"));
}

} // namespace

// At the default font a hot-key field shows the longest key names whole: inside its rounded
// border, wide enough by the font's own measure, and inside the window. Screenshots:
// settings-hotkey-field-<action>.png, four times as large.
TEST_F(SettingsViewX11Test, HotkeyFieldsShowTheLongestKeyNamesWhole) {
    constexpr std::uint32_t everyModifier =
        HotkeyBinding::control | HotkeyBinding::option | HotkeyBinding::shift | HotkeyBinding::command;
    // The first code is the largest 32-bit value. It has no key name, so the field falls back to
    // the numeric form, which makes the longest text of the four.
    const std::pair<HotkeyAction, HotkeyBinding> bindings[] = {
        {HotkeyAction::history, {4294967295u, everyModifier}}, // "⌃⌥⇧⌘键码 4294967295"
        {HotkeyAction::fullScreen, {90, everyModifier}},       // F20
        {HotkeyAction::region, {49, everyModifier}},           // 空格
        {HotkeyAction::window, {20, HotkeyBinding::shift | HotkeyBinding::command}},
    };
    // Set directly, without recording, because a code such as 4294967295 cannot be typed.
    for (const auto& [action, binding] : bindings)
        m_settings->setBinding(binding, action);
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();

    auto* scroll = m_view->findChild<QScrollArea*>();
    ASSERT_TRUE(scroll);
    // Taken once before the loop: scrolling moves the fields, while the viewport stays where it
    // is.
    const QRect viewport = LabelInk::onScreen(*scroll->viewport());
    // The width check and the ink check both measure with this font, so it has to match the one
    // the fields draw their text in.
    const QFont font = PanelStyle::font(12, QFont::Medium);
    // Faults are gathered over all the bindings and reported together at the end, so one bad field
    // does not hide the next.
    QStringList faults;
    for (const auto& [action, binding] : bindings) {
        auto* field = find<HotkeyRecorderView>(QStringLiteral("recorder.") + HotkeyActions::rawValue(action));
        ASSERT_TRUE(field);
        scroll->ensureWidgetVisible(field);
        const QString text = binding.displayString();
        ASSERT_EQ(field->recorder().binding, binding);
        // The field's own room beside the text: its border and rounding.
        EXPECT_LE(QFontMetrics(font).horizontalAdvance(text) + HotkeyRecorderView::textRoom, field->width())
            << text.toStdString();
        // Drawn: once the window shows the field where it now is.
        QImage shot;
        QRect box;
        // Repeats until two grabs in a row agree inside the field's box, which means scrolling and
        // repainting have settled. The first try cannot succeed, as there is no earlier picture.
        // The result is not checked: after a timeout the last picture is judged as it is.
        Desktop::waitUntil(
            [&] {
                QCoreApplication::processEvents();
                box = LabelInk::onScreen(*field);
                const QImage now = Desktop::grabScreen();
                const bool same = !shot.isNull() && now.copy(box) == shot.copy(box);
                shot = now;
                return same;
            },
            5000, 100);
        EXPECT_TRUE(viewport.contains(box)) << text.toStdString() << " at " << box.x() << "," << box.y()
                                            << " " << box.width() << "×" << box.height();
        // Inside the border, 1.5 wide at most, and clear of it.
        const QRect inside = box.adjusted(3, 3, -3, -3);
        // The pixel just inside the left border at mid-height serves as the background colour, so
        // that spot has to be free of text.
        faults << LabelInk::textFaults(shot, inside, shot.pixelColor(inside.left() + 1, inside.center().y()),
                                       text, font, 2, text);
        LabelInk::saveEnlarged(
            shot, box.adjusted(-4, -4, 4, 4),
            QStringLiteral("settings-hotkey-field-%1.png").arg(HotkeyActions::rawValue(action)));
    }
    EXPECT_TRUE(faults.isEmpty()) << faults.join(u'\n').toStdString();
}
