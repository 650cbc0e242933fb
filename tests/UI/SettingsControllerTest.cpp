/*
 * Tests the settings form's logic without a window: the limit steppers, the controller over a real
 * or absent store, and the static functions that build its texts. The fixture supplies settings on
 * a fresh domain and, on request, a store whose clips have known ages. Controller tests change a
 * value through the controller, then compare its figures with the store and the saved defaults,
 * with QSignalSpy counting the signals. The text tests pass in what they depend on, such as the
 * current time, so their results don't vary from run to run.
 */
#include "UI/SettingsController.h"

#include "Platform/UserDefaults.h"
#include "Shared/AppSettings.h"
#include "Shared/ByteCountText.h"
#include "Storage/ClipStore.h"
#include "UI/PanelTestSupport.h"
#include "support/Desktop.h"
#include "support/TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

// One press of a stepper: direction is 1 for up and -1 for down.
struct StepCase {
    const char* name;
    SettingsController::Limits limits;
    qint64 value;
    int direction;
    qint64 expected;
};

class Steppers : public ::testing::TestWithParam<StepCase> {};

TEST_P(Steppers, MoveByTheirStepAndStopAtTheirEnds) {
    const StepCase& c = GetParam();
    EXPECT_EQ(SettingsController::stepped(c.value, c.direction, c.limits), c.expected);
}

constexpr auto items = SettingsController::itemLimits;
constexpr auto days = SettingsController::dayLimits;
constexpr auto megabytes = SettingsController::megabyteLimits;

// The step is taken first and the result held within the limits. Items step by 50, so 20 going
// down would be -30 and comes back as 50, while 9000 megabytes going up comes back as 5000.
INSTANTIATE_TEST_SUITE_P(
    Table, Steppers,
    ::testing::Values(
        StepCase{"ItemsUpFrom50", items, 50, 1, 100}, StepCase{"ItemsDownFrom100", items, 100, -1, 50},
        StepCase{"ItemsStopAt50", items, 50, -1, 50}, StepCase{"ItemsStopAt5000", items, 5000, 1, 5000},
        StepCase{"ItemsBelowTheRangeComeBackIntoIt", items, 20, -1, 50},
        StepCase{"DaysStopAt1", days, 1, -1, 1}, StepCase{"DaysStopAt365", days, 365, 1, 365},
        StepCase{"DaysByOne", days, 30, 1, 31}, StepCase{"MegabytesStopAt50", megabytes, 50, -1, 50},
        StepCase{"MegabytesStopAt5000", megabytes, 5000, 1, 5000},
        StepCase{"MegabytesAboveTheRangeComeBackIntoIt", megabytes, 9000, 1, 5000}),
    [](const auto& info) { return std::string(info.param.name); });

int domainCounter = 0;

class SettingsControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The prefix differs from the other tests' domains, so equal counter values don't lead to
        // the same file. The file is removed first because there is no TearDown() to clear it.
        m_domain = QStringLiteral("test.settingsform.%1").arg(++domainCounter);
        QFile::remove(UserDefaults::filePath(m_domain));
        m_defaults = std::make_unique<UserDefaults>(m_domain);
        m_settings = std::make_unique<AppSettings>(*m_defaults, true);
    }
    // The clips "clip 0" (oldest) to "clip N-1" (newest); the oldest is pinned when asked.
    std::unique_ptr<ClipStore> storeWith(int count, bool pinOldest) {
        // The folder is named after the test's domain, which makes this good for one store per
        // test.
        auto opened = ClipStore::open(TestEnvironment::makeFolder(m_domain));
        EXPECT_TRUE(opened.hasValue());
        // Clip i is dated count - i seconds back: of 120 clips, "clip 0" is 120 seconds old and
        // "clip 119" one second.
        auto store = std::move(*opened);
        // One second apart, so "oldest" is never a tie.
        for (int i = 0; i < count; ++i)
            PanelTest::seed(*store, QStringLiteral("clip %1").arg(i), count - i, ClipKind::text,
                            i == 0 && pinOldest);
        return store;
    }
    QStringList previews(const ClipStore& store) {
        QStringList result;
        ClipQuery query;
        // Well above the 120 clips used here, so a missing preview means a deleted row and not a
        // cut-off list.
        query.limit = 1000;
        const auto fetched = store.fetch(query);
        EXPECT_TRUE(fetched.hasValue());
        if (fetched) {
            for (const ClipItem& item : fetched.value())
                result << item.preview;
        }
        return result;
    }

    QString m_domain;
    std::unique_ptr<UserDefaults> m_defaults;
    std::unique_ptr<AppSettings> m_settings;
};

TEST_F(SettingsControllerTest, OneClickDownOnMaxItemsDeletesTheOldestUnpinnedRowsAtOnceAndRefreshesTheUsage) {
    // Below the 120 stored clips on purpose, so the count after formShown() tells whether opening
    // the form deletes anything.
    m_settings->setMaxItems(100);
    auto store = storeWith(120, true);
    SettingsController controller(*m_settings, store.get(), [] { return true; });
    controller.formShown();
    // The value present when the form opened is not applied by the form.
    EXPECT_EQ(controller.itemCount(), 120);
    const qint64 bytesBefore = controller.usageBytes();

    // Created after formShown(), so it counts just the redraws that the step causes.
    QSignalSpy redraws(&controller, &SettingsController::stateChanged);
    controller.stepMaxItems(-1);
    EXPECT_EQ(m_settings->maxItems(), 50);
    EXPECT_EQ(UserDefaults(m_domain).integer(QStringLiteral("retention.maxItems")), 50);
    // 50 unpinned plus the pinned one, which counts against no limit.
    EXPECT_EQ(controller.itemCount(), 51);
    // The rows are gone as soon as the step returns, but the byte figure is settled later, so it
    // is compared after a second redraw.
    EXPECT_EQ(store->usage().items, 51);
    // The files of many rows go a moment later; the figures are shown again then.
    ASSERT_TRUE(Desktop::waitUntil([&] { return redraws.count() >= 2; }));
    EXPECT_EQ(controller.itemCount(), 51);
    EXPECT_LT(controller.usageBytes(), bytesBefore);
    EXPECT_EQ(controller.usageBytes(), store->usage().bytes);
    // Of the 119 unpinned clips the newest 50 stay, which are clips 70 to 119. Clip 69 is the
    // first one over the limit, and clip 0 stays because it is pinned.
    const QStringList kept = previews(*store);
    EXPECT_TRUE(kept.contains(QStringLiteral("clip 0")));
    EXPECT_TRUE(kept.contains(QStringLiteral("clip 119")));
    EXPECT_TRUE(kept.contains(QStringLiteral("clip 70")));
    EXPECT_FALSE(kept.contains(QStringLiteral("clip 69")));
    EXPECT_FALSE(kept.contains(QStringLiteral("clip 1")));
}

TEST_F(SettingsControllerTest, StepsAtTheEndsOfTheRangeStoreNothingAndDeleteNothing) {
    // The store below holds 60 clips, ten over this limit. A step that went on to clean up without
    // changing the value would show as a lower count.
    m_settings->setMaxItems(50);
    m_settings->setMaxDays(365);
    auto store = storeWith(60, false);
    SettingsController controller(*m_settings, store.get(), [] { return true; });
    // Connected after the setup calls, so their own change signals aren't counted.
    QSignalSpy changes(m_settings.get(), &AppSettings::maxItemsChanged);
    controller.stepMaxItems(-1);
    controller.stepMaxDays(1);
    EXPECT_EQ(changes.count(), 0);
    EXPECT_EQ(store->usage().items, 60);
    // A step that does change the value is still stored, so the zero above isn't due to a stepper
    // that does nothing.
    controller.stepMaxItems(1);
    EXPECT_EQ(m_settings->maxItems(), 100);
    // No megabyte limit was set in this test, so 550 is one step above the default.
    controller.stepMaxMegabytes(1);
    EXPECT_EQ(UserDefaults(m_domain).integer(QStringLiteral("retention.maxMegabytes")), 550);
}

TEST_F(SettingsControllerTest, CleanupNowLeavesItsNoteAndClearingAllRefreshesTheFigures) {
    auto store = storeWith(5, false);
    SettingsController controller(*m_settings, store.get(), [] { return true; });
    controller.formShown();
    // Four characters cover the count and its unit; the size that follows depends on the store and
    // is left out.
    EXPECT_EQ(controller.usageText().left(4), QStringLiteral("5 条 "));
    controller.cleanupNow();
    EXPECT_EQ(controller.note(), QStringLiteral("已按当前策略清理"));
    // The deleting is done by this callback. clearAll() has to run it first and then read the
    // store again for the figures to reach zero.
    controller.onClearAll = [&] { ASSERT_TRUE(store->removeAll().hasValue()); };
    controller.clearAll();
    EXPECT_EQ(controller.itemCount(), 0);
    EXPECT_EQ(controller.usageText(), QStringLiteral("0 条 · ") + byteCountText(0));
}

TEST_F(SettingsControllerTest, WithoutAStoreTheFiguresStayZero) {
    // The null store is a supported state: showing the form, stepping and cleaning up must all get
    // by without one.
    SettingsController controller(*m_settings, nullptr, [] { return false; });
    controller.formShown();
    controller.stepMaxItems(1);
    controller.cleanupNow();
    EXPECT_EQ(controller.itemCount(), 0);
    EXPECT_EQ(controller.usageBytes(), 0);
}

TEST_F(SettingsControllerTest, TheTrustTestIsAskedAgainWhenTheApplicationBecomesActive) {
    bool trusted = false;
    SettingsController controller(*m_settings, nullptr, [&] { return trusted; });
    EXPECT_FALSE(controller.accessibilityGranted());
    QSignalSpy redraws(&controller, &SettingsController::stateChanged);
    // The closure holds trusted by reference, so it would answer true from here on. The controller
    // is told to ask again by applicationBecameActive(), which must redraw exactly once.
    trusted = true;
    controller.applicationBecameActive();
    EXPECT_TRUE(controller.accessibilityGranted());
    EXPECT_EQ(redraws.count(), 1);
    EXPECT_EQ(SettingsController::accessibilityText(true),
              QStringLiteral("已获「辅助功能」授权，选中即落进光标处"));
    EXPECT_EQ(SettingsController::accessibilityText(false),
              QStringLiteral("缺「辅助功能」授权：选中只复制，还得你自己按 ⌃V"));
}

TEST_F(SettingsControllerTest, TheLaunchHintIsTheLoginItemErrorAndNothingElse) {
    // The trust test is an empty function here, which the controller has to accept.
    SettingsController controller(*m_settings, nullptr, {});
    EXPECT_EQ(controller.launchAtLoginHint(), std::nullopt);
    m_settings->setLaunchAtLoginError(QStringLiteral("无法写入自启动项"));
    EXPECT_EQ(controller.launchAtLoginHint(), QStringLiteral("无法写入自启动项"));
}

TEST_F(SettingsControllerTest, ExcludedApplicationsAreSortedNamedAndEditedAsASet) {
    SettingsController controller(*m_settings, nullptr, {});
    controller.add(QStringLiteral("org.example.zeta"));
    controller.add(QStringLiteral("com.example.notinstalled"));
    // A second add of the same identifier and the empty one below must leave no extra row: four
    // calls give two rows.
    controller.add(QStringLiteral("org.example.zeta"));
    controller.add(QString());
    const auto rows = controller.excludedApplications();
    ASSERT_EQ(rows.size(), 2);
    // An application that is not installed is listed under its identifier.
    EXPECT_EQ(rows[0],
              (SettingsController::AppCandidate{"com.example.notinstalled", "com.example.notinstalled"}));
    EXPECT_EQ(rows[1].id, QStringLiteral("org.example.zeta"));
    // Removing writes through at once, so a new UserDefaults already reads the shorter list.
    controller.remove(QStringLiteral("org.example.zeta"));
    EXPECT_EQ(UserDefaults(m_domain).stringList(QStringLiteral("excluded.bundleIDs")),
              QStringList{QStringLiteral("com.example.notinstalled")});
}

TEST(SettingsCandidates, SkipLarkspanWindowsWithoutIdDuplicatesAndExcludedAndSortByName) {
    // The two entries named "Same" test how ties are ordered, and the empty name tests the
    // fallback to the identifier.
    const QHash<QString, QString> names{{"org.gnome.gedit", "Text Editor"},
                                        {"firefox", "Firefox"},
                                        {"org.kde.kate", "Kate"},
                                        {"b.same", "Same"},
                                        {"a.same", "Same"},
                                        {"nameless", ""}};
    const auto nameOf = [&](const QString& id) { return names.value(id); };
    // Ten windows give five candidates. Dropped are the missing and the empty identifier, the
    // application's own, the second firefox and the excluded kate.
    const QList<std::optional<QString>> windows{
        std::nullopt,       QString("org.gnome.gedit"), QString("ink.moro.larkspan"),
        QString("firefox"), QString("firefox"),         QString("org.kde.kate"),
        QString(""),        QString("b.same"),          QString("a.same"),
        QString("nameless")};
    const auto result = SettingsController::candidates(windows, QStringLiteral("ink.moro.larkspan"),
                                                       {QStringLiteral("org.kde.kate")}, nameOf);
    QStringList ids;
    // Names as people read them: case does not split "nameless" from the capitals.
    for (const auto& candidate : result)
        ids << candidate.id;
    // Equal names keep their window order.
    EXPECT_EQ(ids, (QStringList{"firefox", "nameless", "b.same", "a.same", "org.gnome.gedit"}));
    // With an empty name the identifier stands in, and it is also what the entry is sorted by.
    EXPECT_EQ(result[1].name, QStringLiteral("nameless"));
    EXPECT_TRUE(
        SettingsController::candidates({}, QStringLiteral("ink.moro.larkspan"), {}, nameOf).isEmpty());
}

TEST(SettingsTexts, LastCheck) {
    // A fixed time is passed in, so the expected texts don't depend on the clock.
    const QDateTime now(QDate(2026, 3, 15), QTime(12, 0), Qt::UTC);
    EXPECT_EQ(SettingsController::lastCheckText(std::nullopt, now), QStringLiteral("还没检查过"));
    // The largest unit that fits is used and the rest dropped: 15 days are 2 weeks, while 2 days
    // stay days. A time after now reads as 后, so the last row is two minutes ahead.
    const std::pair<QDateTime, const char16_t*> cases[] = {
        {now.addSecs(-30), u"上次检查：30秒钟前"},      {now.addSecs(-5 * 60), u"上次检查：5分钟前"},
        {now.addSecs(-3 * 3600), u"上次检查：3小时前"}, {now.addDays(-2), u"上次检查：2天前"},
        {now.addDays(-15), u"上次检查：2周前"},         {now.addMonths(-3), u"上次检查：3个月前"},
        {now.addYears(-1), u"上次检查：1年前"},         {now.addSecs(120), u"上次检查：2分钟后"},
    };
    for (const auto& [date, text] : cases)
        EXPECT_EQ(SettingsController::lastCheckText(date, now), QString::fromUtf16(text));
}

TEST(SettingsTexts, ScreenshotFooterFollowsTheBindingsAndFallsBackToTheDefaults) {
    // With no bindings given, the footer falls back to the default keys.
    const QString defaults = SettingsController::screenshotFooter({});
    EXPECT_EQ(
        defaults,
        QStringLiteral(
            "热键：⌃⇧1 全屏、⌃⇧2 区域、⌃⇧3 窗口。截之前先把屏幕冻住：拖框选区域，鼠标停在哪就高亮哪个窗口、"
            "点一下就截它；面板上实时显示光标处的颜色，C 复制颜色、Tab 切 HEX/RGB。截完停在蒙版上：⏎ 完成、"
            "⌃C 复制、⌃S 存文件、⌃D 钉在屏幕上，⎋ 放弃。截图也会进剪贴板历史，⇧⌘V 里能翻到、能搜到。"));
    // Just history is given, and the expected text shows this key as ⌃⇧F9. The check covers the
    // end of the footer, where the history key is named.
    const QString changed = SettingsController::screenshotFooter({{HotkeyAction::history, {101, 0x1200}}});
    EXPECT_TRUE(changed.endsWith(QStringLiteral("截图也会进剪贴板历史，⌃⇧F9 里能翻到、能搜到。")));
}

TEST(SettingsTexts, UsageAndDataFooter) {
    EXPECT_EQ(SettingsController::usageText(120, 1500000),
              QStringLiteral("120 条 · ") + byteCountText(1500000));
    // Pins decimal units: 1500000 / 1000000 is 1.5, where a megabyte of 1048576 bytes would give
    // about 1.4. The check above builds its expectation with the same function and couldn't
    // notice.
    EXPECT_EQ(byteCountText(1500000), QStringLiteral("1.5 MB"));
    EXPECT_EQ(SettingsController::dataFooter(QStringLiteral("~/.local/share/Larkspan")),
              QStringLiteral("所有内容只存在本机 ~/.local/share/Larkspan，不上传任何服务器。"));
}

} // namespace

// The folder chooser opens in the screenshot folder, or in home before the first capture made it.
TEST(SettingsTexts, FolderChooserStartsInTheFolderOrHomeWhileItIsMissing) {
    const QString home = TestEnvironment::makeFolder(QStringLiteral("picker-home"));
    const QString pictures = home + QStringLiteral("/Pictures/Larkspan");
    // Asked before mkpath() creates the folder, because the answer depends on what is on disk at
    // the time of the call. The same arguments give the picture folder afterwards.
    EXPECT_EQ(SettingsController::pickerStart(pictures, home), home);
    ASSERT_TRUE(QDir().mkpath(pictures));
    EXPECT_EQ(SettingsController::pickerStart(pictures, home), pictures);
}
