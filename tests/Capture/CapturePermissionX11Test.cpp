#include "Capture/CapturePermission.h"

#include "support/Desktop.h"
#include "support/TestEnvironment.h"

#include <QCoreApplication>

#include <algorithm>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

bool loggedFailure(const LogCapture& log) {
    return std::any_of(log.lines().begin(), log.lines().end(), [](const QString& line) {
        return line.startsWith(QStringLiteral("[Larkspan] 重启失败："));
    });
}

// In an X session the permission is granted, so a poll calls back on the next turn.
TEST(CapturePermissionX11Test, RelaunchStopsTheRunningPollAndLogsAFailedStart) {
    ASSERT_TRUE(CapturePermission::isGranted());
    int granted = 0;
    CapturePermission::pollUntilGranted(10s, [&] { ++granted; });
    ASSERT_TRUE(Desktop::waitUntil([&] { return granted == 1; }, 2000, 5)) << "the poll calls back";

    LogCapture log;
    CapturePermission::pollUntilGranted(10s, [&] { ++granted; });
    CapturePermission::relaunch({QStringLiteral("/nonexistent/larkspan-relaunch-shell"), {}});
    ASSERT_TRUE(Desktop::waitUntil([&] { return loggedFailure(log); }, 2000, 5))
        << log.lines().join(u'\n').toStdString();
    // Both were due on the same turn; one more turn for good measure.
    QCoreApplication::processEvents();
    EXPECT_EQ(granted, 1) << "the poll was stopped before it could call back";
}

} // namespace
