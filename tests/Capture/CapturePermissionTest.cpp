/*
 * Tests waiting for the screen recording permission, and the command that restarts the program.
 * PermissionPoll gets its permission check, clock and timer from a fake queue, so minutes of
 * polling run instantly and each check falls at an exact time. The relaunch tests read the
 * predecessor argument back and run the real shell command on awkward paths, with small scripts
 * standing in for the executable.
 */
#include "Capture/CapturePermission.h"
#include "Capture/PermissionPoll.h"

#include "support/TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// A clock and an event queue that only move when the test moves them.
struct FakeMainQueue {
    std::chrono::steady_clock::time_point now{};
    struct Call {
        std::chrono::steady_clock::time_point due;
        std::function<void()> call;
    };
    std::vector<Call> pending;
    // What the next check will answer. Changing it calls nothing; the poll finds out only when a
    // scheduled call runs.
    bool granted = false;
    int preflights = 0;

    PermissionPoll::Environment environment() {
        return {[this] {
                    ++preflights;
                    return granted;
                },
                [this] { return now; },
                [this](int ms, QObject*, std::function<void()> call) {
                    // The due time counts from the fake clock at the moment of scheduling. Nothing
                    // here removes a scheduled call, so one left over from a stopped poll still
                    // runs and must do no harm.
                    pending.push_back({now + std::chrono::milliseconds(ms), std::move(call)});
                }};
    }
    // Runs what is due up to the given time, in order.
    void advanceTo(std::chrono::milliseconds t) {
        const auto until = std::chrono::steady_clock::time_point{} + t;
        for (;;) {
            // Of several calls due at the same time, min_element returns the first, so they run in
            // the order they were scheduled.
            auto next = std::min_element(pending.begin(), pending.end(),
                                         [](const Call& a, const Call& b) { return a.due < b.due; });
            if (next == pending.end() || next->due > until)
                break;
            // The clock steps to each call's own due time. A call that schedules another 600 ms
            // later thus lands on 600, 1200 and so on, however far the test advances at once.
            now = next->due;
            // Taken out of the list before it runs, because the call may schedule another one, and
            // growing the vector would invalidate the iterator.
            auto call = std::move(next->call);
            pending.erase(next);
            call();
        }
        // Ends at the requested time even if nothing was due, so later delays count from there.
        now = until;
    }
};

} // namespace

TEST(PermissionPollTest, AlreadyGrantedCallsBackOnceOnTheNextTurnWithoutWaiting) {
    FakeMainQueue queue;
    queue.granted = true;
    PermissionPoll poll(queue.environment());
    int calls = 0;
    poll.pollUntilGranted(300s, [&] { ++calls; });
    EXPECT_EQ(calls, 0); // not from inside the call
    queue.advanceTo(0ms);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(queue.pending.empty());
    EXPECT_FALSE(poll.isPolling());
}

TEST(PermissionPollTest, ChecksEverySixHundredMillisecondsUntilGranted) {
    FakeMainQueue queue;
    PermissionPoll poll(queue.environment());
    int calls = 0;
    poll.pollUntilGranted(300s, [&] { ++calls; });
    queue.advanceTo(1000ms);
    EXPECT_EQ(queue.preflights, 2); // at 0 and 600 ms
    queue.granted = true;
    // The grant came after the check at 600 ms, so it goes unnoticed until the next one at 1200
    // ms; one millisecond earlier nothing may have been called.
    queue.advanceTo(1199ms);
    EXPECT_EQ(calls, 0);
    queue.advanceTo(1200ms);
    EXPECT_EQ(calls, 1);
    queue.advanceTo(5000ms);
    EXPECT_EQ(calls, 1);
}

TEST(PermissionPollTest, EndsAtTheDeadlineWithOneLogLineAndMissesALaterGrant) {
    FakeMainQueue queue;
    PermissionPoll poll(queue.environment());
    LogCapture log;
    int calls = 0;
    poll.pollUntilGranted(1s, [&] { ++calls; });
    queue.advanceTo(1200ms); // checks at 0 and 600; the wake-up at 1200 is past the deadline
    EXPECT_TRUE(log.contains(QStringLiteral("[Larkspan] 等待屏幕录制授权超时，停止轮询")));
    EXPECT_EQ(log.lines().size(), 1);
    queue.granted = true;
    queue.advanceTo(10s);
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(poll.isPolling());
}

TEST(PermissionPollTest, SecondPollOrStopEndsTheRunningOneWithoutCallbackOrLog) {
    FakeMainQueue queue;
    PermissionPoll poll(queue.environment());
    LogCapture log;
    int first = 0, second = 0;
    poll.pollUntilGranted(300s, [&] { ++first; });
    queue.advanceTo(100ms);
    poll.pollUntilGranted(300s, [&] { ++second; });
    // The first poll's wake-up, due at 600 ms, is still pending and now finds the permission
    // granted. Only the second poll may call back.
    queue.granted = true;
    queue.advanceTo(700ms);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);

    queue.granted = false;
    // Starts at 700 ms with a deadline at 1700 ms and is stopped at 800 ms. Advancing to 10 s
    // passes both its next check and its deadline.
    poll.pollUntilGranted(1s, [&] { ++first; });
    queue.advanceTo(800ms);
    poll.stopPolling();
    queue.granted = true;
    queue.advanceTo(10s);
    EXPECT_EQ(first, 0);
    EXPECT_TRUE(log.lines().isEmpty()); // a stopped poll does not log its deadline
}

TEST(RelaunchTest, PredecessorArgumentIsReadBackAndNonsenseIgnored) {
    const auto command = CapturePermission::relaunchCommand(QStringLiteral("/opt/x/larkspan"), 4242, 987654);
    EXPECT_EQ(CapturePermission::predecessor({command.arguments.last()}),
              (CapturePermission::Predecessor{4242, 987654}));
    // In order: no numbers, only one, a negative one, letters, and one number too many.
    for (const char* bad : {"--relaunch-after=", "--relaunch-after=12", "--relaunch-after=-3:5",
                            "--relaunch-after=a:b", "--relaunch-after=1:2:3"})
        EXPECT_EQ(CapturePermission::predecessor({QString::fromLatin1(bad)}), std::nullopt) << bad;
    EXPECT_EQ(CapturePermission::predecessor({QStringLiteral("larkspan")}), std::nullopt);
    // Without a predecessor there is nothing to wait for.
    EXPECT_TRUE(CapturePermission::waitForPredecessor({}, 0ms));
}

// The executable's path reaches the program unchanged, whatever it holds: the shell never
// reads it as text.
TEST(RelaunchTest, HostilePathsReachTheExecutableUnchanged) {
    // Spaces, both kinds of quotes, variables and command substitution, a line break, and a name
    // that looks like an option.
    const QStringList names = {QStringLiteral("Lark span"), QStringLiteral("it's \"quoted\""),
                               QStringLiteral("$HOME $(touch pwned) `touch pwned`"),
                               QStringLiteral("new\nline; touch pwned"), QStringLiteral("-n")};
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    std::vector<std::unique_ptr<QProcess>> shells;
    QStringList paths;
    for (int i = 0; i < names.size(); ++i) {
        // A folder for each name keeps the scripts' output files apart.
        const QString folder = root.filePath(QString::number(i));
        ASSERT_TRUE(QDir().mkpath(folder));
        const QString path = folder + u'/' + names[i];
        QFile script(path);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\nprintf '%s|%s' \"$0\" \"$1\" > \"${0%/*}/out\"\n");
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        const auto command = CapturePermission::relaunchCommand(path, 77, 88);
        EXPECT_EQ(command.program, QStringLiteral("/bin/sh"));
        EXPECT_FALSE(command.arguments.at(1).contains(names[i]));
        auto shell = std::make_unique<QProcess>();
        // A "touch pwned" run by mistake would create its file in the working directory, which is
        // where the check below looks for it.
        shell->setWorkingDirectory(folder);
        shell->start(command.program, command.arguments);
        shells.push_back(std::move(shell));
        paths << path;
    }
    for (int i = 0; i < names.size(); ++i) {
        // All shells were started in the first loop, so they run side by side and are only
        // collected here.
        ASSERT_TRUE(shells[i]->waitForFinished(10000));
        QFile out(QFileInfo(paths[i]).path() + QStringLiteral("/out"));
        ASSERT_TRUE(out.open(QIODevice::ReadOnly)) << i;
        EXPECT_EQ(QString::fromUtf8(out.readAll()), paths[i] + QStringLiteral("|--relaunch-after=77:88"));
        EXPECT_FALSE(QFile::exists(QFileInfo(paths[i]).path() + QStringLiteral("/pwned")));
    }
}
