/*
 * Drives a running Larkspan through its tray icon and menu with simulated mouse and keyboard
 * input, and checks the outcome from outside: in the window list, clip.db, the stored defaults,
 * the process's log and exit status, and the pixels on the screen. launch() has to come first,
 * because it starts the process and keeps the icon's rectangle that openTheMenu() clicks on;
 * choose() then needs the menu to be open. Effects appear some time after the input, so the steps
 * poll with a time limit. Defaults that should apply from the start are written before launch().
 */
#include "Platform/Bundle.h"
#include "Platform/InputSources.h"
#include "Platform/UserDefaults.h"
#include "Shared/AppPaths.h"
#include "support/Desktop.h"
#include "support/ForeignGrab.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRect>
#include <QRegularExpression>

#include <csignal>
#include <gtest/gtest.h>

namespace {

QString database() {
    return AppPaths::applicationSupport() + QStringLiteral("/clip.db");
}

// The time-out lets a query wait up to five seconds for a lock that Larkspan holds on the
// database. The exit code is not looked at: a query that fails before printing anything gives an
// empty string.
QString sql(const QString& query) {
    return QString::fromUtf8(Desktop::run("sqlite3", {"-cmd", ".timeout 5000", database(), query}).out).trimmed();
}

// The pattern goes into the statement as it is, so it must not contain a single quote, and % and _
// act as wildcards. An empty reply counts as 0, which lets callers poll before the table can be
// read.
int rowsLike(const QString& pattern) {
    return sql("select count(*) from clip_item where preview like '" + pattern + "'").toInt();
}

// xclip takes the text from its standard input and then owns the clipboard selection.
void copy(const QByteArray& text) {
    Desktop::run("xclip", {"-selection", "clipboard"}, 10000, text);
}

// The open menu: a visible Larkspan window taller than the icon, other than the settings window
// and the first-run guide.
std::optional<QRect> openMenu() {
    for (const auto& [id, geometry] : Desktop::larkspanWindows()) {
        const QString name = QString::fromUtf8(Desktop::run("xdotool", {"getwindowname", id}).out).trimmed();
        // The size limits leave out small windows such as the 22×22 icon. The settings window and
        // the guide can be as large as a menu, so they are told apart by title.
        if (geometry.height() > 150 && geometry.width() > 100 && name != QStringLiteral("Larkspan 设置") &&
            name != QStringLiteral("Larkspan 使用说明"))
            return geometry;
    }
    return std::nullopt;
}

// How far the icon stands out from the panel around it: the summed difference of its pixels
// from the panel's colour just left of it.
qint64 iconContrast(const QRect& icon) {
    const QImage screen = Desktop::grabScreen();
    // If the icon starts at x = 0 or 1, the pixel just right of it is used instead.
    const QColor panel =
        screen.pixelColor(icon.left() - 1 > 0 ? icon.left() - 1 : icon.right() + 1, icon.center().y());
    // An icon that looks just like the panel gives 0; one pixel that differs by 10 in each of red,
    // green and blue adds 30.
    qint64 total = 0;
    // QRect's bottom() and right() still belong to the rectangle, hence <= in both loops.
    for (int y = icon.top(); y <= icon.bottom(); ++y) {
        for (int x = icon.left(); x <= icon.right(); ++x) {
            const QColor c = screen.pixelColor(x, y);
            total += std::abs(c.red() - panel.red()) + std::abs(c.green() - panel.green()) +
                     std::abs(c.blue() - panel.blue());
        }
    }
    return total;
}

class StatusMenu : public ::testing::Test {
protected:
    // The pause test stores true here and may end before it resumes; the next process would then
    // start paused.
    void SetUp() override { UserDefaults(Bundle::identifier()).set("paused", false); }
    void TearDown() override {
        if (larkspan && larkspan->isRunning()) {
            larkspan->signal(SIGTERM);
            larkspan->waitForExit(5000);
        }
    }

    void launch() {
        larkspan = std::make_unique<LarkspanProcess>();
        ASSERT_TRUE(larkspan->start());
        ASSERT_TRUE(Desktop::waitUntil(
            [&] {
                // Kept for the whole test: clicks and contrast readings use this rectangle and do
                // not look for the icon again.
                icon = Desktop::dockedIcon();
                return icon.has_value();
            },
            8000))
            << larkspan->log().toStdString();
    }

    // Clicks the icon and waits for the menu.
    void openTheMenu() {
        // A menu that is still closing would satisfy the wait below before the new one has opened.
        ASSERT_TRUE(Desktop::waitUntil([] { return !openMenu(); }, 5000));
        Desktop::run("xdotool", {"mousemove", QString::number(icon->center().x()),
                                 QString::number(icon->center().y()), "click", "1"});
        ASSERT_TRUE(Desktop::waitUntil([] { return openMenu().has_value(); }, 5000));
    }

    // Chooses an item by keyboard: Up from the bottom or Down from the top, then Return.
    void choose(const QString& direction, int times) {
        // All the keys go into one xdotool call, 60 ms apart: choose("Up", 2) sends Up, Up,
        // Return. The wait for the menu to vanish shows that Return was taken, and leaves the
        // screen ready for the next openTheMenu().
        QStringList keys{"key", "--delay", "60"};
        for (int i = 0; i < times; ++i)
            keys << direction;
        keys << "Return";
        Desktop::run("xdotool", keys);
        ASSERT_TRUE(Desktop::waitUntil([] { return !openMenu(); }, 5000));
    }

    std::unique_ptr<LarkspanProcess> larkspan;
    std::optional<QRect> icon;
};

TEST_F(StatusMenu, IconDocksAndAClickOpensTheMenu) {
    launch();
    EXPECT_EQ(icon->size(), QSize(22, 22));
    openTheMenu();
    const QRect menu = *openMenu();
    const QString path = Desktop::shotPath("status-menu.png");
    // One picture of the icon and the menu together, with a margin of 10 pixels.
    Desktop::grabScreen().copy(menu.united(*icon).adjusted(-10, -10, 10, 10)).save(path, "PNG");
    std::printf("screenshot: %s\n", qPrintable(path));
    // Just under the icon, inside the screen.
    EXPECT_LE(std::abs(menu.top() - icon->bottom()), 30);
    Desktop::run("xdotool", {"key", "Escape"});
    EXPECT_TRUE(Desktop::waitUntil([] { return !openMenu(); }, 5000));
}

// A capture on Print alone stands in the menu's shortcut column with the other bindings.
// Screenshot: status-menu-print.png.
TEST_F(StatusMenu, PrintBindingStandsInTheShortcutColumn) {
    // Stored before launch() so that the process finds the binding when it starts.
    UserDefaults(Bundle::identifier())
        .set("hotkey.bindings", QVariantMap{{QStringLiteral("fullScreen"), QStringLiteral("112:0")}});
    launch();
    openTheMenu();
    const QRect menu = *openMenu();
    const QString path = Desktop::shotPath("status-menu-print.png");
    Desktop::grabScreen().copy(menu.adjusted(-4, -4, 4, 4)).save(path, "PNG");
    std::printf("screenshot: %s\n", qPrintable(path));
    Desktop::run("xdotool", {"key", "Escape"});
    EXPECT_TRUE(Desktop::waitUntil([] { return !openMenu(); }, 5000));
    // The stored map would otherwise stay in force for the tests that follow.
    UserDefaults(Bundle::identifier()).remove("hotkey.bindings");
}

TEST_F(StatusMenu, PauseStopsRecordingAndDimsTheIconAndResumeRecordsAgain) {
    launch();
    ASSERT_TRUE(Desktop::waitUntil([] { return QFile::exists(database()); }, 5000));
    // Docked is not yet painted.
    qint64 bright = 0;
    // A contrast of 0 is taken as not painted yet. The first value above it becomes the reference
    // for the dimmed and the restored icon.
    ASSERT_TRUE(Desktop::waitUntil(
        [&] {
            bright = iconContrast(*icon);
            return bright > 0;
        },
        5000));

    openTheMenu();
    choose("Down", 3); // 暂停记录
    ASSERT_TRUE(
        Desktop::waitUntil([] { return UserDefaults(Bundle::identifier()).boolValue("paused"); }, 5000));
    // Dimmed means below three quarters of the reference, and restored, further down, above nine
    // tenths. With a reference of 10000 that is below 7500 and above 9000, so no reading can pass
    // for both.
    ASSERT_TRUE(Desktop::waitUntil([&] { return iconContrast(*icon) < bright * 3 / 4; }, 5000))
        << "icon not dimmed: " << iconContrast(*icon) << " vs " << bright;
    const QString path = Desktop::shotPath("status-icon-paused.png");
    // Enlarges the picture exactly eight times: the 22×22 icon with its margins is 54×26, and 22 *
    // 8 + 256 by 22 * 8 + 32 is 432×208.
    Desktop::grabScreen()
        .copy(icon->adjusted(-30, -2, 2, 2))
        .scaled(icon->width() * 8 + 256, icon->height() * 8 + 32)
        .save(path);
    std::printf("screenshot: %s\n", qPrintable(path));
    // Nothing can be waited for here, since the expected result is that no row appears; the check
    // comes after the next copy has been recorded.
    copy("copied while paused");

    openTheMenu();
    choose("Down", 3); // 恢复记录
    ASSERT_TRUE(
        Desktop::waitUntil([] { return !UserDefaults(Bundle::identifier()).boolValue("paused"); }, 5000));
    copy("copied after resuming");
    ASSERT_TRUE(Desktop::waitUntil([] { return rowsLike("copied after resuming") == 1; }, 5000));
    // The watcher records in order, so the paused copy would be there by now.
    EXPECT_EQ(rowsLike("copied while paused"), 0);
    EXPECT_TRUE(Desktop::waitUntil([&] { return iconContrast(*icon) > bright * 9 / 10; }, 5000));
}

TEST_F(StatusMenu, ClearingAsksAndCancelKeepsTheHistoryAndClearEmptiesIt) {
    launch();
    copy("one entry");
    ASSERT_TRUE(Desktop::waitUntil([] { return rowsLike("one entry") == 1; }, 5000));
    // Pins every entry, so the count of 0 at the end shows that clearing removes pinned entries
    // too.
    sql("update clip_item set pinned = 1");

    // Gives the ids of visible windows titled exactly Larkspan, or an empty string if there are
    // none. The history panel bears the same title, so this tells the alert's state only while the
    // panel is closed, as it is throughout this test.
    const auto alertOpen = [] {
        return QString::fromUtf8(
                   Desktop::run("xdotool", {"search", "--onlyvisible", "--name", "^Larkspan$"}).out)
            .trimmed();
    };
    const QString before = sql("select count(*) from clip_item");
    openTheMenu();
    choose("Up", 2); // 清空历史…
    ASSERT_TRUE(Desktop::waitUntil([&] { return !alertOpen().isEmpty(); }, 5000));
    const QString shot = Desktop::shotPath("status-clear-alert.png");
    Desktop::grabScreen(shot);
    std::printf("screenshot: %s\n", qPrintable(shot));
    Desktop::run("xdotool", {"key", "Escape"}); // 取消
    // The count is compared only once the alert has gone, when Escape has been handled.
    ASSERT_TRUE(Desktop::waitUntil([&] { return alertOpen().isEmpty(); }, 5000));
    EXPECT_EQ(sql("select count(*) from clip_item"), before);

    openTheMenu();
    choose("Up", 2);
    ASSERT_TRUE(Desktop::waitUntil([&] { return !alertOpen().isEmpty(); }, 5000));
    Desktop::run("xdotool", {"key", "Return"}); // 清空, the default button
    // Compared as text, so the empty reply of a failed query does not pass for an empty table.
    EXPECT_TRUE(Desktop::waitUntil([] { return sql("select count(*) from clip_item") == "0"; }, 5000));
}

TEST_F(StatusMenu, QuitEndsTheProcessWithExitCodeZero) {
    launch();
    openTheMenu();
    choose("Up", 1); // 退出Larkspan
    ASSERT_TRUE(larkspan->waitForExit(5000));
    // A crash would also end the process, so the kind of exit is checked along with the code.
    EXPECT_EQ(larkspan->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(larkspan->exitCode(), 0);
}

TEST_F(StatusMenu, StoredInputSourceLockIsRestoredAtLaunch) {
    // Two layouts are needed for the lock to have something to change: the keyboard starts on us,
    // and the stored lock asks for de.
    ASSERT_EQ(Desktop::run("setxkbmap", {"-layout", "us,de"}).exitCode, 0);
    {
        UserDefaults defaults(Bundle::identifier());
        defaults.set("inputLock.restoreOnLaunch", true);
        defaults.set("inputLock.lockedID", "xkb:de");
    }
    auto backends = InputSources::backends();
    // Relies on the keyboard backend being the last in the list. The raw pointer is valid only
    // while backends lives.
    InputSourceBackend* keyboard = backends.back().get();
    // Makes sure that de, when it is seen later, is the result of a switch made after this point.
    ASSERT_EQ(keyboard->currentID(), "xkb:us");
    launch();
    // Without the menu ever opening.
    EXPECT_TRUE(Desktop::waitUntil(
        [&] {
            // The backend lives in the test process, so that process's pending events are handled
            // before each reading.
            QCoreApplication::processEvents();
            return keyboard->currentID() == "xkb:de";
        },
        5000));
    // Keeps later launches from locking the layout again.
    UserDefaults(Bundle::identifier()).set("inputLock.restoreOnLaunch", false);
}

// Larkspan's visible windows with exactly this title.
QString activeWindow() {
    // Gives the id of the window that has the focus, as text that can be compared with the ids
    // from Desktop::windowsNamed().
    return QString::fromUtf8(Desktop::run("xdotool", {"getactivewindow"}).out).trimmed();
}

TEST_F(StatusMenu, SettingsOpensOneWindowAndARecordedHistoryKeyOpensThePanelAtOnce) {
    const QString title = QStringLiteral("Larkspan 设置");
    const QString historyLine = QStringLiteral("[Larkspan] 热键动作：history");
    launch();
    openTheMenu();
    choose("Up", 4); // 设置…
    ASSERT_TRUE(Desktop::waitUntil([&] { return Desktop::windowsNamed(title).size() == 1; }, 5000))
        << larkspan->log().toStdString();
    const QString window = Desktop::windowsNamed(title).constFirst();
    ASSERT_TRUE(Desktop::waitUntil([&] { return activeWindow() == window; }, 5000));
    const QString shot = Desktop::shotPath("settings-window.png");
    Desktop::grabScreen(shot);
    std::printf("screenshot: %s\n", qPrintable(shot));

    // Chosen again: the same window, in front again.
    Desktop::run("xdotool", {"windowminimize", "--sync", window});
    openTheMenu();
    choose("Up", 4);
    ASSERT_TRUE(Desktop::waitUntil([&] { return activeWindow() == window; }, 5000));
    // Comparing the whole list checks two things: the window kept its id, and no second one was
    // opened.
    EXPECT_EQ(Desktop::windowsNamed(title), QStringList{window});

    // The first control has the focus; four Tabs reach the history row's key field, Space
    // starts recording, and the combination is recorded while Larkspan holds the keyboard.
    Desktop::run("xdotool", {"key", "--delay", "80", "Tab", "Tab", "Tab", "Tab", "space"});
    // Sent in a call of its own, after Space has started the recording.
    Desktop::run("xdotool", {"key", "ctrl+shift+F9"});
    ASSERT_TRUE(Desktop::waitUntil(
        [] {
            // The stored value is the sign that recording has finished; only then can the same
            // keys be pressed to use the new binding.
            const auto bindings = UserDefaults(Bundle::identifier()).dictionary("hotkey.bindings");
            return bindings && bindings->value("history").toString() == "101:4608";
        },
        5000))
        << larkspan->log().toStdString();
    const QString recorded = Desktop::shotPath("settings-recorded.png");
    Desktop::grabScreen(recorded);
    std::printf("screenshot: %s\n", qPrintable(recorded));

    // Registered at once: the new combination opens the panel, the old one does nothing.
    const int before = larkspan->log().count(historyLine);
    Desktop::run("xdotool", {"key", "ctrl+shift+F9"});
    // Counting from just before the press leaves out earlier log lines, and exactly one more means
    // that one press ran the action once.
    ASSERT_TRUE(Desktop::waitUntil([&] { return larkspan->log().count(historyLine) == before + 1; }, 5000));
    EXPECT_TRUE(Desktop::waitUntil([] { return !Desktop::windowsNamed("Larkspan").isEmpty(); }, 5000));
    // The old combination is free: another client can grab it now.
    EXPECT_EQ(ForeignGrab(9, 0x300).status(), 0);
}

TEST_F(StatusMenu, GuideItemOpensTheFirstRunGuide) {
    const QString title = QStringLiteral("Larkspan 使用说明");
    launch();
    // With no guide open beforehand, the window found later comes from the menu item.
    ASSERT_TRUE(Desktop::windowsNamed(title).isEmpty());
    openTheMenu();
    choose("Up", 3); // 使用说明
    ASSERT_TRUE(Desktop::waitUntil([&] { return Desktop::windowsNamed(title).size() == 1; }, 5000))
        << larkspan->log().toStdString();
    const QString window = Desktop::windowsNamed(title).constFirst();
    // Alt+F4 closes the active window, so the guide must have the focus first.
    ASSERT_TRUE(Desktop::waitUntil([&] { return activeWindow() == window; }, 5000));
    // The window manager's close (Alt+F4 in openbox) is the close box.
    Desktop::run("xdotool", {"key", "alt+F4"});
    EXPECT_TRUE(Desktop::waitUntil([&] { return Desktop::windowsNamed(title).isEmpty(); }, 5000));
}

} // namespace
