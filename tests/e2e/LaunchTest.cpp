#include "support/Desktop.h"

#include <QThread>

#include <csignal>
#include <gtest/gtest.h>

TEST(Launch, SecondInstanceGivesWayAndFirstKeepsRunning) {
    LarkspanProcess first;
    ASSERT_TRUE(first.start());
    QThread::msleep(1500);
    ASSERT_TRUE(first.isRunning()) << first.log().toStdString();

    LarkspanProcess second;
    const qint64 started = Desktop::nowMs();
    ASSERT_TRUE(second.start());
    ASSERT_TRUE(second.waitForExit(2000)) << "second instance did not give way within 2 s";
    EXPECT_LT(Desktop::nowMs() - started, 2000);
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    const QString expected = QStringLiteral("[Larkspan] 已有实例在运行（pid %1, %2），本次启动退场")
                                 .arg(first.pid())
                                 .arg(LarkspanProcess::binary());
    EXPECT_TRUE(second.log().split('\n').contains(expected)) << second.log().toStdString();

    QThread::msleep(300);
    EXPECT_TRUE(first.isRunning());

    // A crash leaves no stale lock: the next start runs normally.
    first.signal(SIGKILL);
    ASSERT_TRUE(first.waitForExit(3000));
    LarkspanProcess third;
    ASSERT_TRUE(third.start());
    QThread::msleep(1500);
    EXPECT_TRUE(third.isRunning()) << third.log().toStdString();
    EXPECT_FALSE(third.log().contains("已有实例在运行"));

    // SIGTERM ends it through the normal quit path.
    third.signal(SIGTERM);
    ASSERT_TRUE(third.waitForExit(5000));
    EXPECT_EQ(third.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(third.exitCode(), 0) << third.log().toStdString();
}
