/*
 * Runs the shared panel under a real window manager and checks what other programs see of it: its
 * title, the clipboard, its workspace and the focus it leaves behind. A helper process supplies
 * the foreign windows, and command line tools send keys and read X properties from outside. For
 * the focus cases the order matters: a window is made active first, then the panel opens and takes
 * the focus, and closing it must hand the focus back to that foreign window, or to no foreign
 * window if Larkspan itself was in front. The panel is one object shared by all the tests, so each
 * closes it before it ends.
 */
#include "OCR/TextResultPanel.h"

#include "OCR/OCRService.h"
#include "OcrFixtures.h"
#include "Platform/Bundle.h"
#include "Platform/WindowSystem.h"
#include "Shared/ForegroundTracker.h"
#include "support/Desktop.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QProcess>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Handles pending Qt events before each check, since what is waited for often depends on this
// process answering them. The result is false when the time runs out, so callers assert on it.
bool pump(const std::function<bool()>& condition, int timeoutMs = 10000) {
    return Desktop::waitUntil(
        [&] {
            QCoreApplication::processEvents();
            return condition();
        },
        timeoutMs);
}

// Runs a tool while this process keeps answering the X server: we own the clipboard.
QByteArray output(const QString& program, const QStringList& args) {
    QProcess process;
    process.start(program, args);
    // waitForFinished runs no event loop, so the wait is cut into 10 ms slices with events handled
    // in between. One long wait would leave xclip asking for a clipboard that nobody serves. A
    // tool that cannot be started ends the wait at once and yields empty output.
    pump([&] { return process.state() == QProcess::NotRunning || process.waitForFinished(10); });
    return process.readAllStandardOutput();
}

// Another application with one window.
struct Helper {
    QProcess process;
    // Stays 0 until the helper has reported its window, and start() takes 0 as failure.
    std::uint32_t window = 0;

    bool start(const QString& title) {
        process.start(QStringLiteral(LARKSPAN_TEST_HELPER), {QStringLiteral("window"), title});
        // peek leaves the bytes in the buffer, so the line can still be read whole once its
        // newline has arrived.
        pump([&] {
            process.waitForReadyRead(20);
            return process.peek(64).contains('\n');
        });
        // The prefix "window=" is 7 characters long, so "window=4194310" gives 4194310. Anything
        // that is not a number gives 0.
        const QByteArray line = process.readLine().trimmed();
        if (line.startsWith("window="))
            window = line.mid(7).toUInt();
        // A printed id does not prove that the window can be found yet, so this also waits until
        // it is listed under the helper's process.
        return window &&
               pump([&] { return WindowSystem::shared().windowOfProcess(process.processId()).has_value(); });
    }
    // Also runs when a failed ASSERT leaves a test early, so no helper window lingers into the
    // next test.
    ~Helper() {
        process.kill();
        process.waitForFinished();
    }
};

class TextResultPanelX11Test : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Our windows carry Larkspan's id, so the tracker tells them from the helper's.
        QGuiApplication::setDesktopFileName(Bundle::identifier());
        // Started before any test activates a helper, so the tracker is running when the foreign
        // window comes to the front.
        ForegroundTracker::shared().start();
    }

    void activateHelper() {
        ASSERT_TRUE(m_helper.start(QStringLiteral("Editor")));
        ASSERT_TRUE(WindowSystem::shared().activate(m_helper.window));
        ASSERT_TRUE(pump([&] { return WindowSystem::shared().activeWindow() == m_helper.window; }));
        // The active window is already right here; the extra 100 ms let events still on their way
        // reach this process.
        QTest::qWait(100);
    }

    bool panelIsActive() {
        QWidget* window = TextResultPanel::shared().window();
        // A closed panel has no window and counts as not active. X11 window ids fit in 32 bits,
        // though winId() returns a wider type.
        return window && WindowSystem::shared().activeWindow() == std::uint32_t(window->winId());
    }

    // Another window focused in between, so the window manager's own fallback cannot
    // hand the focus back to the helper by itself.
    void focusElsewhereThenPanel(Helper& other) {
        // A failed ASSERT leaves only this method, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop the test as well.
        ASSERT_TRUE(other.start(QStringLiteral("Other")));
        ASSERT_TRUE(WindowSystem::shared().activate(other.window));
        ASSERT_TRUE(pump([&] { return WindowSystem::shared().activeWindow() == other.window; }));
        ASSERT_TRUE(
            WindowSystem::shared().activate(std::uint32_t(TextResultPanel::shared().window()->winId())));
        ASSERT_TRUE(pump([&] { return panelIsActive(); }));
    }

    // The fixture is built anew for each test, so each gets its own helper process.
    Helper m_helper;
};

} // namespace

TEST_F(TextResultPanelX11Test, ShowsLoadingThenTextCopiesWithMarkerAndEscapeGivesFocusBack) {
    activateHelper();
    TextResultPanel& panel = TextResultPanel::shared();
    const QImage image = OcrFixtures::render(
        {{false, QStringLiteral("Hello World")}, {true, QStringLiteral("世界你好")}}, QSize(600, 200), 16);
    OCRService::shared().copyText(image);
    // Checked without handling any events first: the panel must be open by the time copyText
    // returns, long before the reading arrives.
    ASSERT_TRUE(panel.isOpen());
    EXPECT_EQ(panel.statusText(), u"正在识别文字…");
    const QByteArray found =
        output(QStringLiteral("xdotool"),
               {QStringLiteral("search"), QStringLiteral("--name"), QStringLiteral("识别文字")});
    EXPECT_TRUE(found.trimmed().split('\n').contains(QByteArray::number(quint64(panel.window()->winId()))))
        << found.toStdString();

    // The count is 11 for "Hello World", 1 for the line break and 4 for the Chinese characters, 16
    // in all. The long limit leaves room for loading the engine.
    ASSERT_TRUE(pump([&] { return panel.statusText() == u"已复制 16 个字符"; }, 60000))
        << panel.statusText().toStdString();
    EXPECT_EQ(panel.text(), u"Hello World\n世界你好");
    // Pasted by another process, so the text has to travel through the X server and not just sit
    // in Qt's own clipboard object.
    EXPECT_EQ(
        QString::fromUtf8(output(QStringLiteral("xclip"), {QStringLiteral("-o"), QStringLiteral("-selection"),
                                                           QStringLiteral("clipboard")})),
        u"Hello World\n世界你好");
    // TARGETS asks for the list of formats on offer, one per line; the marker must be among them.
    const QByteArray targets =
        output(QStringLiteral("xclip"),
               {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard"),
                QStringLiteral("-t"), QStringLiteral("TARGETS")});
    EXPECT_TRUE(targets.split('\n').contains("com.corvo.wrenfold.internal")) << targets.toStdString();

    ASSERT_TRUE(pump([&] { return panelIsActive(); })) << "the result window did not take the focus";
    Helper other;
    ASSERT_NO_FATAL_FAILURE(focusElsewhereThenPanel(other));
    // The key goes to whichever window has the focus, which is why the panel was made active just
    // before.
    output(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Escape")});
    ASSERT_TRUE(pump([&] { return !panel.isOpen(); }));
    EXPECT_TRUE(pump([&] { return WindowSystem::shared().activeWindow() == m_helper.window; }));
    // Under X11 the window manager's active window and the server's input focus are separate
    // things, so each is waited for.
    EXPECT_TRUE(pump([&] { return WindowSystem::shared().hasFocus(m_helper.window); }));
}

TEST_F(TextResultPanelX11Test, TitleBarCloseAlsoGivesFocusBack) {
    activateHelper();
    TextResultPanel& panel = TextResultPanel::shared();
    QImage image(400, 200, QImage::Format_RGB32);
    image.fill(Qt::white);
    panel.showLoading(image);
    ASSERT_TRUE(pump([&] { return panelIsActive(); }));
    Helper other;
    ASSERT_NO_FATAL_FAILURE(focusElsewhereThenPanel(other));
    // The window manager's close (openbox binds it to Alt+F4) asks the window to close itself.
    output(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("alt+F4")});
    ASSERT_TRUE(pump([&] { return !panel.isOpen(); }));
    EXPECT_TRUE(pump([&] { return WindowSystem::shared().activeWindow() == m_helper.window; }));
}

TEST_F(TextResultPanelX11Test, OpenedWhileLarkspanWasInFrontClosingActivatesNothingElse) {
    // Started but never activated, so the panel has no reason to turn to it on closing.
    ASSERT_TRUE(m_helper.start(QStringLiteral("Bystander")));
    QWidget own;
    own.setWindowTitle(QStringLiteral("Larkspan window"));
    own.resize(300, 200);
    own.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&own));
    ASSERT_TRUE(WindowSystem::shared().activate(std::uint32_t(own.winId())));
    ASSERT_TRUE(pump([&] { return WindowSystem::shared().activeWindow() == std::uint32_t(own.winId()); }));

    TextResultPanel& panel = TextResultPanel::shared();
    QImage image(400, 200, QImage::Format_RGB32);
    image.fill(Qt::white);
    panel.showLoading(image);
    ASSERT_TRUE(pump([&] { return panelIsActive(); }));
    panel.closeTapped();
    // There is no event to wait for when nothing should happen, so a fixed pause gives a wrong
    // activation time to show.
    QTest::qWait(300);
    // Wrapped in an optional, so that having no active window at all passes too.
    EXPECT_NE(WindowSystem::shared().activeWindow(), std::optional<std::uint32_t>(m_helper.window));
}

namespace {

QString mapState(std::uint32_t window) {
    const QString info = QString::fromUtf8(
        output(QStringLiteral("xwininfo"), {QStringLiteral("-id"), QString::number(window)}));
    const qsizetype at = info.indexOf(QStringLiteral("Map State: "));
    // The label is 11 characters long, so "Map State: IsViewable" gives "IsViewable". Without the
    // label the result is empty and matches neither state the test looks for.
    return at < 0 ? QString() : info.mid(at + 11).section(u'\n', 0, 0).trimmed();
}

} // namespace

TEST_F(TextResultPanelX11Test, StaysOnScreenWhenTheWorkspaceChanges) {
    ASSERT_TRUE(m_helper.start(QStringLiteral("Bystander")));
    TextResultPanel& panel = TextResultPanel::shared();
    QImage image(400, 200, QImage::Format_RGB32);
    image.fill(Qt::white);
    panel.showLoading(image);
    ASSERT_TRUE(pump([&] { return panelIsActive(); }));
    const auto window = std::uint32_t(panel.window()->winId());
    // openbox keeps a window on every workspace through _NET_WM_DESKTOP alone (it has no sticky state).
    QString desktop;
    EXPECT_TRUE(pump(
        [&] {
            desktop = QString::fromUtf8(
                output(QStringLiteral("xprop"),
                       {QStringLiteral("-id"), QString::number(window), QStringLiteral("_NET_WM_DESKTOP")}));
            // 4294967295 is 0xFFFFFFFF, the value that stands for all desktops in the window
            // manager hints. The property is asked for again and again, as it may be set only some
            // time after the window shows.
            return desktop.contains(QStringLiteral("_NET_WM_DESKTOP(CARDINAL) = 4294967295"));
        },
        3000))
        << desktop.toStdString();

    output(QStringLiteral("xdotool"), {QStringLiteral("set_num_desktops"), QStringLiteral("2")});
    // Desktops are numbered from 0, so 1 is the second one.
    output(QStringLiteral("xdotool"), {QStringLiteral("set_desktop"), QStringLiteral("1")});
    // The helper's window stays behind on the first workspace; the panel comes along.
    const bool helperLeft = pump([&] { return mapState(m_helper.window) == QStringLiteral("IsUnMapped"); });
    // Read after the wait for the helper's window to vanish, so the switch has taken effect by
    // then.
    const QString panelState = mapState(window);
    // Back to the first workspace before the results are judged, so that later tests start there.
    output(QStringLiteral("xdotool"), {QStringLiteral("set_desktop"), QStringLiteral("0")});
    EXPECT_TRUE(helperLeft);
    EXPECT_EQ(panelState, QStringLiteral("IsViewable"));
    panel.closeTapped();
}
