#include "Clipboard/PasteboardReader.h"

#include "Clipboard/JpegReader.h"
#include "Platform/Log.h"
#include "Platform/PasteboardTypes.h"
#include "Shared/Graphemes.h"
#include "Shared/PngStream.h"
#include "Shared/PngWriter.h"
#include "Shared/Sha256.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QImage>
#include <QImageReader>
#include <QSet>
#include <QStringDecoder>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <cstring>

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

qint64 byteCount(const PasteboardEntries& entries) {
    qint64 bytes = 0;
    for (const PasteboardEntry& entry : entries)
        bytes += entry.data.size();
    return bytes;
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

// Decodes UTF-8 a slice at a time (a character cut by a slice's end comes whole with the next).
class Utf8Slices {
public:
    Utf8Slices(const QByteArray& utf8, qsizetype sliceBytes) : m_utf8(utf8), m_sliceBytes(sliceBytes) {}

    std::optional<QString> next() {
        if (m_at >= m_utf8.size())
            return std::nullopt;
        const qsizetype length = std::min(m_sliceBytes, m_utf8.size() - m_at);
        QString slice = m_decoder.decode(QByteArrayView(m_utf8).sliced(m_at, length));
        m_at += length;
        return slice;
    }

private:
    const QByteArray& m_utf8;
    qsizetype m_sliceBytes;
    qsizetype m_at = 0;
    QStringDecoder m_decoder{QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom};
};

bool hasVisibleCharacter(const QByteArray& utf8) {
    Utf8Slices slices(utf8, 64 * 1024);
    while (const auto slice = slices.next()) {
        if (std::any_of(slice->cbegin(), slice->cend(), [](QChar c) { return !c.isSpace(); }))
            return true;
    }
    return false;
}

// Bytes in memory that fail every read once the stop is requested: Qt's image readers give up
// where they are, within a few kilobytes. Not a QBuffer, whose data some of them take without
// reading.
class StoppableDevice : public QIODevice {
public:
    StoppableDevice(std::stop_token stop, QByteArray data)
        : m_stop(std::move(stop)), m_data(std::move(data)) {}

    qint64 size() const override { return m_data.size(); }

protected:
    qint64 readData(char* into, qint64 most) override {
        if (m_stop.stop_requested())
            return -1;
        const qint64 length = std::clamp<qint64>(m_data.size() - pos(), 0, most);
        std::memcpy(into, m_data.constData() + pos(), std::size_t(length));
        return length;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    std::stop_token m_stop;
    QByteArray m_data;
};

// Browsers and image viewers on Linux often copy a picture in one of these alone.
bool isOtherImageType(const QString& type) {
    return type == u"image/jpeg" || type == u"image/jpg" || type == u"image/gif" || type == u"image/bmp" ||
           type == u"image/x-bmp" || type == u"image/webp";
}

// A picture that is not recorded as one does not go unexplained.
void logUnconverted(const QString& type, const QSize& size) {
    Log::line(u"[Larkspan] 图片无法转换（%@，%@），未按图片记录",
              {type, size.isValid() ? QStringLiteral("%1×%2").arg(size.width()).arg(size.height())
                                    : QStringLiteral("无法解码")});
}

struct Converted {
    PasteboardContent content;
    QByteArray thumbnail; // made from the decoded picture, which is not decoded again for it
};

// The content with a PNG of the first picture that is offered only as JPEG, GIF, BMP or WebP,
// placed before the original entry, which is kept; none when there is no such picture, or when
// stopped. A picture that cannot be converted is logged.
std::optional<Converted> withPNGOfOtherImage(const PasteboardContent& content, const std::stop_token& stop) {
    for (const PasteboardItem& item : content.items)
        if (hasType(item, pngType) || hasType(item, tiffType))
            return std::nullopt;
    for (qsizetype i = 0; i < content.items.size(); ++i) {
        const PasteboardItem& item = content.items.at(i);
        for (qsizetype j = 0; j < item.size(); ++j) {
            const auto& [type, data] = item.at(j);
            if (!isOtherImageType(type) || data.isEmpty())
                continue;
            StoppableDevice in(stop, data);
            in.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
            QImageReader reader(&in);
            reader.setAutoTransform(true);
            const QSize size = reader.size();
            // The same limit as for any picture: a few bytes can claim a gigantic one.
            const bool decodable = reader.canRead() && size.isValid() && !size.isEmpty() &&
                                   qint64(size.width()) * size.height() <= PasteboardReader::maxDecodedPixels;
            // A JPEG is decoded by a reader that stops within a few rows; its thumbnail comes
            // from a decode at a fraction of the size rather than from scaling the whole picture.
            const bool jpeg = reader.format() == "jpeg";
            QImage image;
            if (decodable)
                image =
                    jpeg ? JpegReader::read(data, PasteboardReader::maxDecodedPixels, stop).value_or(QImage())
                         : reader.read();
            const std::optional<QByteArray> png =
                image.isNull() ? std::nullopt : PngWriter::encode(image, PngWriter::defaultLevel, stop);
            if (stop.stop_requested())
                return std::nullopt;
            std::optional<QByteArray> thumbnail;
            if (png && jpeg) {
                const auto small = JpegReader::read(data, PasteboardReader::maxDecodedPixels, stop, 480);
                thumbnail = small ? PasteboardReader::thumbnailPNG(*small, 480) : std::nullopt;
            } else if (png) {
                thumbnail = PasteboardReader::thumbnailPNG(image, 480);
            }
            if (stop.stop_requested())
                return std::nullopt;
            if (!thumbnail) {
                logUnconverted(type, size);
                return std::nullopt;
            }
            Converted converted{content, *thumbnail};
            converted.content.items[i].insert(j, {pngType, *png});
            return converted;
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<CapturedClip> PasteboardReader::capture(Pasteboard& pasteboard, std::stop_token stop) {
    const auto content = pasteboard.read();
    if (!content)
        return std::nullopt;
    return capture(*content, stop);
}

std::optional<CapturedClip> PasteboardReader::capture(const PasteboardContent& content,
                                                      std::stop_token stop) {
    if (content.items.isEmpty())
        return std::nullopt;
    // Recorded and pasted back as PNG like any picture; the original bytes stay offered.
    if (const auto converted = withPNGOfOtherImage(content, stop))
        return captureContent(converted->content, stop, converted->thumbnail);
    if (stop.stop_requested())
        return std::nullopt;
    return captureContent(content, stop, std::nullopt);
}

std::optional<CapturedClip>
PasteboardReader::captureContent(const PasteboardContent& content, const std::stop_token& stop,
                                 const std::optional<QByteArray>& knownThumbnail) {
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
        if (const qint64 bytes = byteCount(entries); bytes > largestFileList) {
            Log::line(u"[Larkspan] 文件列表过大（%d MB，上限 %d MB），未记录",
                      {QString::number(bytes >> 20), QString::number(largestFileList >> 20)});
            return std::nullopt;
        }
        QString preview = names.mid(0, 3).join(u"、");
        if (names.size() > 3)
            preview += QStringLiteral(" 等 ") + QString::number(names.size()) + QStringLiteral(" 项");
        return make(ClipKind::file, preview, entries, std::nullopt);
    }

    if (const auto image = imageRepresentation(content)) {
        if (const auto thumbnail = knownThumbnail ? knownThumbnail : thumbnailPNG(*image, 480, stop)) {
            QString preview = QStringLiteral("图片");
            if (const auto size = pixelSize(*image))
                preview = QStringLiteral("图片 %1×%2").arg(size->width()).arg(size->height());
            return make(ClipKind::image, preview, entries, thumbnail);
        }
        if (stop.stop_requested())
            return std::nullopt;
        logUnconverted(image->startsWith("\x89PNG") ? pngType : tiffType,
                       pixelSize(*image).value_or(QSize()));
    }

    if (content.string && hasVisibleCharacter(*content.string)) {
        if (const qint64 bytes = byteCount(entries); bytes > largestText) {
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

QString PasteboardReader::textPreview(const QByteArray& utf8) {
    // The text is normalised as it is decoded, slice by slice, and only until the preview is
    // settled: a large copy is never held as a second, wider string.
    QString preview;             // normalised so far, without a pending blank
    bool blank = false;          // a run of spaces and tabs not yet written
    bool lineBreak = false;      // the last character was a line feed
    bool carriageReturn = false; // a carriage return waiting for what follows it
    const auto put = [&](QChar c) {
        if (c == u' ' || c == u'\t') {
            blank = true;
            return;
        }
        // Runs of blanks become one space; those at either end go.
        if (blank && !preview.isEmpty())
            preview += u' ';
        blank = false;
        preview += c;
    };
    const auto take = [&](QChar c) {
        if (c == u'\n') {
            if (!lineBreak) {
                put(u' ');
                put(u'\u23CE');
                put(u' ');
            }
            lineBreak = true;
            return;
        }
        lineBreak = false;
        put(c);
    };
    // A carriage return directly before a line feed is dropped.
    const auto feed = [&](QChar c) {
        if (carriageReturn) {
            carriageReturn = false;
            if (c != u'\n')
                take(u'\r');
        }
        if (c == u'\r')
            carriageReturn = true;
        else
            take(c);
    };
    Utf8Slices slices(utf8, 16 * 1024);
    while (const auto slice = slices.next()) {
        for (const QChar c : *slice)
            feed(c);
        // Well past 800 characters, what follows can no longer change the first 800.
        if (Graphemes::prefix(preview, 850).size() < preview.size())
            return Graphemes::prefix(preview, 800);
    }
    if (carriageReturn)
        take(u'\r');
    return Graphemes::prefix(preview, 800);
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

std::optional<QByteArray> PasteboardReader::thumbnailPNG(const QByteArray& imageData, double maxPixel,
                                                         std::stop_token stop) {
    // Qt's reader inflates a PNG's stream to its end, however far past the rows that goes.
    const std::optional<QByteArray> data = PngStream::withinRows(imageData, stop);
    if (!data)
        return std::nullopt;
    StoppableDevice in(stop, *data);
    in.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    QImageReader reader(&in);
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
