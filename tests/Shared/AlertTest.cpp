/*
 * Shows real Alert windows and checks what a user would see and get back. Markup must stay literal
 * text, ending the alert must give the right button index, and long messages must stay within a
 * bounded height. The geometry tests call show() and pump events themselves before reading sizes,
 * because layout runs on queued events. The answer tests go through answerOf(), which blocks in
 * the alert's own loop and acts from a timer.
 */
#include "Shared/Alert.h"

#include "support/PlainText.h"
#include "support/TestEnvironment.h"

#include <QApplication>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdio>

namespace {

const QStringList offerButtons{QStringLiteral("下载并安装"), QStringLiteral("前往下载页"),
                               QStringLiteral("稍后")};

// The parameter is an index into PlainText::hostileStrings(), so the instantiated range must not
// run past the end of that list.
class AlertHostileText : public ::testing::TestWithParam<int> {};

TEST_P(AlertHostileText, TitleAndMessageShowTheLiteralText) {
    const QString picture =
        PlainText::redPicture(TestEnvironment::makeFolder(QStringLiteral("alert-%1").arg(GetParam())));
    const PlainText::Hostile hostile = PlainText::hostileStrings(picture).at(GetParam());
    SCOPED_TRACE(hostile.name);
    Alert alert(Alert::Style::informational, hostile.text, hostile.text, {QStringLiteral("好")});
    alert.show();
    QApplication::processEvents();

    EXPECT_TRUE(PlainText::showsLiterally(alert.titleLabel(), hostile.text));
    EXPECT_EQ(alert.messageView()->toPlainText(), hostile.text);
    // The literal text's width (wrapped when it is longer than a line), not a rendering of the markup.
    const QImage message = alert.messageView()->viewport()->grab().toImage();
    const int expected = alert.messageView()->fontMetrics().horizontalAdvance(hostile.text);
    const int drawn = PlainText::ink(message).width();
    // A text narrower than a line must be drawn at its own width, give or take 8 pixels. A longer
    // one wraps, so its total width says nothing about the ink; the check asks instead for ink
    // over more than half the line and higher than one line.
    if (expected < Alert::messageWidth - 8) {
        EXPECT_NEAR(drawn, expected, 8);
    } else {
        EXPECT_GT(drawn, Alert::messageWidth / 2);
        EXPECT_GT(PlainText::ink(message).height(), alert.messageView()->fontMetrics().lineSpacing());
    }
    EXPECT_FALSE(PlainText::contains(alert.grab().toImage(), PlainText::red))
        << "a picture was read from disk";
}

INSTANTIATE_TEST_SUITE_P(Strings, AlertHostileText, ::testing::Range(0, 6));

// Runs the alert and, once it is up, does what the test asks of it.
int answerOf(Alert& alert, const std::function<void(Alert&)>& act) {
    // A zero timer fires only once an event loop runs, so act starts inside alert.run() and not
    // before it. The reference to the alert stays valid because this function blocks in run()
    // until the alert has ended.
    QTimer::singleShot(0, &alert, [&alert, act] {
        QTest::qWaitForWindowExposed(&alert, 2000);
        act(alert);
    });
    return alert.run();
}

struct Dismissal {
    const char* name;
    std::function<void(Alert&)> act;
    int answer;
};

// The three buttons have the indexes 0 to 2, so Escape and the close box must both give 2, the
// same as a click on the last button. Return gives 0, the first button.
TEST(Alert, EscapeAndTheCloseBoxAnswerLikeTheLastButton) {
    const QList<Dismissal> table{
        {"Escape", [](Alert& a) { QTest::keyClick(&a, Qt::Key_Escape); }, 2},
        {"close box", [](Alert& a) { a.close(); }, 2},
        {"Return takes the default", [](Alert& a) { QTest::keyClick(&a, Qt::Key_Return); }, 0},
        {"a click on the second", [](Alert& a) { a.buttons().at(1)->click(); }, 1},
        {"a click on the last", [](Alert& a) { a.buttons().at(2)->click(); }, 2},
    };
    for (const Dismissal& row : table) {
        SCOPED_TRACE(row.name);
        Alert alert(Alert::Style::informational, QStringLiteral("有新版本 2.0"),
                    QStringLiteral("当前版本 1.0。"), offerButtons);
        EXPECT_EQ(answerOf(alert, row.act), row.answer);
    }
}

// No button is behind this ending, so the answer is -1, which cannot be mistaken for a button's
// index.
TEST(Alert, QuitWhileOpenEndsItWithoutAnAnswer) {
    Alert alert(Alert::Style::warning, QStringLiteral("检查更新失败"), QStringLiteral("x"),
                {QStringLiteral("打开下载页"), QStringLiteral("好")});
    // exit() ends every running loop; the test's own loop is the alert's.
    EXPECT_EQ(answerOf(alert, [](Alert&) { QCoreApplication::exit(0); }), -1);
}

struct Notes {
    const char* name;
    QString text;
};

TEST(Alert, LongMessagesScrollInsideABoundedHeight) {
    QStringList shortLines;
    for (int i = 0; i < 70; ++i)
        shortLines << QStringLiteral("修复 %1").arg(i);
    // The second text has no line break at all, so its height comes from wrapping alone. The third
    // repeats a line of 13 UTF-8 bytes, four characters of three bytes and a newline: 491520 / 13
    // gives 37809 lines.
    const QList<Notes> table{
        {"70 short lines", shortLines.join(QLatin1Char('\n'))},
        {"480 KB", QString(480 * 1024, QLatin1Char('n'))},
        {"480 KB of lines", QStringLiteral("一行说明\n").repeated(480 * 1024 / 13)},
    };
    for (const Notes& row : table) {
        SCOPED_TRACE(row.name);
        QElapsedTimer clock;
        clock.start();
        Alert alert(Alert::Style::informational, QStringLiteral("有新版本 2.0"), row.text, offerButtons);
        alert.show();
        QApplication::processEvents();
        std::printf("%s: shown in %lld ms\n", row.name, static_cast<long long>(clock.elapsed()));
        EXPECT_LE(alert.messageView()->height(), Alert::maxMessageHeight);
        EXPECT_LE(alert.height(), Alert::maxMessageHeight + 200);
        EXPECT_GT(alert.messageView()->verticalScrollBar()->maximum(), 0) << "the rest cannot be reached";
        // The view may hold up to two characters more than the cap, so only the first
        // maxMessageCharacters are compared with the start of the full text.
        EXPECT_LE(alert.messageView()->toPlainText().size(), Alert::maxMessageCharacters + 2);
        EXPECT_TRUE(
            row.text.startsWith(alert.messageView()->toPlainText().left(Alert::maxMessageCharacters)));
        for (QPushButton* button : alert.buttons())
            EXPECT_TRUE(alert.rect().contains(button->geometry()));
    }
}

// Counts the layout passes and resizes of every widget while it lives.
class LayoutPasses : public QObject {
public:
    LayoutPasses() { qApp->installEventFilter(this); }
    ~LayoutPasses() override { qApp->removeEventFilter(this); }
    int count = 0;

protected:
    // Returning false passes the event on, so counting does not disturb the layout being watched.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Resize)
            ++count;
        return false;
    }
};

// The notes of a hostile manifest: markup of every kind among Chinese text, repeated.
QString hostileNotes(int repeats) {
    const QString one =
        QStringLiteral("<b>粗体的说明</b>修复了若干问题<a href='file:///etc/passwd'>点这里看详情</a>"
                       "<img src='/etc/hostname'><table><tr><td>表格一</td><td>表格二</td></tr></table>"
                       "<font color='red' size='7'>红色的大字</font>还有一段很长的没有空格的说明文字");
    QStringList lines;
    for (int i = 0; i < repeats; ++i)
        lines << one;
    return lines.join(QLatin1Char('\n'));
}

TEST(Alert, LayoutSettlesAtEveryLengthAndTheLastLineShows) {
    // From one line to well past the bound, so that one of them ends near it: the scroll bar is
    // decided once, and the text that fits shows to its last line.
    const QString version = QStringLiteral("0.9<img src='/etc/hostname'><b>粗</b>");
    // Twelve lengths with nine cuts each (0, 7, up to 56 characters off the end) make 108 alerts,
    // so the text height grows in small steps.
    for (int repeats = 1; repeats <= 12; ++repeats) {
        for (int cut = 0; cut < 60; cut += 7) {
            const QString notes = hostileNotes(repeats).chopped(cut);
            SCOPED_TRACE(QStringLiteral("%1 lines less %2").arg(repeats).arg(cut).toStdString());
            Alert alert(Alert::Style::informational, QStringLiteral("有新版本 ") + version,
                        QStringLiteral("当前版本 0.1.0。\n\n") + notes, offerButtons);
            alert.show();
            QApplication::processEvents();
            QApplication::processEvents();
            // The passes that belong to showing the window are over before the counter is
            // installed. A resize or layout request in the ten rounds that follow means that the
            // alert keeps rearranging itself.
            LayoutPasses passes;
            for (int i = 0; i < 10; ++i)
                QApplication::processEvents();
            EXPECT_EQ(passes.count, 0) << "the layout did not settle";

            QPlainTextEdit* view = alert.messageView();
            EXPECT_EQ(view->toPlainText(), QStringLiteral("当前版本 0.1.0。\n\n") + notes);
            EXPECT_TRUE(PlainText::showsLiterally(alert.titleLabel(), QStringLiteral("有新版本 ") + version));
            // The policy tells whether the text fitted. With the bar off, the last line must be
            // inside the viewport; with it on, the view has exactly the maximum height and
            // something to scroll.
            if (view->verticalScrollBarPolicy() == Qt::ScrollBarAlwaysOff) {
                // cursorRect() is in viewport coordinates, so the last line can be compared with
                // the viewport's height directly.
                QTextCursor end(view->document());
                end.movePosition(QTextCursor::End);
                EXPECT_LE(view->cursorRect(end).bottom(), view->viewport()->height());
                EXPECT_LE(view->height(), Alert::maxMessageHeight);
            } else {
                EXPECT_EQ(view->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
                EXPECT_EQ(view->height(), Alert::maxMessageHeight);
                EXPECT_GT(view->verticalScrollBar()->maximum(), 0);
            }
        }
    }
}

// Sixteen lengths, from 10 to 565, move the point where the path wraps.
TEST(Alert, FatalAlertShowsTheFolderLineWhateverThePath) {
    // Unbreakable paths of every length: the "存储目录：" line shows to its end.
    for (int length = 10; length <= 600; length += 37) {
        const QString folder = QStringLiteral("~/.local/share/") + QString(length, QLatin1Char('x')) +
                               QStringLiteral("/Larkspan尾");
        SCOPED_TRACE(length);
        Alert alert(Alert::Style::critical, QStringLiteral("Larkspan启动失败"),
                    QStringLiteral("无法打开历史数据库：磁盘 I/O 错误\n\n存储目录：") + folder,
                    {QStringLiteral("退出")});
        alert.show();
        QApplication::processEvents();
        QPlainTextEdit* view = alert.messageView();
        // This has to stop the test: the checks below expect the whole text to be in view without
        // scrolling.
        ASSERT_EQ(view->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QTextCursor end(view->document());
        end.movePosition(QTextCursor::End);
        EXPECT_LE(view->cursorRect(end).bottom(), view->viewport()->height());
        EXPECT_GE(view->cursorRect(end).top(), 0);
        // Nothing of it lies beyond the right edge either.
        EXPECT_LE(view->cursorRect(end).right(), view->viewport()->width());
    }
}

TEST(Alert, ShortMessageTakesItsOwnHeight) {
    Alert alert(Alert::Style::informational, QStringLiteral("已是最新版本"),
                QStringLiteral("当前 1.0，没有更新的版本。"), {QStringLiteral("好")});
    alert.show();
    QApplication::processEvents();
    // Three line spacings leave room for a short text and its margins, so a view with a fixed tall
    // height would fail here.
    EXPECT_LT(alert.messageView()->height(), 3 * alert.messageView()->fontMetrics().lineSpacing());
    EXPECT_EQ(alert.messageView()->verticalScrollBar()->maximum(), 0);
}

} // namespace
