#include "Storage/ClipSchema.h"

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

QString ClipSchema::itemColumns() {
    return QStringLiteral("id, kind, preview, payload_path, thumb_path, content_hash, "
                          "byte_size, source_app, created_at, pinned, ocr_text");
}
