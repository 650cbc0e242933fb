#pragma once

#include <QDateTime>
#include <QString>
#include <QTimeZone>

// The time text of a history row: "刚刚", "N 分钟前", then by calendar day
// ("HH:mm", "昨天 HH:mm", "M月d日 HH:mm", "yyyy年M月d日").
class ClipTimeText {
public:
    ClipTimeText() = delete;

    // Days are those of the local time zone.
    static QString string(const QDateTime& date, const QDateTime& now);
    // Days are those of zone; tests pin it.
    static QString string(const QDateTime& date, const QDateTime& now, const QTimeZone& zone);
};
