/*
 * Exercises one row of the hotkey settings from a candidate combination to the stored binding. The
 * row checks the candidate against the modifier rules, the other actions and the desktop's own
 * shortcuts, then tries a grab, and only then stores it. It shows its own refusal first and the
 * manager's registration message otherwise. Settings, center and manager are the real classes;
 * only the grabber is replaced, by one that logs calls and can pretend that a combination is
 * taken.
 */
#include "UI/HotkeyRowController.h"

#include "Platform/HotkeyGrabber.h"
#include "Platform/UserDefaults.h"
#include "Shared/AppSettings.h"
#include "Shared/HotkeyCenter.h"
#include "Shared/HotkeyManager.h"

#include <QFile>

#include <gtest/gtest.h>

namespace {

// Records grabs and releases; combinations in `taken` belong to another client.
class RecordingGrabber final : public HotkeyGrabber {
public:
    int grab(std::uint32_t identifier, std::uint32_t keyCode, std::uint32_t modifiers) override {
        // Logged before the outcome is known, so refused attempts show up too. The key:modifiers
        // part has the form of storedText, which lets the tests compare against it directly.
        calls << QStringLiteral("grab %1 %2:%3").arg(identifier).arg(keyCode).arg(modifiers);
        return taken.contains({keyCode, modifiers}) ? badAccess : success;
    }
    void ungrab(std::uint32_t identifier) override { calls << QStringLiteral("ungrab %1").arg(identifier); }

    QStringList calls;
    QSet<HotkeyBinding> taken;
};

// Gives each test in the process its own settings domain, so no test sees the bindings another has
// stored.
int domainCounter = 0;

class HotkeyRowControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_domain = QStringLiteral("test.hotkeyrow.%1").arg(++domainCounter);
        // The counter starts over with each run, so a file left by an earlier one may carry the
        // same name. It has to go before UserDefaults opens the domain.
        QFile::remove(UserDefaults::filePath(m_domain));
        m_defaults = std::make_unique<UserDefaults>(m_domain);
        m_settings = std::make_unique<AppSettings>(*m_defaults, true);
    }
    // What the next launch reads from the settings file.
    std::optional<QVariantMap> storedBindings() {
        // A second UserDefaults on the same domain reads what reached the file rather than what
        // m_defaults holds in memory. The result is empty when no binding has been stored.
        UserDefaults reopened(m_domain);
        return reopened.dictionary(QStringLiteral("hotkey.bindings"));
    }

    QString m_domain;
    std::unique_ptr<UserDefaults> m_defaults;
    std::unique_ptr<AppSettings> m_settings;
    RecordingGrabber m_grabber;
    // Declared between the grabber it refers to and the manager that refers to it. Members are
    // built in this order and destroyed in reverse, so reordering them would leave a reference to
    // an object that does not exist yet or any more.
    HotkeyCenter m_center{m_grabber};
    HotkeyManager m_manager{m_center};
};

// One candidate for one action. The pair of message and stored tells three outcomes apart: refused
// with a message, stored without one, and neither, when the candidate is already the row's own
// combination.
struct CheckCase {
    const char* name;
    HotkeyAction action;
    HotkeyBinding candidate;
    bool takenElsewhere;
    std::optional<QString> message;
    bool stored;
};

// Joins the fixture with WithParamInterface, because TestWithParam would bring in a second
// ::testing::Test base.
class HotkeyRowChecks : public HotkeyRowControllerTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(HotkeyRowChecks, RefuseWithTheirMessageOrStore) {
    const CheckCase& c = GetParam();
    // Has to happen before apply, whose trial grab asks the grabber.
    if (c.takenElsewhere)
        m_grabber.taken.insert(c.candidate);
    HotkeyRowController row(c.action, *m_settings, m_manager);
    const HotkeyBinding before = row.binding();
    row.apply(c.candidate);
    EXPECT_EQ(row.message(), c.message);
    if (c.stored) {
        EXPECT_EQ(row.binding(), c.candidate);
        ASSERT_TRUE(storedBindings());
        // Key code and modifiers in decimal: 101 with 0x1200 is stored as 101:4608.
        EXPECT_EQ(storedBindings()->value(HotkeyActions::rawValue(c.action)).toString(),
                  c.candidate.storedText());
        // The trial grab under the probe identifier is released at once; nothing else is grabbed.
        EXPECT_EQ(m_grabber.calls, (QStringList{QStringLiteral("grab 65535 %1").arg(c.candidate.storedText()),
                                                QStringLiteral("ungrab 65535")}));
    } else {
        EXPECT_EQ(row.binding(), before);
        // Nothing at all was written, not even the unchanged default.
        EXPECT_EQ(storedBindings(), std::nullopt);
    }
}

// Modifiers are bit sums: 0x100 is command, 0x200 shift, 0x800 option and 0x1000 control, so 0x300
// reads ⇧⌘ and 0x1800 reads ⌃⌥. Key 112 is exempt from the modifier rule for captures but not for
// the history, which is why PrintAloneCaptures is stored and PrintAloneIsNotForTheHistory is
// refused. The rows with takenElsewhere set pass the fixed rules and fail only at the trial grab.
INSTANTIATE_TEST_SUITE_P(
    Table, HotkeyRowChecks,
    ::testing::Values(
        CheckCase{"ShiftOnly",
                  HotkeyAction::history,
                  {0, 0x200},
                  false,
                  QStringLiteral("要有 ⌘ / ⌃ / ⌥，只按 ⇧ 会抢走正常打字"),
                  false},
        CheckCase{"NoModifier",
                  HotkeyAction::region,
                  {101, 0},
                  false,
                  QStringLiteral("要有 ⌘ / ⌃ / ⌥，只按 ⇧ 会抢走正常打字"),
                  false},
        CheckCase{"OwnCurrentCombination", HotkeyAction::history, {9, 0x300}, false, std::nullopt, false},
        CheckCase{"HeldByAnotherAction",
                  HotkeyAction::fullScreen,
                  {9, 0x300},
                  false,
                  QStringLiteral("已经分配给「打开剪贴板历史」，先改那一条"),
                  false},
        CheckCase{"WindowSwitcher",
                  HotkeyAction::history,
                  {48, 0x800},
                  false,
                  QStringLiteral("「⌥⇥」被窗口切换（Alt+Tab）占着，换个组合"),
                  false},
        CheckCase{"TextConsoleSwitch",
                  HotkeyAction::window,
                  {99, 0x1800},
                  false,
                  QStringLiteral("「⌃⌥F3」被切换到文字终端（Ctrl+Alt+F1–F12）占着，换个组合"),
                  false},
        CheckCase{"HeldByAnotherApplication",
                  HotkeyAction::history,
                  {101, 0x1200},
                  true,
                  QStringLiteral("「⌃⇧F9」被别的应用占用了，换一个"),
                  false},
        CheckCase{"FreeCombination", HotkeyAction::history, {101, 0x1200}, false, std::nullopt, true},
        // Print, the screenshot key, alone or with any modifiers for a capture; the history
        // takes it like a function key.
        CheckCase{"PrintAloneCaptures", HotkeyAction::fullScreen, {112, 0}, false, std::nullopt, true},
        CheckCase{"ShiftPrintCaptures", HotkeyAction::region, {112, 0x200}, false, std::nullopt, true},
        CheckCase{"ControlPrintCaptures", HotkeyAction::window, {112, 0x1000}, false, std::nullopt, true},
        CheckCase{"PrintAloneHeldByTheDesktop",
                  HotkeyAction::fullScreen,
                  {112, 0},
                  true,
                  QStringLiteral("「Print」被别的应用占用了，换一个"),
                  false},
        CheckCase{"PrintAloneIsNotForTheHistory",
                  HotkeyAction::history,
                  {112, 0},
                  false,
                  QStringLiteral("「Print」只能用来截图，打开剪贴板历史要有 ⌘ / ⌃ / ⌥"),
                  false},
        CheckCase{
            "ControlPrintOpensTheHistory", HotkeyAction::history, {112, 0x1000}, false, std::nullopt, true},
        // Delete with modifiers is a combination, and this one belongs to the session.
        CheckCase{"ControlAltDelete",
                  HotkeyAction::region,
                  {117, 0x1800},
                  false,
                  QStringLiteral("「⌃⌥⌦」被注销与关机（Ctrl+Alt+Delete）占着，换个组合"),
                  false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HotkeyRowControllerTest, ARefusalIsClearedByTheOwnCombinationAndThenTheManagersMessageShows) {
    HotkeyRowController row(HotkeyAction::history, *m_settings, m_manager);
    // Set before the manager applies the defaults, so its grab for the history fails and leaves a
    // message.
    m_grabber.taken.insert({9, 0x300});
    m_manager.apply(m_settings->hotkeys());
    const QString issue = QStringLiteral("「⇧⌘V」注册不上，可能被系统或别的应用占用了");
    EXPECT_EQ(row.shownMessage(), issue);
    // The row's own refusal now covers the manager's message.
    row.apply({0, 0x200});
    EXPECT_EQ(row.shownMessage(), QStringLiteral("要有 ⌘ / ⌃ / ⌥，只按 ⇧ 会抢走正常打字"));
    // Recording the combination already in force clears the refusal and stores nothing. The other
    // client still holds the key, so the manager's message comes back into view.
    row.apply({9, 0x300});
    EXPECT_EQ(row.message(), std::nullopt);
    EXPECT_EQ(row.shownMessage(), issue);
}

TEST_F(HotkeyRowControllerTest, RecordingTheStoredCombinationAgainRetriesAKeyLostAtLaunch) {
    HotkeyRowController row(HotkeyAction::history, *m_settings, m_manager);
    HotkeyRowController fullScreen(HotkeyAction::fullScreen, *m_settings, m_manager);
    // These are the defaults of the two actions, so both registrations fail when the manager
    // applies them.
    m_grabber.taken = {{9, 0x300}, {18, 0x1200}};
    m_manager.apply(m_settings->hotkeys());
    ASSERT_TRUE(row.shownMessage());
    ASSERT_TRUE(fullScreen.shownMessage());
    // The other client lets go; recording the same combination takes it back.
    m_grabber.taken.clear();
    row.apply({9, 0x300});
    EXPECT_EQ(row.shownMessage(), std::nullopt);
    // The cleared message alone would not prove a registration; the map of active hotkeys does.
    EXPECT_EQ(m_manager.active().value(HotkeyAction::history), (HotkeyBinding{9, 0x300}));
    // A reset to the default that is stored already retries the same way.
    fullScreen.reset();
    EXPECT_EQ(fullScreen.shownMessage(), std::nullopt);
    EXPECT_TRUE(m_manager.active().contains(HotkeyAction::fullScreen));
}

TEST_F(HotkeyRowControllerTest, ResetRestoresTheDefaultAndIsOffWhileTheDefaultIsInForce) {
    HotkeyRowController row(HotkeyAction::history, *m_settings, m_manager);
    EXPECT_FALSE(row.isResetEnabled());
    EXPECT_EQ(row.resetHelp(), QStringLiteral("恢复默认（⇧⌘V）"));
    row.apply({101, 0x1200});
    EXPECT_TRUE(row.isResetEnabled());
    row.reset();
    EXPECT_EQ(row.binding(), (HotkeyBinding{9, 0x300}));
    EXPECT_FALSE(row.isResetEnabled());
    // The reset writes the default out as a stored value: 0x300 is 768 in decimal.
    EXPECT_EQ(storedBindings()->value(QStringLiteral("history")).toString(), QStringLiteral("9:768"));
    // At the default already, a reset only clears the message.
    row.apply({0, 0x200});
    // Drops the calls logged so far, so the check below sees only what the reset does. No
    // registration has failed in this test, so there is nothing to retry and no grab is expected,
    // unlike with the lost keys above.
    m_grabber.calls.clear();
    row.reset();
    EXPECT_EQ(row.message(), std::nullopt);
    EXPECT_TRUE(m_grabber.calls.isEmpty());
}

TEST_F(HotkeyRowControllerTest, AKeyWithoutAPositionIsRefusedWithItsName) {
    HotkeyRowController row(HotkeyAction::history, *m_settings, m_manager);
    // Takes the key's text instead of a binding, as there is no code to build one from. The row
    // only sets its message: the binding stays and no trial grab is made.
    row.refuse(QStringLiteral("⌃XF86Calculator"));
    EXPECT_EQ(row.shownMessage(), QStringLiteral("「⌃XF86Calculator」不能做全局热键，换一个"));
    EXPECT_EQ(row.binding(), (HotkeyBinding{9, 0x300}));
    EXPECT_TRUE(m_grabber.calls.isEmpty());
}

TEST(HotkeyRowTexts, TitlesAndDetailLines) {
    // The texts are null-terminated UTF-16 literals, so fromUtf16 finds their length by itself.
    const std::pair<HotkeyAction, const char16_t*> details[] = {
        {HotkeyAction::history, u"浮层弹出，↑↓ 选，⏎ 直接粘到光标处"},
        {HotkeyAction::fullScreen, u"整块屏幕，按当前显示器"},
        {HotkeyAction::region, u"拖一个框；不拖、直接点窗口也能截"},
        {HotkeyAction::window, u"只截窗口：移到哪个窗口，点一下就是它"},
    };
    for (const auto& [action, text] : details)
        EXPECT_EQ(HotkeyRowController::detail(action), QString::fromUtf16(text));
}

} // namespace
