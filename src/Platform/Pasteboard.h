#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <optional>

// One pasteboard item: its types in the order the item lists them, each with its data.
using PasteboardItem = QList<QPair<QString, QByteArray>>;

// What one read of the pasteboard found.
struct PasteboardContent {
    QList<PasteboardItem> items;
    // The pasteboard's own plain string, when it offers text, as UTF-8: the very buffer of the
    // plain-text entry, so that a large text is held once and not also as a QString.
    std::optional<QByteArray> string;
};

// The general pasteboard (the CLIPBOARD selection on X11). Types are the stored identifiers
// ("public.utf8-plain-text", "public.png", …, or the X11 target name for others).
class Pasteboard {
public:
    virtual ~Pasteboard();

    // The X11 CLIPBOARD selection when the session is X11, otherwise Qt's clipboard with
    // writes only (reads report "unavailable"). First use on the main thread.
    static Pasteboard& general();

    // Raised at once by every change, our own writes included. Any thread.
    virtual qint64 changeCount() const = 0;

    // The types offered now, without reading any data; none when unavailable.
    // Blocking but bounded (a stalled owner costs about one second); any thread.
    virtual std::optional<QStringList> types() = 0;
    // Every item with its data; none when unavailable. Blocking but bounded; any thread.
    virtual std::optional<PasteboardContent> read() = 0;

    // Replaces the content with one item holding every entry. Main thread.
    virtual void write(const PasteboardItem& entries) = 0;

    // Puts what Larkspan last wrote on the PRIMARY selection as well, for programs that paste
    // that with Shift+Insert. False when the pasteboard holds someone else's content. Main thread.
    virtual bool mirrorToPrimary() = 0;

    // Ends reads that are running now at once (they report unavailable). Any thread.
    virtual void cancelReads() = 0;
};
