/*
 * Drives an OnboardingWindow with real key presses and button clicks, then checks what it shows,
 * stores and schedules. The fixture builds the guide on a fresh settings domain and on a
 * FakeSystem whose closures read and count in the test's own fields. A test changes a permission
 * by setting a flag and calling applicationDidBecomeActive(), which makes the view ask again.
 * Delayed calls land in a list, so a relaunch happens when the test runs it by hand and no test
 * waits for a timer. Tests that need several guides call TearDown() and SetUp() themselves,
 * replacing m_system in between when the starting permissions matter.
 */
#include "UI/OnboardingWindow.h"

#include "Capture/PermissionAdvice.h"
#include "Capture/PermissionRow.h"
#include "Platform/UserDefaults.h"
#include "Shared/AppSettings.h"
#include "Shared/HotkeyBinding.h"
#include "UI/OnboardingView.h"

#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QTextDocumentFragment>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace {

// Expected once screen recording turns from denied to granted while the guide is open. A later
// click on a permission button replaces it.
const QString kRelaunchNote = QStringLiteral("屏幕录制已授权。看完这三页会重启应用，让权限生效。");
// Nothing opens on Linux: after a button the note says so, with what is true for the states.
const QString kScreenNote = PermissionAdvice::afterRequest(false, false);
// The note of a newly shown guide with neither permission, before a button has been pressed.
const QString kDefaultNote = PermissionAdvice::forStates(false, false);

// The system as the guide sees it; every delayed call is held until the test runs it.
struct FakeSystem {
    // The closures read both flags at the moment of the call, so a changed value counts from the
    // guide's next query.
    bool screen = false;
    bool access = false;
    int screenSettings = 0;
    int accessSettings = 0;
    int relaunches = 0;
    // Delay in milliseconds and the call itself. The context object is not kept, so a held call
    // can still be run after that object is gone.
    std::vector<std::pair<int, std::function<void()>>> scheduled;

    // The closures capture this, so the FakeSystem must outlive the guide and stay at its address;
    // assigning a new FakeSystem over the old one keeps the address and is fine. The braces fill
    // the fields by position, and several callbacks share a signature, so two swapped entries
    // would still compile. The path at the end lies outside an applications folder, which is what
    // brings up the install hint.
    OnboardingWindow::Environment environment() {
        return {{[this] { return screen; }, [this] { return access; }, [this] { ++screenSettings; },
                 [this] { ++accessSettings; }, [this] { ++relaunches; },
                 [this](int ms, QObject*, std::function<void()> call) {
                     scheduled.emplace_back(ms, std::move(call));
                 }},
                QStringLiteral("/srv/build/larkspan")};
    }
};

// Gives each SetUp() its own domain, "test.onboarding.1", then "test.onboarding.2", also when one
// test calls it several times.
int domainCounter = 0;

class OnboardingWindowTest : public ::testing::Test {
protected:
    // The file is removed before the defaults are opened: a completed mark left by an earlier run
    // under the same name would make completed() true from the start. Tests also call this by hand
    // to get a new guide in the middle of a test.
    void SetUp() override {
        m_domain = QStringLiteral("test.onboarding.%1").arg(++domainCounter);
        QFile::remove(UserDefaults::filePath(m_domain));
        m_defaults = std::make_unique<UserDefaults>(m_domain);
        m_settings = std::make_unique<AppSettings>(*m_defaults, false);
        m_guide = std::make_unique<OnboardingWindow>(*m_settings, m_system.environment());
    }
    // The guide goes before the file, so a write made while it is destroyed could not leave the
    // file behind.
    void TearDown() override {
        m_guide.reset();
        QFile::remove(UserDefaults::filePath(m_domain));
    }

    // What the next launch reads.
    bool completed() const {
        // Opens a new UserDefaults on the domain instead of asking m_defaults, so a mark held just
        // in that object would not count.
        return UserDefaults(m_domain).boolValue(QStringLiteral("onboarding.completed"));
    }
    // Dereferences without a check, so it is meant for use while the guide is shown.
    OnboardingView& view() const { return *m_guide->view(); }

    // Qt matches window shortcuts in the active window, so the keyboard tests have to wait for
    // activation. A failed ASSERT leaves just this helper, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    void showActive() {
        m_guide->show();
        QWidget* window = m_guide->window();
        ASSERT_TRUE(window);
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    }
    // Queued events are run before returning, so a page change or close that the key posts is done
    // when the test looks. On the last page this closes the window, so it can't be called again
    // until the next show().
    void pressReturn() {
        QTest::keyClick(m_guide->window(), Qt::Key_Return);
        QCoreApplication::processEvents();
    }
    // The page's texts as a reader sees them, rich text made plain.
    QStringList texts(int page) const {
        // Reads the labels of the given page whether or not it is the current one. Visibility is
        // not checked: a hidden label with text is listed too.
        QStringList result;
        auto* pages = view().findChild<QStackedWidget*>();
        for (auto* label : pages->widget(page)->findChildren<QLabel*>())
            if (!label->text().isEmpty())
                result << QTextDocumentFragment::fromHtml(label->text()).toPlainText();
        return result;
    }
    // Collects the labels whose object name is "binding" in the order of the child tree. The
    // expected lists compare that order as well as the texts.
    QStringList bindings() const {
        QStringList result;
        for (auto* label : view().findChildren<QLabel*>(QStringLiteral("binding")))
            result << label->text();
        return result;
    }

    // Declared first and so destroyed last, after the guide whose closures point into it. The
    // members below follow the same rule: settings are built on the defaults, the guide on the
    // settings.
    FakeSystem m_system;
    QString m_domain;
    std::unique_ptr<UserDefaults> m_defaults;
    std::unique_ptr<AppSettings> m_settings;
    std::unique_ptr<OnboardingWindow> m_guide;
};

} // namespace

TEST_F(OnboardingWindowTest, ReturnWalksThroughThePagesAndFinishes) {
    ASSERT_NO_FATAL_FAILURE(showActive());
    QWidget* window = m_guide->window();
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Larkspan 使用说明"));
    EXPECT_EQ(window->size(), QSize(520, 442));
    // Equal limits mean the user can't resize the window.
    EXPECT_EQ(window->minimumSize(), window->maximumSize());

    // What must be seen on a page before Return is pressed there. The third press is made on page
    // 2 and closes the guide.
    const struct {
        int page;
        const char* primary;
        bool back;
        const char* heading;
    } steps[] = {{0, "开始使用", false, "Larkspan"},
                 {1, "下一步", true, "现在的会话里截不了图"},
                 {2, "完成", true, "四个热键就够用了"}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.page);
        EXPECT_EQ(view().page(), step.page);
        EXPECT_EQ(view().primaryButton()->text(), QString::fromUtf8(step.primary));
        EXPECT_EQ(view().backButton()->isVisible(), step.back);
        EXPECT_TRUE(texts(step.page).contains(QString::fromUtf8(step.heading)))
            << texts(step.page).join(u'|').toStdString();
        // Checked before each press, so the mark must not be written by merely reaching the last
        // page.
        EXPECT_FALSE(completed());
        pressReturn();
    }
    EXPECT_EQ(m_guide->window(), nullptr);
    EXPECT_TRUE(completed());
}

TEST_F(OnboardingWindowTest, BackLowersThePage) {
    ASSERT_NO_FATAL_FAILURE(showActive());
    pressReturn();
    pressReturn();
    view().backButton()->click();
    EXPECT_EQ(view().page(), 1);
    view().backButton()->click();
    EXPECT_EQ(view().page(), 0);
    EXPECT_FALSE(view().backButton()->isVisible());
}

TEST_F(OnboardingWindowTest, EveryWayOfClosingMarksTheGuideCompleted) {
    // The ways out that the rows below combine with a page; page counts the Returns needed to
    // reach it from the welcome page.
    enum class Way { closeBox, finishButton, returnKey, escape, controlW };
    const struct {
        const char* name;
        int page;
        Way way;
    } cases[] = {{"close box on the welcome page", 0, Way::closeBox},
                 {"close box on the permissions page", 1, Way::closeBox},
                 {"close box on the shortcuts page", 2, Way::closeBox},
                 {"完成", 2, Way::finishButton},
                 {"Return on the shortcuts page", 2, Way::returnKey},
                 {"Esc on the welcome page", 0, Way::escape},
                 {"Esc on the permissions page", 1, Way::escape},
                 {"Ctrl+W on the shortcuts page", 2, Way::controlW}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each row: the mark from the previous row would otherwise satisfy the
        // check without this row's close doing anything.
        TearDown();
        SetUp();
        ASSERT_NO_FATAL_FAILURE(showActive());
        for (int i = 0; i < c.page; ++i)
            pressReturn();
        ASSERT_EQ(view().page(), c.page);
        ASSERT_FALSE(completed());
        switch (c.way) {
        case Way::closeBox:
            m_guide->window()->close();
            break;
        case Way::finishButton:
            view().primaryButton()->click();
            break;
        case Way::returnKey:
            pressReturn();
            break;
        case Way::escape:
            QTest::keyClick(m_guide->window(), Qt::Key_Escape);
            break;
        case Way::controlW:
            QTest::keyClick(m_guide->window(), Qt::Key_W, Qt::ControlModifier);
            break;
        }
        EXPECT_EQ(m_guide->window(), nullptr);
        EXPECT_TRUE(completed());
        // Screen recording was not granted in any of these rows, so closing must not schedule a
        // relaunch.
        EXPECT_TRUE(m_system.scheduled.empty());
    }
}

TEST_F(OnboardingWindowTest, RelaunchesAfterClosingOnlyWhenScreenRecordingWasGrantedDuringTheGuide) {
    // What counts is a change from denied to granted in a guide that opened without the
    // permission. In the second row the activations read false, true, true: the second one
    // announces the relaunch and the third leaves it standing. In the first row the permission was
    // there at the start, so losing it and getting it back asks for nothing.
    const struct {
        const char* name;
        bool grantedAtOpen;
        // The preflight at each activation of Larkspan while the guide is open.
        std::vector<bool> activations;
        bool relaunch;
        QString note;
    } cases[] = {
        {"granted at open, then revoked and granted again",
         true,
         {true, false, true},
         false,
         PermissionAdvice::afterRequest(true, false)},
        {"granted during the guide", false, {false, true, true}, true, kRelaunchNote},
        {"never granted", false, {false, false}, false, PermissionAdvice::afterRequest(false, false)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        // Must come before SetUp(), so that the new guide already finds the starting permission
        // when it is built and shown.
        m_system = FakeSystem();
        m_system.screen = c.grantedAtOpen;
        SetUp();
        ASSERT_NO_FATAL_FAILURE(showActive());
        pressReturn(); // to the permissions page
        EXPECT_EQ(view().noteText(), PermissionAdvice::forStates(c.grantedAtOpen, false));
        // Puts a button note in place before the activations. In the first and third row it has to
        // survive them, even while screen recording reads revoked; in the second the announcement
        // replaces it.
        view().accessRow()->button()->click();
        EXPECT_EQ(view().noteText(), PermissionAdvice::afterRequest(c.grantedAtOpen, false));
        for (bool granted : c.activations) {
            m_system.screen = granted;
            view().applicationDidBecomeActive();
            EXPECT_EQ(view().screenGranted(), granted);
            EXPECT_EQ(view().screenRow()->pill()->text(),
                      granted ? QStringLiteral("已授权") : QStringLiteral("未授权"));
            EXPECT_EQ(view().screenRow()->button()->isEnabled(), !granted);
        }
        EXPECT_EQ(view().noteText(), c.note);
        // Has to be read while the guide is open, because closing clears it, as the check after
        // the close shows.
        EXPECT_EQ(m_guide->needsRelaunch(), c.relaunch);

        // Back to the first page, closed with the close box.
        view().backButton()->click();
        m_guide->window()->close();
        EXPECT_TRUE(completed());
        EXPECT_FALSE(m_guide->needsRelaunch());
        // An ASSERT, because the code below takes the first entry of the list.
        ASSERT_EQ(m_system.scheduled.size(), c.relaunch ? 1u : 0u);
        // Closing just schedules the relaunch. The count goes to 1 when the held 500 ms call is
        // run below.
        EXPECT_EQ(m_system.relaunches, 0);
        if (c.relaunch) {
            EXPECT_EQ(m_system.scheduled[0].first, 500);
            m_system.scheduled[0].second();
            EXPECT_EQ(m_system.relaunches, 1);
        }
    }
}

TEST_F(OnboardingWindowTest, ButtonsSetTheirNoteAndOpenTheSettingsOneAfterTheAnnouncementReplacesIt) {
    // No activation is needed here, since click() goes straight to the button. The guide is still
    // on the welcome page, and click() works on an enabled button of a page that isn't current.
    m_guide->show();
    view().screenRow()->button()->click();
    EXPECT_EQ(m_system.screenSettings, 1);
    EXPECT_EQ(view().noteText(), kScreenNote);
    m_system.screen = true;
    view().applicationDidBecomeActive();
    EXPECT_EQ(view().noteText(), kRelaunchNote);
    view().accessRow()->button()->click();
    EXPECT_EQ(m_system.accessSettings, 1);
    EXPECT_EQ(view().noteText(), PermissionAdvice::afterRequest(true, false));
    // Granting accessibility updates its pill and button but leaves the note of the last click in
    // place.
    m_system.access = true;
    view().applicationDidBecomeActive();
    EXPECT_EQ(view().accessRow()->pill()->text(), QStringLiteral("已授权"));
    EXPECT_FALSE(view().accessRow()->button()->isEnabled());
    EXPECT_EQ(view().noteText(), PermissionAdvice::afterRequest(true, false)); // announced once only
}

// The heading over the rows says what their states mean, and changes with them: never "two steps
// left" over two rows that read granted.
TEST_F(OnboardingWindowTest, PermissionsHeadingFollowsTheStates) {
    // Screen recording decides first: without it the heading is the same whether or not
    // accessibility is granted, as the first and last rows show. One guide goes through the rows
    // in order, so the last one also covers a permission that is taken away.
    const struct {
        bool screen;
        bool access;
        const char* heading;
    } states[] = {{false, false, "现在的会话里截不了图"},
                  {true, false, "截图能用，粘贴要自己按"},
                  {true, true, "截图和粘贴都能用"},
                  {false, true, "现在的会话里截不了图"}};
    m_guide->show();
    for (const auto& state : states) {
        SCOPED_TRACE(state.heading);
        m_system.screen = state.screen;
        m_system.access = state.access;
        view().applicationDidBecomeActive();
        EXPECT_TRUE(texts(1).contains(QString::fromUtf8(state.heading))) << texts(1).join(u'|').toStdString();
        EXPECT_EQ(texts(1).filter(QStringLiteral("还差")), QStringList());
    }
    // A guide opened with both granted says so from its first frame.
    TearDown();
    // Set before SetUp(), and no activation follows, so the heading must come from the state read
    // at opening.
    m_system = FakeSystem();
    m_system.screen = m_system.access = true;
    SetUp();
    m_guide->show();
    EXPECT_TRUE(texts(1).contains(QStringLiteral("截图和粘贴都能用"))) << texts(1).join(u'|').toStdString();
}

// With both rows granted the line says so; it never sends the user to settings that do not exist.
TEST_F(OnboardingWindowTest, ThePermissionLineFollowsTheStatesUntilAButtonSetsANote) {
    m_system.screen = true;
    m_system.access = true;
    m_guide->show();
    EXPECT_EQ(view().noteText(), PermissionAdvice::forStates(true, true));
    EXPECT_TRUE(texts(1).contains(PermissionAdvice::forStates(true, true)))
        << texts(1).join(u'|').toStdString();
    for (const QString& text : texts(1))
        EXPECT_FALSE(text.contains(QStringLiteral("打开系统设置"))) << text.toStdString();
    // No button was clicked, so the line still follows the states and moves from forStates(true,
    // true) to forStates(true, false).
    m_system.access = false;
    view().applicationDidBecomeActive();
    EXPECT_TRUE(texts(1).contains(PermissionAdvice::forStates(true, false)));
}

TEST_F(OnboardingWindowTest, ASecondShowKeepsThePageAndState) {
    ASSERT_NO_FATAL_FAILURE(showActive());
    // Kept to prove by address that the second show() reuses the window and the view instead of
    // building equal ones.
    QWidget* window = m_guide->window();
    OnboardingView* shown = m_guide->view();
    pressReturn();
    view().screenRow()->button()->click();
    m_guide->show();
    EXPECT_EQ(m_guide->window(), window);
    EXPECT_EQ(m_guide->view(), shown);
    EXPECT_EQ(view().page(), 1);
    EXPECT_EQ(view().noteText(), kScreenNote);

    // Closed, the next one starts again.
    window->close();
    // The same OnboardingWindow object is shown again after its close. Page 1 and the button's
    // note are gone, so nothing of the old view carries over.
    m_guide->show();
    EXPECT_EQ(view().page(), 0);
    EXPECT_EQ(view().noteText(), kDefaultNote);
}

TEST_F(OnboardingWindowTest, TheShortcutsPageListsTheCurrentBindingsTheWelcomePageItsOwnKeys) {
    m_guide->show();
    EXPECT_EQ(bindings(), (QStringList{"⇧⌘V", "⌃⇧1", "⌃⇧2", "⌃⇧3"}));
    const QStringList shortcuts = texts(2);
    for (const char* description : {"剪贴板历史", "全屏截图", "区域截图 · 拖框、点窗口、取色三合一",
                                    "只截窗口", "截图后：⏎ 完成 · ⎋ 取消 · ⌃D 钉在屏幕上 · ⌃C 复制。"})
        EXPECT_TRUE(shortcuts.contains(QString::fromUtf8(description))) << description;
    // An open guide keeps its view on show(), so it has to be closed before the changed bindings
    // can appear.
    m_guide->window()->close();

    // The expected list below shows key 9 as V and key 21 as 4, so history becomes ⌥⌘V and region
    // ⌃⇧4.
    m_settings->setBinding({9, HotkeyBinding::option | HotkeyBinding::command}, HotkeyAction::history);
    m_settings->setBinding({21, HotkeyBinding::control | HotkeyBinding::shift}, HotkeyAction::region);
    m_guide->show();
    EXPECT_EQ(bindings(), (QStringList{"⌥⌘V", "⌃⇧1", "⌃⇧4", "⌃⇧3"}));
    // The welcome page still names ⇧⌘V and ⌃⇧2, although both bindings were just changed: its
    // sentences don't follow the settings.
    const QStringList welcome = texts(0);
    EXPECT_TRUE(welcome.contains(QStringLiteral("⇧⌘V 随时翻回复制过的东西，图片和文字都在。")))
        << welcome.join(u'|').toStdString();
    EXPECT_TRUE(welcome.contains(QStringLiteral("⌃⇧2 框选、标注、钉在屏幕上，像从屏幕里抠出来。")));
    EXPECT_TRUE(welcome.contains(QStringLiteral("全部在本机，不上传，不要账号。")));
}

TEST_F(OnboardingWindowTest, TheInstallHintShowsOutsideTheApplicationsFolder) {
    const QString apps = QStringLiteral("/home/ann/Applications");
    // The path has to be compared by folder and after resolving "..": ApplicationsOld merely
    // begins with the same letters, and Applications/../Downloads is really /home/ann/Downloads. A
    // development build gets no hint wherever it lies.
    const struct {
        const char* bundleRoot;
        bool devBuild;
        bool hint;
    } cases[] = {
        {"/home/ann/Applications/Larkspan.app", false, false},
        {"/home/ann/Applications/Tools/Larkspan.app", false, false},
        {"/home/ann/Applications/Larkspan.app", true, false},
        {"/home/ann/src/larkspan/build", false, true}, // the build tree
        {"/home/ann/src/larkspan/build", true, false},
        {"/Applications/Larkspan.app", false, true}, // no such folder here
        {"/home/ann/ApplicationsOld/Larkspan.app", false, true},
        {"/home/ann/Applications/../Downloads/Larkspan.app", false, true},
        {"/usr", false, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OnboardingWindow::showsInstallHint(QString::fromUtf8(c.bundleRoot), apps, c.devBuild),
                  c.hint)
            << c.bundleRoot << (c.devBuild ? " (development build)" : "");

    // The build tree of this test shows it on the welcome page.
    m_guide->show();
    const QStringList welcome = texts(0);
    // Finds the hint by how its text begins. The ASSERT after it guards the dereferences that
    // follow, since find_if returns end() when the hint is absent.
    const auto hint = std::find_if(welcome.begin(), welcome.end(), [](const QString& text) {
        return text.startsWith(QStringLiteral("当前不在"));
    });
    ASSERT_NE(hint, welcome.end()) << welcome.join(u'|').toStdString();
    // The README's step, not a drag into a folder.
    EXPECT_TRUE(hint->contains(QStringLiteral("~/Applications/Larkspan.app"))) << hint->toStdString();
    EXPECT_TRUE(hint->contains(QStringLiteral("cmake --install build-release"))) << hint->toStdString();
    EXPECT_FALSE(hint->contains(QStringLiteral("拖"))) << hint->toStdString();
}
