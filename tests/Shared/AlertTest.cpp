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
#include <QTextDocument>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdio>

namespace {

const QStringList offerButtons{QStringLiteral("下载并安装"), QStringLiteral("前往下载页"),
                               QStringLiteral("稍后")};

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
        EXPECT_LE(alert.messageView()->toPlainText().size(), Alert::maxMessageCharacters + 2);
        EXPECT_TRUE(
            row.text.startsWith(alert.messageView()->toPlainText().left(Alert::maxMessageCharacters)));
        for (QPushButton* button : alert.buttons())
            EXPECT_TRUE(alert.rect().contains(button->geometry()));
    }
}

TEST(Alert, ShortMessageTakesItsOwnHeight) {
    Alert alert(Alert::Style::informational, QStringLiteral("已是最新版本"),
                QStringLiteral("当前 1.0，没有更新的版本。"), {QStringLiteral("好")});
    alert.show();
    QApplication::processEvents();
    EXPECT_LT(alert.messageView()->height(), 3 * alert.messageView()->fontMetrics().lineSpacing());
    EXPECT_EQ(alert.messageView()->verticalScrollBar()->maximum(), 0);
}

} // namespace
