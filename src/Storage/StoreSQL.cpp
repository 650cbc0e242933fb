/*
 * Each query here prepares, binds and steps one statement on the caller's connection and passes a
 * database error on as a StoreError; the time helpers convert between QDateTime and seconds at
 * millisecond precision.
 */
#include "Storage/StoreSQL.h"

#include <cmath>

StoreResult<void> StoreSQL::run(Database& db, const QString& sql, const std::vector<SQLValue>& values) {
    auto statement = db.prepare(sql);
    if (!statement)
        return statement.error();
    auto done = (*statement)->bind(values).step();
    // step() is true while a row is waiting, so rows are dropped until the end or an error.
    while (done && *done)
        done = (*statement)->step();
    if (!done)
        return done.error();
    return {};
}

StoreResult<std::optional<qint64>> StoreSQL::scalar(Database& db, const QString& sql,
                                                    const std::vector<SQLValue>& values) {
    auto statement = db.prepare(sql);
    if (!statement)
        return statement.error();
    auto row = (*statement)->bind(values).step();
    if (!row)
        return row.error();
    // A NULL counts as absent, like no row, so it is not read as 0.
    if (!*row || (*statement)->columnIsNull(0))
        return std::optional<qint64>{};
    return std::optional<qint64>((*statement)->columnInt64(0));
}

double StoreSQL::nowSeconds() {
    return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

double StoreSQL::secondsOf(const QDateTime& date) {
    return double(date.toMSecsSinceEpoch()) / 1000.0;
}

QDateTime StoreSQL::dateOf(double seconds) {
    // Rounded, since the product can land just under a whole millisecond and truncation would lose
    // it.
    return QDateTime::fromMSecsSinceEpoch(qint64(std::llround(seconds * 1000.0)), Qt::UTC);
}
