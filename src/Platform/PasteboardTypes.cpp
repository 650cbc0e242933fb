/*
 * Translates between selection targets and stored pasteboard types, in both directions. For
 * reading, readPlan picks the targets worth fetching out of those offered, and assemble turns the
 * fetched bytes into items; typesForTargets runs the same plan without data, so the types it lists
 * match what a read would ask for. For writing, formatsForWriting expands the entries of one item
 * into the formats to offer. Nothing is kept between calls.
 */
#include "Platform/PasteboardTypes.h"

#include "Platform/Log.h"

#include <QSet>
#include <QString>

#include <algorithm>

namespace PasteboardTypes {

namespace {

// Lowers text but not prefix, so prefix must be given in lower case.
bool startsWithCI(const QByteArray& text, const char* prefix) {
    return text.toLower().startsWith(prefix);
}

// In UTF-8 every byte of a character after its first has the form 10xxxxxx, 0x80 to 0xBF.
bool isContinuationByte(char byte) {
    return (quint8(byte) & 0xC0) == 0x80;
}

// at must not exceed the size of data; with fewer than three bytes left there is simply no match.
bool isByteOrderMarkAt(const QByteArray& data, qsizetype at) {
    return QByteArrayView(data).sliced(at).startsWith("\xEF\xBB\xBF");
}

// The data as QString::fromUtf8(data).toUtf8() gives it (bad sequences become U+FFFD, a leading
// byte-order mark goes), without a string of the whole text: valid text is the data itself.
QByteArray validUtf8(const QByteArray& data) {
    // Without a mark the same shared buffer is returned, so valid text costs no copy.
    if (data.isValidUtf8())
        return isByteOrderMarkAt(data, 0) ? data.sliced(3) : data;
    // Slices end before a byte that starts a character: fromUtf8 replaces a bad sequence byte
    // by byte, so a cut there changes nothing, and a mark is only dropped at the very start.
    constexpr qsizetype slice = qsizetype(1) << 20;
    QByteArray out;
    for (qsizetype start = 0; start < data.size();) {
        qsizetype end = std::min(start + slice, data.size());
        // Moves the cut past the rest of a split character, and past a mark that fromUtf8 would
        // drop at the start of the next slice. With a three-byte character starting at 1048575,
        // end goes from 1048576 to 1048578.
        while (end < data.size() && (isContinuationByte(data[end]) || isByteOrderMarkAt(data, end)))
            ++end;
        out += QString::fromUtf8(QByteArrayView(data).sliced(start, end - start)).toUtf8();
        start = end;
    }
    return out;
}

// Latin-1 to UTF-8 directly: no string of the whole text; ASCII-only data is kept as it is.
QByteArray utf8FromLatin1(const QByteArray& data) {
    // Each byte from 0x80 up becomes two, so data.size() + high is the exact size of the output.
    const auto high = std::count_if(data.cbegin(), data.cend(), [](char c) { return quint8(c) >= 0x80; });
    if (high == 0)
        return data;
    QByteArray out;
    out.reserve(data.size() + high);
    for (const char c : data) {
        const quint8 byte = quint8(c);
        if (byte < 0x80) {
            out.append(c);
        } else {
            // The top two bits go into the lead byte and the low six into the second: 0xE9 becomes
            // 0xC3 0xA9.
            out.append(char(0xC0 | (byte >> 6)));
            out.append(char(0x80 | (byte & 0x3F)));
        }
    }
    return out;
}

// application/x-qt-image counts as an image so that readPlan leaves it out: it has no image/
// prefix and fails each form of the wanted test there.
bool isImageTarget(const QByteArray& target) {
    return startsWithCI(target, "image/") || target == "application/x-qt-image";
}

bool isFileListTarget(const QByteArray& target) {
    return target == "text/uri-list" || target == "x-special/gnome-copied-files";
}

// Lower is better; the first encoding that keeps every character wins.
int textPreference(const QByteArray& target) {
    const QByteArray lower = target.toLower();
    if (lower == "text/plain;charset=utf-8" || lower == "text/plain; charset=utf-8")
        return 0;
    if (lower == "utf8_string")
        return 1;
    if (lower == "text/plain")
        return 2;
    if (lower == "string")
        return 3;
    return 100; // TEXT, COMPOUND_TEXT and other charsets are never read
}

} // namespace

bool isProtocolTarget(const QByteArray& target) {
    // STRING and UTF8_STRING would pass the character test below, so text aliases are ruled out
    // first.
    if (target.isEmpty() || isTextAlias(target))
        return false;
    // ICCCM targets are upper-case atoms without '/' or '.': TARGETS, MULTIPLE, TIMESTAMP,
    // SAVE_TARGETS, DELETE, PIXMAP, LENGTH, … They describe the selection, not content.
    for (const char c : target) {
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    }
    return true;
}

// Wider than what textPreference accepts: COMPOUND_TEXT ranks 100 there but is still an alias, so
// readPlan skips it instead of planning it as an entry of its own.
bool isTextAlias(const QByteArray& target) {
    const QByteArray lower = target.toLower();
    return lower == "utf8_string" || lower == "string" || lower == "text" || lower == "compound_text" ||
           lower.startsWith("text/plain");
}

QString typeForTarget(const QByteArray& target) {
    const QByteArray lower = target.toLower();
    if (isTextAlias(target))
        return QString::fromUtf16(plainText);
    if (lower == "text/html")
        return QString::fromUtf16(html);
    if (lower == "text/rtf" || lower == "application/rtf")
        return QString::fromUtf16(rtf);
    if (lower == "image/png")
        return QString::fromUtf16(png);
    if (lower == "image/tiff")
        return QString::fromUtf16(tiff);
    if (isFileListTarget(target))
        return QString::fromUtf16(fileURL);
    // A target without a stored identifier keeps its own name, in its own case.
    return QString::fromUtf8(target);
}

// Works in two passes: the first finds the best text and file targets and notes whether PNG or
// TIFF is offered, the second builds the steps in the order of the offer. The best target can
// therefore stand last and still win.
QList<ReadStep> readPlan(const QList<QByteArray>& targets) {
    QByteArray textTarget;
    int textRank = 100;
    QByteArray fileTarget;
    bool hasPNG = false;
    bool hasTIFF = false;
    for (const QByteArray& target : targets) {
        const int rank = isTextAlias(target) ? textPreference(target) : 100;
        // Rank 100 never beats the starting value, so with COMPOUND_TEXT alone textTarget stays
        // empty and no text is planned. Equal ranks keep the earlier target.
        if (rank < textRank) {
            textRank = rank;
            textTarget = target;
        }
        // text/uri-list wins wherever it stands in the offer; the GNOME target is kept only while
        // nothing else is known.
        if (target == "text/uri-list" || (fileTarget.isEmpty() && isFileListTarget(target)))
            fileTarget = target;
        hasPNG = hasPNG || target.toLower() == "image/png";
        hasTIFF = hasTIFF || target.toLower() == "image/tiff";
    }

    QList<ReadStep> plan;
    QSet<QString> planned;
    bool imagePlanned = false;
    for (const QByteArray& target : targets) {
        // The hint is not content; typesForTargets looks for it in the targets itself.
        if (isProtocolTarget(target) || target == QByteArrayView("x-kde-passwordManagerHint"))
            continue;
        if (isTextAlias(target)) {
            // The planned check covers a target that is offered twice.
            if (target == textTarget && !planned.contains(QString::fromUtf16(plainText))) {
                planned.insert(QString::fromUtf16(plainText));
                plan.append({target, ReadStep::Kind::text, QString::fromUtf16(plainText)});
            }
            continue;
        }
        if (isFileListTarget(target)) {
            if (target == fileTarget)
                plan.append({target, ReadStep::Kind::fileList, QString::fromUtf16(fileURL)});
            continue;
        }
        if (isImageTarget(target)) {
            const QByteArray lower = target.toLower();
            // One picture offered in many encodings: read the best one only.
            const bool wanted = hasPNG    ? lower == "image/png"
                                : hasTIFF ? lower == "image/tiff"
                                          : !imagePlanned && lower.startsWith("image/");
            // With image/bmp and image/jpeg but no PNG or TIFF, image/bmp is read because it comes
            // first, and image/jpeg is skipped.
            if (!wanted)
                continue;
            imagePlanned = true;
        }
        const QString type = typeForTarget(target);
        // text/rtf and application/rtf share one type, so the one offered first is read.
        if (planned.contains(type))
            continue;
        planned.insert(type);
        plan.append({target, ReadStep::Kind::entry, type});
    }
    return plan;
}

QStringList typesForTargets(const QList<QByteArray>& targets) {
    QStringList types;
    for (const ReadStep& step : readPlan(targets))
        types.append(step.type);
    // The plan leaves the hint out, so it is added here, last, whatever its place in the offer.
    if (targets.contains(QByteArrayView("x-kde-passwordManagerHint")))
        types.append(QString::fromUtf16(passwordManagerHint));
    return types;
}

FileURLs fileURLs(const QByteArray& uriList, qsizetype limit) {
    // Line by line in place: a list of millions is counted, never split into millions of arrays.
    FileURLs files;
    const QByteArrayView all(uriList);
    for (qsizetype start = 0; start < all.size();) {
        qsizetype end = all.indexOf('\n', start);
        if (end < 0)
            end = all.size();
        // Trimming takes off the carriage return of a CRLF line end.
        const QByteArrayView line = all.sliced(start, end - start).trimmed();
        start = end + 1;
        // Skips blank lines, comments, other schemes and the "copy" or "cut" line that opens a
        // GNOME file list.
        if (line.size() < 5 || QByteArrayView(line).first(5).compare("file:", Qt::CaseInsensitive) != 0)
            continue;
        ++files.listed;
        // listed goes on counting past the limit: five files with a limit of 3 give listed 5 and
        // three urls.
        if (files.urls.size() < limit)
            files.urls.append(line.toByteArray());
    }
    return files;
}

// Gathers the entries into one first item, in the order fetched; files after the first become
// items of their own. Text and three files give one item with the text and file 1, then an item
// each for files 2 and 3.
PasteboardContent assemble(const QList<QPair<ReadStep, QByteArray>>& fetched) {
    PasteboardContent content;
    PasteboardItem first;
    QList<PasteboardItem> fileItems;
    for (const auto& [step, data] : fetched) {
        // Empty data adds no entry, and empty text leaves content.string unset.
        if (data.isEmpty())
            continue;
        switch (step.kind) {
        case ReadStep::Kind::text: {
            // One buffer serves as the entry and as the pasteboard's string.
            const QByteArray text =
                step.target.toLower() == "string" ? utf8FromLatin1(data) : validUtf8(data);
            content.string = text;
            first.append({step.type, text});
            break;
        }
        case ReadStep::Kind::fileList: {
            const FileURLs files = fileURLs(data);
            const QList<QByteArray>& urls = files.urls;
            if (files.listed > urls.size())
                Log::line(u"[Larkspan] 复制的文件过多（%d 个），只记录前 %d 个",
                          {QString::number(files.listed), QString::number(urls.size())});
            if (urls.isEmpty()) {
                // A list without file URLs, such as one of web links, is kept whole under its
                // target's name instead of as fileURL.
                first.append({QString::fromUtf8(step.target), data});
                break;
            }
            first.append({step.type, urls.first()});
            for (qsizetype i = 1; i < urls.size(); ++i)
                fileItems.append(PasteboardItem{{step.type, urls.at(i)}});
            break;
        }
        case ReadStep::Kind::entry:
            first.append({step.type, data});
            break;
        }
    }
    // When nothing was fetched the content has no items, rather than one empty item.
    if (!first.isEmpty())
        content.items.append(first);
    content.items.append(fileItems);
    return content;
}

QList<QPair<QString, QByteArray>> formatsForWriting(const PasteboardItem& entries) {
    QList<QPair<QString, QByteArray>> formats;
    QByteArray uriList;
    QByteArray gnomeFiles;
    qsizetype uriListAt = -1;
    for (const auto& [type, data] : entries) {
        if (type == QStringView(plainText)) {
            formats.append({QStringLiteral("text/plain"), data});
            formats.append({QStringLiteral("text/plain;charset=utf-8"), data});
        } else if (type == QStringView(html)) {
            formats.append({QStringLiteral("text/html"), data});
        } else if (type == QStringView(rtf)) {
            formats.append({QStringLiteral("text/rtf"), data});
        } else if (type == QStringView(png)) {
            formats.append({QStringLiteral("image/png"), data});
        } else if (type == QStringView(tiff)) {
            formats.append({QStringLiteral("image/tiff"), data});
        } else if (type == QStringView(fileURL)) {
            // Every file of the item goes into one list, so that all of them paste.
            if (uriListAt < 0) {
                // Reserves the list's place at the first file entry; its data is filled in after
                // the loop, once all files are known.
                uriListAt = formats.size();
                formats.append({QStringLiteral("text/uri-list"), {}});
            }
            uriList += data.trimmed() + "\r\n";
            // The newline goes before each URL, so with "copy" in front two files give "copy",
            // then one line each, and no newline at the end. In uriList every line ends with CRLF
            // instead.
            gnomeFiles += '\n' + data.trimmed();
        } else {
            // Other types go out under their stored name, which typeForTarget gives back unchanged
            // for targets it does not map.
            formats.append({type, data});
        }
    }
    if (uriListAt >= 0) {
        formats[uriListAt].second = uriList;
        // GTK file managers paste files from this target only.
        formats.insert(uriListAt + 1, {QStringLiteral("x-special/gnome-copied-files"), "copy" + gnomeFiles});
    }
    return formats;
}

} // namespace PasteboardTypes
