// Prints the time from an xclip copy to its row in the history (median of 20).
#include "Shared/AppPaths.h"
#include "support/Desktop.h"

#include <QFile>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>

namespace {

QString database() {
    return AppPaths::applicationSupport() + QStringLiteral("/clip.db");
}

// True for exactly one matching row; a duplicate would count as not recorded.
bool hasRow(const QString& preview) {
    const auto result = Desktop::run(
        "sqlite3", {"-cmd", ".timeout 5000", database(), "select count(*) from clip_item where preview = '" + preview + "'"});
    return result.out.trimmed() == "1";
}

} // namespace

TEST(ClipboardLatency, CopyToRowMedianOfTwenty) {
    LarkspanProcess larkspan;
    ASSERT_TRUE(larkspan.start());
    ASSERT_TRUE(Desktop::waitUntil([] { return QFile::exists(database()); }, 5000));
    QThread::msleep(800);

    QList<qint64> times;
    for (int i = 0; i < 20; ++i) {
        const QString text = QStringLiteral("latency-%1").arg(i);
        const qint64 start = Desktop::nowMs();
        Desktop::run("xclip", {"-selection", "clipboard"}, 10000, text.toUtf8());
        // The measured time includes starting xclip and the sqlite3 runs that look for the row, so
        // it is an upper bound on Larkspan's own delay. The test fails on a missing row, not on a
        // slow median.
        ASSERT_TRUE(Desktop::waitUntil([&] { return hasRow(text); }, 3000, 2))
            << "copy " << i << " not recorded";
        times.append(Desktop::nowMs() - start);
        // The pause runs from 100 ms to 322 ms (100 + 37 × 6) and then starts over.
        QThread::msleep(100 + 37 * (i % 7)); // spread the copies over the poll phase
    }
    std::sort(times.begin(), times.end());
    // With 20 sorted values the middle lies between indexes 9 and 10, so their mean is taken.
    const double median = (times.at(9) + times.at(10)) / 2.0;
    std::printf("xclip copy to row, 20 copies: median %.1f ms, min %lld ms, max %lld ms\n", median,
                static_cast<long long>(times.first()), static_cast<long long>(times.last()));
    larkspan.signal(SIGTERM);
    EXPECT_TRUE(larkspan.waitForExit(5000));
}
