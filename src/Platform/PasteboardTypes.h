#pragma once

#include "Platform/Pasteboard.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// How X11 selection targets map onto stored pasteboard types, in both directions. Plain
// decisions, no X: the X11 pasteboard asks here which targets to read and how to name them.
namespace PasteboardTypes {

inline constexpr char16_t plainText[] = u"public.utf8-plain-text";
inline constexpr char16_t html[] = u"public.html";
inline constexpr char16_t rtf[] = u"public.rtf";
inline constexpr char16_t png[] = u"public.png";
inline constexpr char16_t tiff[] = u"public.tiff";
inline constexpr char16_t fileURL[] = u"public.file-url";
// Linux password managers mark secrets with it; its presence is enough, its data is never read.
inline constexpr char16_t passwordManagerHint[] = u"x-kde-passwordManagerHint";

// Targets of the selection protocol itself (TARGETS, MULTIPLE, TIMESTAMP, SAVE_TARGETS, …).
bool isProtocolTarget(const QByteArray& target);
// The text encodings of one text (UTF8_STRING, text/plain…, STRING, TEXT, COMPOUND_TEXT).
bool isTextAlias(const QByteArray& target);

// One target to fetch and what it becomes.
struct ReadStep {
    enum class Kind { entry, text, fileList };
    QByteArray target;
    Kind kind = Kind::entry;
    QString type; // the stored type of an entry or text step

    bool operator==(const ReadStep&) const = default;
};

// The targets worth reading, in offered order: protocol targets and the password hint never;
// one text encoding for all text aliases; one file list; image/png alone when it is offered
// (the other image formats are conversions of the same picture).
QList<ReadStep> readPlan(const QList<QByteArray>& targets);

// The types the targets offer, without reading: the plan's types, plus the marker targets
// that the plan leaves unread; a file list counts as the file-URL type.
QStringList typesForTargets(const QList<QByteArray>& targets);

// The stored type of one target (the X11 name itself for unknown ones).
QString typeForTarget(const QByteArray& target);

// Builds the items from what the plan's steps fetched (a step missing from fetched, or with
// empty data, is left out). A file list becomes one item per file URL (at most maxFiles); a list
// without file URLs stays a "text/uri-list" entry.
PasteboardContent assemble(const QList<QPair<ReadStep, QByteArray>>& fetched);

// Files kept of one copied list. Each costs a URL parse and a row in the payload, and any
// program can offer millions: a longer list is cut there, with a log line.
inline constexpr qsizetype maxFiles = 10'000;

struct FileURLs {
    QList<QByteArray> urls; // the first ones, in order
    qsizetype listed = 0;   // how many the document lists
};

// The file URLs of a text/uri-list (or x-special/gnome-copied-files) document, at most limit.
FileURLs fileURLs(const QByteArray& uriList, qsizetype limit = maxFiles);

// The MIME formats and data to offer for one written item. Several file URLs become one
// text/uri-list and one x-special/gnome-copied-files ("copy", then a URL a line); unknown
// types are offered under their own name.
QList<QPair<QString, QByteArray>> formatsForWriting(const PasteboardItem& entries);

} // namespace PasteboardTypes
