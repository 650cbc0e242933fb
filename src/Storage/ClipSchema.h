#pragma once

#include <QString>

// The history's item table as every store makes it: the store's own schema and a store
// rebuilt from a damaged one start from the same text.
namespace ClipSchema {

// "CREATE TABLE IF NOT EXISTS clip_item (…);"
QString createItemTable();
// The item columns in the order every query selects them.
QString itemColumns();

} // namespace ClipSchema
