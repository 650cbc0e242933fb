#include "Clipboard/PasteboardReader.h"

#include "Platform/Log.h"
#include "Platform/PasteboardTypes.h"
#include "Shared/Graphemes.h"
#include "Shared/Sha256.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QImage>
#include <QImageReader>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>

#include <algorithm>
#include <cmath>

namespace {

const QString fileURLType = QString::fromUtf16(PasteboardTypes::fileURL);
const QString pngType = QString::fromUtf16(PasteboardTypes::png);
const QString tiffType = QString::fromUtf16(PasteboardTypes::tiff);

QByteArray dataFor(const PasteboardItem& item, const QString& type) {
    for (const auto& [entryType, data] : item) {
        if (entryType == type)
            return data;
    }
    return {};
}

bool hasType(const PasteboardItem& item, const QString& type) {
    return std::any_of(item.begin(), item.end(), [&](const auto& entry) { return entry.first == type; });
}

// The last path component, as a file manager names the file or folder.
std::optional<QString> lastPathComponent(const QByteArray& text) {
    const QUrl url(QString::fromUtf8(text), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty())
        return std::nullopt;
    QString path = url.path(QUrl::FullyDecoded);
    if (path.isEmpty())
        return std::nullopt;
    while (path.size() > 1 && path.endsWith(u'/'))
        path.chop(1);
    if (path == QLatin1String("/"))
        return path;
    return path.mid(path.lastIndexOf(u'/') + 1);
}


} // namespace

std::optional<CapturedClip> PasteboardReader::capture(Pasteboard& pasteboard) {
    const auto content = pasteboard.read();
    if (!content)
        return std::nullopt;
    return capture(*content);
}

std::optional<CapturedClip> PasteboardReader::capture(const PasteboardContent& content) {
    if (content.items.isEmpty())
        return std::nullopt;

    PasteboardEntries entries;
    QSet<QString> types;
    for (const PasteboardItem& item : content.items) {
        for (const auto& [type, data] : item) {
            types.insert(type);
            if (!data.isEmpty())
                entries.append({type, data});
        }
    }
    if (entries.isEmpty())
        return std::nullopt;

    if (types.contains(fileURLType)) {
        QStringList names;
        for (const PasteboardItem& item : content.items) {
            if (!hasType(item, fileURLType))
                continue;
            if (const auto name = lastPathComponent(dataFor(item, fileURLType)))
                names.append(*name);
        }
        if (names.isEmpty())
            return std::nullopt;
        QString preview = names.mid(0, 3).join(u"、");
        if (names.size() > 3)
            preview += QStringLiteral(" 等 ") + QString::number(names.size()) + QStringLiteral(" 项");
        return make(ClipKind::file, preview, entries, std::nullopt);
    }

    if (const auto image = imageRepresentation(content)) {
        if (const auto thumbnail = thumbnailPNG(*image, 480)) {
            QString preview = QStringLiteral("图片");
            if (const auto size = pixelSize(*image))
                preview = QStringLiteral("图片 %1×%2").arg(size->width()).arg(size->height());
            return make(ClipKind::image, preview, entries, thumbnail);
        }
    }

    const auto visible = [](const QString& text) {
        return std::any_of(text.cbegin(), text.cend(), [](QChar c) { return !c.isSpace(); });
    };
    if (content.string && visible(*content.string)) {
        qint64 bytes = 0;
        for (const PasteboardEntry& entry : entries)
            bytes += entry.data.size();
        if (bytes > largestText) {
            Log::line(u"[Larkspan] 文本过大（%d MB，上限 %d MB），未记录",
                      {QString::number(bytes >> 20), QString::number(largestText >> 20)});
            return std::nullopt;
        }
        const bool rich = types.contains(QString::fromUtf16(PasteboardTypes::rtf)) ||
                          types.contains(QString::fromUtf16(PasteboardTypes::html));
        return make(rich ? ClipKind::richText : ClipKind::text, textPreview(*content.string), entries,
                    std::nullopt);
    }
    return std::nullopt;
}

QString PasteboardReader::textPreview(const QString& text) {
    const auto normalized = [](const QString& part) {
        static const QRegularExpression lineBreaks(QStringLiteral("\n+"));
        static const QRegularExpression blanks(QStringLiteral("[ \t]+"));
        QString preview = part;
        preview.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        preview.replace(lineBreaks, QStringLiteral(" ⏎ "));
        preview.replace(blanks, QStringLiteral(" "));
        qsizetype start = 0;
        qsizetype end = preview.size();
        while (start < end && (preview.at(start) == u' ' || preview.at(start) == u'\t'))
            ++start;
        while (end > start && (preview.at(end - 1) == u' ' || preview.at(end - 1) == u'\t'))
            --end;
        return preview.mid(start, end - start);
    };
    // Only the start of a text reaches its preview. A prefix whose preview runs well past 800
    // characters gives the same first 800 (what the cut changes lies at its end), so a large
    // copy is never copied and rewritten whole.
    for (qsizetype prefix = 16 * 1024; prefix < text.size(); prefix *= 4) {
        const QString head = normalized(text.left(prefix));
        if (Graphemes::prefix(head, 850).size() < head.size())
            return Graphemes::prefix(head, 800);
    }
    return Graphemes::prefix(normalized(text), 800);
}

CapturedClip PasteboardReader::make(ClipKind kind, const QString& preview, const PasteboardEntries& entries,
                                    const std::optional<QByteArray>& thumbnailPNG) {
    PasteboardEntries sorted = entries;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const PasteboardEntry& a, const PasteboardEntry& b) { return a.type < b.type; });
    QCryptographicHash hash(QCryptographicHash::Sha256);
    qint64 byteSize = 0;
    for (const PasteboardEntry& entry : sorted) {
        hash.addData(entry.type.toUtf8());
        hash.addData(entry.data);
        byteSize += entry.data.size();
    }
    CapturedClip clip;
    clip.kind = kind;
    clip.preview = preview;
    clip.entries = entries;
    clip.contentHash = sha256Hex(hash.result());
    clip.byteSize = byteSize;
    clip.thumbnailPNG = thumbnailPNG;
    return clip;
}

std::optional<QByteArray> PasteboardReader::imageRepresentation(const PasteboardContent& content) {
    for (const PasteboardItem& item : content.items) {
        const QByteArray png = dataFor(item, pngType);
        const QByteArray tiff = dataFor(item, tiffType);
        if (!png.isEmpty())
            return png;
        if (!tiff.isEmpty())
            return tiff;
    }
    return std::nullopt;
}

std::optional<QSize> PasteboardReader::pixelSize(const QByteArray& imageData) {
    QBuffer buffer;
    buffer.setData(imageData);
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    if (!size.isValid())
        return std::nullopt;
    return size;
}

std::optional<QByteArray> PasteboardReader::thumbnailPNG(const QByteArray& imageData, double maxPixel) {
    QBuffer buffer;
    buffer.setData(imageData);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    if (!reader.canRead() || !size.isValid() || size.isEmpty())
        return std::nullopt;
    // A few bytes can claim a gigantic picture: refuse it instead of decoding it.
    if (qint64(size.width()) * size.height() > maxDecodedPixels)
        return std::nullopt;
    const QSize bounded = size.scaled(QSize(int(maxPixel), int(maxPixel)), Qt::KeepAspectRatio);
    if (std::max(size.width(), size.height()) > maxPixel)
        reader.setScaledSize(QSize(std::max(1, bounded.width()), std::max(1, bounded.height())));
    return thumbnailPNG(reader.read(), maxPixel);
}

std::optional<QByteArray> PasteboardReader::thumbnailPNG(const QImage& source, double maxPixel) {
    if (source.isNull())
        return std::nullopt;
    QImage image = source;
    if (std::max(image.width(), image.height()) > maxPixel) {
        const QSize bounded = image.size().scaled(QSize(int(maxPixel), int(maxPixel)), Qt::KeepAspectRatio);
        image = image.scaled(QSize(std::max(1, bounded.width()), std::max(1, bounded.height())),
                             Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    QByteArray png;
    QBuffer out(&png);
    out.open(QIODevice::WriteOnly);
    if (!image.save(&out, "PNG"))
        return std::nullopt;
    return png;
}
