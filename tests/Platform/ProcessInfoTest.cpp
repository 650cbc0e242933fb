#include "Platform/WindowSystem.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

TEST(ProcessInfoTest, RunningProcessIsAliveOnlyWithItsOwnStartTime) {
    const qint64 self = QCoreApplication::applicationPid();
    const auto start = ProcessInfo::startTime(self);
    ASSERT_TRUE(start);
    EXPECT_TRUE(ProcessInfo::isAlive(self, start));
    EXPECT_TRUE(ProcessInfo::isAlive(self, std::nullopt));
    // Same number, another start time: the pid was reused by a new process.
    EXPECT_FALSE(ProcessInfo::isAlive(self, *start + 1));
    EXPECT_FALSE(ProcessInfo::isAlive(0, std::nullopt));
    EXPECT_FALSE(ProcessInfo::isAlive(-5, std::nullopt));
}

// A killed application that its parent has not collected yet is a zombie: it has ended.
TEST(ProcessInfoTest, EndedButUncollectedProcessIsNotAlive) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(0);
    for (int i = 0; i < 200 && ProcessInfo::isAlive(child, std::nullopt); ++i)
        usleep(10000);
    EXPECT_TRUE(ProcessInfo::startTime(child).has_value());
    EXPECT_FALSE(ProcessInfo::isAlive(child, std::nullopt));
    waitpid(child, nullptr, 0);
    EXPECT_FALSE(ProcessInfo::startTime(child).has_value());
}
