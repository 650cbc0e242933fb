#include "Annotate/AnnotationExporter.h"

#include "Annotate/AnnotationRenderer.h"

#include <QColorSpace>
#include <QPainter>
#include <QtEndian>

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// PNG encoding in horizontal strips deflated side by side. Each strip but the last ends on a
// byte boundary without the final-block mark, so the raw streams join into one zlib stream;
// their checksums combine. A 4K screenshot takes a fraction of a single-threaded encoder's time.

int paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc)
        return a;
    return pb <= pc ? b : c;
}

struct Strip {
    int firstRow = 0;
    int endRow = 0;
    bool last = false;
    QByteArray deflated;
    uLong adler = 1;
    uLong length = 0;
    bool ok = false;
};

void deflateStrip(const QImage& pixels, int bytesPerPixel, int level, Strip& strip) {
    const qsizetype rowBytes = qsizetype(pixels.width()) * bytesPerPixel;
    std::vector<uchar> filtered(static_cast<std::size_t>(rowBytes) + 1);
    std::vector<uchar> zeros(static_cast<std::size_t>(rowBytes), 0);
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return;
    std::vector<uchar> out(1 << 16);
    bool ok = true;
    for (int y = strip.firstRow; y < strip.endRow && ok; ++y) {
        const uchar* row = pixels.constScanLine(y);
        const uchar* up = y > 0 ? pixels.constScanLine(y - 1) : zeros.data();
        filtered[0] = 4; // Paeth: good on screen content, and cheap enough
        for (qsizetype i = 0; i < rowBytes; ++i) {
            const int a = i >= bytesPerPixel ? row[i - bytesPerPixel] : 0;
            const int c = i >= bytesPerPixel ? up[i - bytesPerPixel] : 0;
            filtered[std::size_t(i) + 1] = uchar(row[i] - paeth(a, up[i], c));
        }
        strip.adler = adler32_z(strip.adler, filtered.data(), filtered.size());
        strip.length += uLong(filtered.size());
        z.next_in = filtered.data();
        z.avail_in = uInt(filtered.size());
        const bool final = y + 1 == strip.endRow;
        const int flush = final ? (strip.last ? Z_FINISH : Z_SYNC_FLUSH) : Z_NO_FLUSH;
        int rc = Z_OK;
        do {
            z.next_out = out.data();
            z.avail_out = uInt(out.size());
            rc = deflate(&z, flush);
            if (rc == Z_STREAM_ERROR) {
                ok = false;
                break;
            }
            strip.deflated.append(reinterpret_cast<const char*>(out.data()),
                                  qsizetype(out.size() - z.avail_out));
        } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    }
    deflateEnd(&z);
    strip.ok = ok;
}

void appendChunk(QByteArray& png, const char type[4], const QByteArray& data) {
    uchar length[4];
    qToBigEndian(quint32(data.size()), length);
    png.append(reinterpret_cast<const char*>(length), 4);
    const qsizetype typeAt = png.size();
    png.append(type, 4);
    png.append(data);
    uLong crc =
        crc32_z(0, reinterpret_cast<const Bytef*>(png.constData() + typeAt), std::size_t(data.size()) + 4);
    uchar crcBytes[4];
    qToBigEndian(quint32(crc), crcBytes);
    png.append(reinterpret_cast<const char*>(crcBytes), 4);
}

void appendBigEndian(QByteArray& bytes, quint32 value) {
    uchar b[4];
    qToBigEndian(value, b);
    bytes.append(reinterpret_cast<const char*>(b), 4);
}

} // namespace

std::optional<QImage> AnnotationExporter::render(const AnnotationDocument& document, const QImage& image) {
    const int w = image.width(), h = image.height();
    if (w <= 0 || h <= 0)
        return std::nullopt;
    QImage base = image;
    const QColorSpace srgb(QColorSpace::SRgb);
    if (base.colorSpace().isValid() && base.colorSpace() != srgb)
        base = base.convertedToColorSpace(srgb);
    // An opaque image stays opaque, which also keeps its PNG to three channels.
    QImage out(w, h, base.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    if (out.isNull())
        return std::nullopt;
    out.setColorSpace(srgb);
    out.fill(Qt::transparent);
    {
        QPainter painter(&out);
        if (!painter.isActive())
            return std::nullopt;
        // A fresh renderer, so every mosaic is pixelated again from the full-size image.
        AnnotationRenderer renderer(base);
        renderer.drawBaseImage(painter);
        renderer.draw(document.annotations(), painter);
    }
    return out;
}

std::optional<QByteArray> AnnotationExporter::png(const QImage& image, int level) {
    if (image.isNull() || image.width() <= 0 || image.height() <= 0)
        return std::nullopt;
    const bool alpha = image.hasAlphaChannel();
    const int bytesPerPixel = alpha ? 4 : 3;
    const QImage pixels = image.convertToFormat(alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
    if (pixels.isNull())
        return std::nullopt;
    const int w = pixels.width(), h = pixels.height();

    const int threads = int(std::clamp(std::thread::hardware_concurrency(), 1u, 16u));
    const int count = std::clamp(h / 64, 1, threads);
    std::vector<Strip> strips(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        strips[std::size_t(i)].firstRow = int(qint64(i) * h / count);
        strips[std::size_t(i)].endRow = int(qint64(i + 1) * h / count);
        strips[std::size_t(i)].last = i + 1 == count;
    }
    std::vector<std::thread> workers;
    try {
        for (std::size_t i = 1; i < strips.size(); ++i)
            workers.emplace_back(deflateStrip, std::cref(pixels), bytesPerPixel, level, std::ref(strips[i]));
    } catch (const std::system_error&) {
        // No more threads: the strips not handed out are deflated here below.
    }
    deflateStrip(pixels, bytesPerPixel, level, strips[0]);
    for (std::size_t i = workers.size() + 1; i < strips.size(); ++i)
        deflateStrip(pixels, bytesPerPixel, level, strips[i]);
    for (std::thread& worker : workers)
        worker.join();

    QByteArray idat;
    idat.append(char(0x78));
    idat.append(char(0x9c));
    uLong adler = 1;
    for (const Strip& strip : strips) {
        if (!strip.ok)
            return std::nullopt;
        idat.append(strip.deflated);
        adler = adler32_combine(adler, strip.adler, z_off_t(strip.length));
    }
    appendBigEndian(idat, quint32(adler));

    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    QByteArray header;
    appendBigEndian(header, quint32(w));
    appendBigEndian(header, quint32(h));
    header.append(char(8));             // bits per channel
    header.append(char(alpha ? 6 : 2)); // RGBA or RGB
    header.append(QByteArray(3, '\0')); // deflate, adaptive filters, no interlace
    appendChunk(png, "IHDR", header);
    const QColorSpace space = image.colorSpace();
    if (space == QColorSpace(QColorSpace::SRgb)) {
        appendChunk(png, "sRGB", QByteArray(1, '\0')); // perceptual
    } else if (space.isValid()) {
        const QByteArray profile = space.iccProfile();
        uLongf size = compressBound(uLong(profile.size()));
        QByteArray packed(qsizetype(size), '\0');
        if (!profile.isEmpty() &&
            compress(reinterpret_cast<Bytef*>(packed.data()), &size,
                     reinterpret_cast<const Bytef*>(profile.constData()), uLong(profile.size())) == Z_OK) {
            packed.truncate(qsizetype(size));
            appendChunk(png, "iCCP", QByteArray("ICC Profile\0\0", 13) + packed);
        }
    }
    // IDAT chunks of at most 1 MiB keep every length far from the format's limit.
    constexpr qsizetype chunk = 1 << 20;
    for (qsizetype at = 0; at < idat.size(); at += chunk)
        appendChunk(png, "IDAT", idat.mid(at, chunk));
    appendChunk(png, "IEND", {});
    return png;
}
