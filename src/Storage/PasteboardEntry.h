#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// One pasteboard type with the bytes the pasteboard held for it: the unit of a payload.
struct PasteboardEntry {
    QString type;
    QByteArray data;

    bool operator==(const PasteboardEntry&) const = default;
};

using PasteboardEntries = QList<PasteboardEntry>;
