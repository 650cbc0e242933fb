#pragma once

#include "Storage/StoreError.h"

#include <QString>

class Database;

// The history's tables as every store makes them: the store's own schema and a store rebuilt
// from a damaged one start from the same text. Runs on the thread that opens the store.
namespace ClipSchema {

// "CREATE TABLE IF NOT EXISTS clip_item (…);"
QString createItemTable();
// The item columns in the order every query selects them.
QString itemColumns();

// Creates what is missing and moves an older schema forward: the ocr_text column, the indexes,
// and a search table rebuilt from clip_item below user_version 3.
StoreResult<void> migrate(Database& db);
// Whether clip_item has the column.
StoreResult<bool> hasColumn(Database& db, const QString& name);
// Rewrites stored paths that still point into the legacy data folder to the store root.
StoreResult<void> repointLegacyPaths(Database& db, const QString& root);

} // namespace ClipSchema
