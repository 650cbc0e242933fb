/*
 * Brings the history database to the current schema when the store opens, and moves stored file
 * paths to the store's present folder. ClipStore::open runs migrate() first, since
 * repointLegacyPaths() needs clip_item to exist, and calls the latter only when no root was given.
 * Each step leaves work already done as it is, so a run that failed partway can be repeated at the
 * next launch.
 */
#include "Storage/ClipSchema.h"

#include "Platform/Log.h"
#include "Shared/AppPaths.h"
#include "Storage/Database.h"
#include "Storage/SearchIndex.h"
#include "Storage/StoreSQL.h"

#include <QDir>

using StoreSQL::text;

// An existing table is left untouched, so a column added here reaches older databases only through
// an ALTER TABLE step in migrate(), as ocr_text does. content_hash is not UNIQUE: several rows may
// hold equal content.
QString ClipSchema::createItemTable() {
    return QStringLiteral("CREATE TABLE IF NOT EXISTS clip_item (\n"
                          "    id TEXT PRIMARY KEY NOT NULL,\n"
                          "    kind INTEGER NOT NULL,\n"
                          "    preview TEXT NOT NULL DEFAULT '',\n"
                          "    payload_path TEXT NOT NULL,\n"
                          "    thumb_path TEXT,\n"
                          "    content_hash TEXT NOT NULL,\n"
                          "    byte_size INTEGER NOT NULL DEFAULT 0,\n"
                          "    source_app TEXT,\n"
                          "    created_at REAL NOT NULL,\n"
                          "    pinned INTEGER NOT NULL DEFAULT 0,\n"
                          "    ocr_text TEXT NOT NULL DEFAULT ''\n"
                          ");");
}

// Naming the columns keeps a query's result order independent of the table's own column order.
QString ClipSchema::itemColumns() {
    return QStringLiteral("id, kind, preview, payload_path, thumb_path, content_hash, "
                          "byte_size, source_app, created_at, pinned, ocr_text");
}

StoreResult<void> ClipSchema::migrate(Database& db) {
    // The table comes first because both indexes need it.
    const QString steps[] = {
        createItemTable(),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_clip_created ON clip_item(created_at DESC);"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_clip_hash ON clip_item(content_hash);"),
        QStringLiteral("CREATE VIRTUAL TABLE IF NOT EXISTS clip_fts\n"
                       "USING fts5(item_id UNINDEXED, preview, ocr_text, tokenize='trigram');"),
    };
    for (const QString& sql : steps) {
        if (auto done = db.execute(sql); !done)
            return done.error();
    }
    auto hasOCR = hasColumn(db, QStringLiteral("ocr_text"));
    if (!hasOCR)
        return hasOCR.error();
    if (!*hasOCR) {
        // SQLite accepts a new NOT NULL column only with a non-null default, which existing rows
        // then take.
        if (auto done = db.execute(
                QStringLiteral("ALTER TABLE clip_item ADD COLUMN ocr_text TEXT NOT NULL DEFAULT '';"));
            !done)
            return done.error();
    }
    // Serves the list order (pinned first, newest first) and the retention passes. Created
    // after ocr_text exists so that a legacy table gets it too.
    if (auto done = db.execute(QStringLiteral("CREATE INDEX IF NOT EXISTS idx_clip_list ON clip_item(pinned "
                                              "DESC, created_at DESC, byte_size);"));
        !done)
        return done.error();
    auto version = StoreSQL::scalar(db, QStringLiteral("PRAGMA user_version;"));
    if (!version)
        return version.error();
    if (*version && **version > 2)
        return {};
    return SearchIndex::rebuild(db);
}

StoreResult<bool> ClipSchema::hasColumn(Database& db, const QString& name) {
    auto statement = db.prepare(QStringLiteral("PRAGMA table_info(clip_item);"));
    if (!statement)
        return statement.error();
    for (;;) {
        auto row = (*statement)->step();
        if (!row)
            return row.error();
        // No rows left. A missing table also ends here, as table_info then gives no rows instead
        // of an error.
        if (!*row)
            return false;
        // Column 1 of table_info is the name; column 0 is its position.
        const auto column = (*statement)->columnText(1);
        if (column && *column == name)
            return true;
    }
}

StoreResult<void> ClipSchema::repointLegacyPaths(Database& db, const QString& root) {
    // The closing slash keeps a sibling folder from matching: "/a/Old/" is no prefix of
    // "/a/Old2/x".
    const QString legacy =
        QDir(AppPaths::applicationSupportParent()).filePath(AppPaths::legacyFolderName()) + QLatin1Char('/');
    const QString current = root + QLatin1Char('/');
    if (legacy == current)
        return {};
    // instr() = 1 means the path starts with the legacy folder. Unlike LIKE, it treats % and _ in
    // a path as plain characters.
    auto count =
        StoreSQL::scalar(db,
                         QStringLiteral("SELECT COUNT(*) FROM clip_item WHERE instr(payload_path, ?) = 1 "
                                        "OR instr(COALESCE(thumb_path, ''), ?) = 1"),
                         {text(legacy), text(legacy)});
    if (!count)
        return count.error();
    if (!*count || **count <= 0)
        return {};
    // With "/a/Old/" and "/b/New/", "/a/Old/x" becomes "/b/New/x". A null thumb_path stays null
    // through replace(). The values bind by position: two pairs for SET, then two for WHERE.
    if (auto done = StoreSQL::run(
            db,
            QStringLiteral("UPDATE clip_item SET payload_path = replace(payload_path, ?, ?), "
                           "thumb_path = replace(thumb_path, ?, ?) "
                           "WHERE instr(payload_path, ?) = 1 OR instr(COALESCE(thumb_path, ''), ?) = 1"),
            {text(legacy), text(current), text(legacy), text(current), text(legacy), text(legacy)});
        !done)
        return done.error();
    Log::line(u"[Larkspan] 库内路径已对齐到 %@", {current});
    return {};
}
