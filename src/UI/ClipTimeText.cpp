/*
 * Picks a row's label from the nearest case to the furthest: elapsed time under an hour, then the
 * calendar day in the given zone, then the year.
 */
#include "UI/ClipTimeText.h"

#include <QLocale>

#include <cmath>

namespace {

// Formatting goes through one shared zh_CN locale, made once.
const QLocale& chineseLocale() {
    static const QLocale locale(QLocale::Chinese, QLocale::China);
    return locale;
}

QString format(const QDateTime& local, const QString& pattern) {
    return chineseLocale().toString(local, pattern);
}

} // namespace

QString ClipTimeText::string(const QDateTime& date, const QDateTime& now) {
    return string(date, now, QTimeZone::systemTimeZone());
}

QString ClipTimeText::string(const QDateTime& date, const QDateTime& now, const QTimeZone& zone) {
    const double seconds = double(date.msecsTo(now)) / 1000.0;
    // A date later than now gives negative seconds, so it skips both elapsed cases and is labelled
    // by its day.
    if (seconds >= 0 && seconds < 60)
        return QStringLiteral("刚刚");
    // Minutes round down: 119 s gives 1, 3599 s gives 59. This comes before the day test, so 23:50
    // seen at 00:10 reads as 20 minutes, not yesterday.
    if (seconds >= 60 && seconds < 3600)
        return QString::number(qint64(std::floor(seconds / 60))) + QStringLiteral(" 分钟前");

    const QDateTime localDate = date.toTimeZone(zone);
    const QDate day = localDate.date();
    const QDate today = now.toTimeZone(zone).date();
    if (day == today)
        return format(localDate, QStringLiteral("HH:mm"));
    // The calendar's day before, not 86,400 seconds: days around a clock change are 23 or 25 hours.
    if (day == today.addDays(-1))
        return QStringLiteral("昨天 ") + format(localDate, QStringLiteral("HH:mm"));
    // 31 December seen on 1 January has already returned as yesterday.
    if (day.year() == today.year())
        return format(localDate, QStringLiteral("M月d日 HH:mm"));
    return format(localDate, QStringLiteral("yyyy年M月d日"));
}
