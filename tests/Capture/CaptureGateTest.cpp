#include "Capture/CaptureGate.h"
#include "Capture/ContentCache.h"

#include <QString>

#include <gtest/gtest.h>

#include <vector>

// Each holder records its entry; the test releases the gate as captures finish, in any way.
TEST(CaptureGateTest, WaitingCallersAreServedFirstComeFirstServed) {
    CaptureGate gate;
    std::vector<int> entered;
    for (int caller = 1; caller <= 4; ++caller)
        gate.acquire([&entered, caller] { entered.push_back(caller); });
    EXPECT_EQ(entered, std::vector<int>({1}));
    EXPECT_EQ(gate.waiting(), 3u);

    gate.release(); // the first capture failed: the gate is handed over all the same
    EXPECT_EQ(entered, std::vector<int>({1, 2}));
    EXPECT_TRUE(gate.isBusy());
    gate.release();
    gate.release();
    EXPECT_EQ(entered, std::vector<int>({1, 2, 3, 4}));
    EXPECT_TRUE(gate.isBusy());
    gate.release();
    EXPECT_FALSE(gate.isBusy());

    // Free again: the next caller goes on at once.
    gate.acquire([&entered] { entered.push_back(5); });
    EXPECT_EQ(entered.back(), 5);
}

// A caller that asks while its own turn runs (a capture started from a completion) waits
// behind everyone who was already in line.
TEST(CaptureGateTest, CallerArrivingDuringHandOverQueuesBehindEarlierOnes) {
    CaptureGate gate;
    std::vector<int> entered;
    gate.acquire([&] { entered.push_back(1); });
    gate.acquire([&] {
        entered.push_back(2);
        gate.acquire([&] { entered.push_back(4); });
    });
    gate.acquire([&] { entered.push_back(3); });
    gate.release();
    gate.release();
    gate.release();
    EXPECT_EQ(entered, std::vector<int>({1, 2, 3, 4}));
}

TEST(ContentCacheTest, KeepsContentForOneAndAHalfSecondsAndKeepsItAfterAFailedFetch) {
    using namespace std::chrono_literals;
    std::chrono::steady_clock::time_point now{};
    ContentCache<int, QString> cache([&now] { return now; });
    int fetches = 0;
    bool failNext = false;
    auto fetch = [&]() -> std::variant<int, QString> {
        ++fetches;
        if (failNext)
            return QStringLiteral("refused");
        return fetches;
    };
    struct Step {
        std::chrono::milliseconds at;
        bool fail;
        std::variant<int, QString> expected;
        int fetchesAfter;
    };
    const std::vector<Step> steps = {
        {0ms, false, 1, 1},     {1499ms, false, 1, 1}, // still fresh
        {1500ms, false, 2, 2},                         // expired at exactly 1.5 s
        {3100ms, true, QStringLiteral("refused"), 3},  // a failed fetch reports its error...
        {3200ms, false, 4, 4},                         // ...and stores nothing: the next call fetches
        {4000ms, false, 4, 4},
    };
    for (const Step& step : steps) {
        now = std::chrono::steady_clock::time_point{} + step.at;
        failNext = step.fail;
        EXPECT_EQ(cache.get(fetch), step.expected) << step.at.count();
        EXPECT_EQ(fetches, step.fetchesAfter) << step.at.count();
    }
}
