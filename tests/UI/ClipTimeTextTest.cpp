/*
 * Checks the text that ClipTimeText::string gives for the age of a clip. Each table row holds two
 * wall-clock times and a zone; at() turns them into zoned times, and the parameterised test
 * compares the result with the expected text. Since "now" is passed in, those rows do not depend
 * on the clock. A separate test reads the real clock to cover the overload that takes no zone.
 */
#include "UI/ClipTimeText.h"

#include <QTimeZone>

#include <gtest/gtest.h>

namespace {

struct Case {
    const char* name;
    const char* zone;
    const char* date; // local time in zone, ISO
    const char* now;  // local time in zone, ISO
    const char* expected;
};

// The parsed text has no offset, so setTimeZone() keeps the clock reading and only attaches the
// zone: 14:05 stays 14:05 in Shanghai or New York. A conversion with toTimeZone() would keep the
// instant and shift the hour instead.
QDateTime at(const char* iso, const QTimeZone& zone) {
    QDateTime t = QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODate);
    t.setTimeZone(zone);
    return t;
}

class ClipTimeTextCase : public ::testing::TestWithParam<Case> {};

// Under an hour the minutes win over the calendar day: 23:59 seen at 00:30 is "31 分钟前", while the
// same 23:59 seen at 01:30 is "昨天 23:59". Minutes are rounded down, so 119 seconds still read as
// 1.
TEST_P(ClipTimeTextCase, ReadsAsExpected) {
    const Case& c = GetParam();
    const QTimeZone zone(c.zone);
    // A system without this zone in its database gives an invalid QTimeZone; stopping here names
    // the zone instead of reporting a puzzling text mismatch.
    ASSERT_TRUE(zone.isValid()) << c.zone;
    EXPECT_EQ(ClipTimeText::string(at(c.date, zone), at(c.now, zone), zone).toStdString(), c.expected);
}

// Shanghai has no clock change; New York changes on 2026-03-08 (23-hour day) and 2026-11-01 (25-hour day).
const Case kCases[] = {
    {"Now", "Asia/Shanghai", "2026-05-20T14:05:00", "2026-05-20T14:05:00", "刚刚"},
    {"FiftyNineSeconds", "Asia/Shanghai", "2026-05-20T14:04:01", "2026-05-20T14:05:00", "刚刚"},
    {"SixtySeconds", "Asia/Shanghai", "2026-05-20T14:04:00", "2026-05-20T14:05:00", "1 分钟前"},
    {"HundredNineteenSeconds", "Asia/Shanghai", "2026-05-20T14:03:01", "2026-05-20T14:05:00", "1 分钟前"},
    {"FiveMinutes", "Asia/Shanghai", "2026-05-20T14:00:00", "2026-05-20T14:05:00", "5 分钟前"},
    {"ThreeThousandFiveHundredNinetyNine", "Asia/Shanghai", "2026-05-20T13:05:01", "2026-05-20T14:05:00",
     "59 分钟前"},
    {"OneHourSameDay", "Asia/Shanghai", "2026-05-20T13:05:00", "2026-05-20T14:05:00", "13:05"},
    {"FutureSecondsSameDay", "Asia/Shanghai", "2026-05-20T14:05:07", "2026-05-20T14:05:00", "14:05"},
    {"EarlyMorningSameDay", "Asia/Shanghai", "2026-05-20T00:00:00", "2026-05-20T23:59:59", "00:00"},
    {"Yesterday", "Asia/Shanghai", "2026-05-19T23:59:00", "2026-05-20T01:30:00", "昨天 23:59"},
    {"LateLastNightWithinTheHour", "Asia/Shanghai", "2026-05-19T23:59:00", "2026-05-20T00:30:00",
     "31 分钟前"},
    {"YesterdayMorning", "Asia/Shanghai", "2026-05-19T08:07:00", "2026-05-20T23:00:00", "昨天 08:07"},
    {"TwoDaysAgoWithinFortyEightHours", "Asia/Shanghai", "2026-05-18T23:50:00", "2026-05-20T00:10:00",
     "5月18日 23:50"},
    {"EarlierThisYear", "Asia/Shanghai", "2026-03-07T14:05:00", "2026-05-20T10:00:00", "3月7日 14:05"},
    {"YesterdayAcrossNewYear", "Asia/Shanghai", "2025-12-31T22:00:00", "2026-01-01T08:00:00", "昨天 22:00"},
    {"EarlierYear", "Asia/Shanghai", "2024-03-07T14:05:00", "2026-05-20T10:00:00", "2024年3月7日"},
    {"LastYearTwoDaysAgo", "Asia/Shanghai", "2025-12-30T22:00:00", "2026-01-01T08:00:00", "2025年12月30日"},
    // Spring forward: 24 h before 00:30 EDT on 9 March is 23:30 EST on 7 March, two calendar days back.
    {"SpringForwardTwoDaysBackWithin24Hours", "America/New_York", "2026-03-07T23:45:00",
     "2026-03-09T00:30:00", "3月7日 23:45"},
    {"SpringForwardYesterday", "America/New_York", "2026-03-08T00:10:00", "2026-03-09T00:30:00",
     "昨天 00:10"},
    // Fall back: 1 November has 25 hours, so its first minutes lie more than 24 h before 00:30 on the 2nd.
    {"FallBackYesterdayMoreThan24HoursAgo", "America/New_York", "2026-11-01T00:15:00", "2026-11-02T00:30:00",
     "昨天 00:15"},
    {"FallBackSameDayAfterChange", "America/New_York", "2026-11-01T00:30:00", "2026-11-01T23:30:00", "00:30"},
};

INSTANTIATE_TEST_SUITE_P(Table, ClipTimeTextCase, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             // GoogleTest accepts only letters, digits and underscores here and
                             // needs each name to be unique within the suite.
                             return std::string(info.param.name);
                         });

TEST(ClipTimeText, LocalOverloadUsesSystemZone) {
    // One reading serves both calls, so the ages are exactly 30 and 125 seconds however slowly the
    // test runs; 125 / 60 rounds down to 2 minutes.
    const QDateTime now = QDateTime::currentDateTime();
    EXPECT_EQ(ClipTimeText::string(now.addSecs(-30), now), QStringLiteral("刚刚"));
    EXPECT_EQ(ClipTimeText::string(now.addSecs(-125), now), QStringLiteral("2 分钟前"));
}

} // namespace
