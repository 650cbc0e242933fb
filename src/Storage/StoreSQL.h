#pragma once

#include "Storage/Database.h"
#include "Storage/StoreError.h"

#include <QDateTime>
#include <QString>

#include <optional>
#include <vector>

// The small steps every unit of the clip store takes on the store's connection, and the
// store's time format (seconds since 1970, as a double).
namespace StoreSQL {

// Runs a prepared statement to the end.
StoreResult<void> run(Database& db, const QString& sql, const std::vector<SQLValue>& values = {});
// The first column of the first row as an integer, absent when there is no row.
StoreResult<std::optional<qint64>> scalar(Database& db, const QString& sql,
                                          const std::vector<SQLValue>& values = {});

inline SQLValue text(const QString& value) {
    return value;
}
inline SQLValue optionalText(const std::optional<QString>& value) {
    return value ? SQLValue(*value) : SQLValue(std::monostate{});
}

double nowSeconds();
double secondsOf(const QDateTime& date);
QDateTime dateOf(double seconds);

} // namespace StoreSQL
