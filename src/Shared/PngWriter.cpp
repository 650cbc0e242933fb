#include "Shared/PngWriter.h"

#include <QColorSpace>
#include <QtEndian>

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Strips end on a byte boundary without the final-block mark, so their raw deflate streams join
// into one zlib stream; their checksums combine. A 4K screenshot takes a fraction of a
// single-threaded encoder's time.

int paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc)
        return a;
    return pb <= pc ? b : c;
}

// The picture's rows in the PNG's byte order, converted a band of rows at a time: a band costs
// a few hundred kilobytes whatever the picture's size and format.
class Rows {
public:
    Rows(const QImage& image, QImage::Format target) : m_image(image), m_target(target) {
        const qsizetype rowBytes = qsizetype(image.width()) * (target == QImage::Format_RGBA8888 ? 4 : 3);
        m_bandRows =
            int(std::clamp<qsizetype>((qsizetype(256) << 10) / std::max<qsizetype>(rowBytes, 1), 1, 64));
    }

    // Null when the band cannot be converted (out of memory).
    const uchar* row(int y) {
        if (m_band.isNull() || y < m_first || y >= m_first + m_band.height())
            load(y);
        return m_band.isNull() ? nullptr : m_band.constScanLine(y - m_first);
    }

private:
    void load(int y) {
        const int count = std::min(m_bandRows, m_image.height() - y);
        // A view of the picture's own rows, not a copy.
        QImage view(m_image.constScanLine(y), m_image.width(), count, m_image.bytesPerLine(),
                    m_image.format());
        if (!m_image.colorTable().isEmpty())
            view.setColorTable(m_image.colorTable());
        m_band = m_image.format() == m_target ? view : view.convertToFormat(m_target);
        m_first = y;
    }

    const QImage& m_image;
    QImage::Format m_target;
    int m_bandRows = 1;
    QImage m_band;
    int m_first = 0;
};

struct Strip {
    int firstRow = 0;
    int endRow = 0;
    bool last = false;
    QByteArray deflated;
    uLong adler = 1;
    uLong length = 0;
    bool ok = false;
};

void deflateStrip(const QImage& image, QImage::Format target, int level, const std::stop_token& stop,
                  Strip& strip) {
    const int bytesPerPixel = target == QImage::Format_RGBA8888 ? 4 : 3;
    const qsizetype rowBytes = qsizetype(image.width()) * bytesPerPixel;
    std::vector<uchar> filtered(static_cast<std::size_t>(rowBytes) + 1);
    std::vector<uchar> up(static_cast<std::size_t>(rowBytes), 0);
    Rows rows(image, target);
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return;
    if (strip.firstRow > 0) {
        const uchar* above = rows.row(strip.firstRow - 1);
        if (!above) {
            deflateEnd(&z);
            return;
        }
        std::memcpy(up.data(), above, up.size());
    }
    std::vector<uchar> out(1 << 16);
    bool ok = true;
    for (int y = strip.firstRow; y < strip.endRow && ok; ++y) {
        const uchar* row = stop.stop_requested() ? nullptr : rows.row(y);
        if (!row) {
            ok = false;
            break;
        }
        filtered[0] = 4; // Paeth: good on screen content, and cheap enough
        for (qsizetype i = 0; i < rowBytes; ++i) {
            const int a = i >= bytesPerPixel ? row[i - bytesPerPixel] : 0;
            const int c = i >= bytesPerPixel ? up[std::size_t(i - bytesPerPixel)] : 0;
            filtered[std::size_t(i) + 1] = uchar(row[i] - paeth(a, up[std::size_t(i)], c));
        }
        std::memcpy(up.data(), row, up.size());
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

void appendBigEndian(QByteArray& bytes, quint32 value) {
    uchar b[4];
    qToBigEndian(value, b);
    bytes.append(reinterpret_cast<const char*>(b), 4);
}

void appendChunk(QByteArray& png, const char type[4], QByteArrayView data) {
    appendBigEndian(png, quint32(data.size()));
    const qsizetype typeAt = png.size();
    png.append(type, 4);
    png.append(data);
    const uLong crc =
        crc32_z(0, reinterpret_cast<const Bytef*>(png.constData() + typeAt), std::size_t(data.size()) + 4);
    appendBigEndian(png, quint32(crc));
}

// Compressed data cut into IDAT chunks of at most 1 MiB, far from the format's length limit.
class IdatChunks {
public:
    explicit IdatChunks(QByteArray& png) : m_png(png) {}
    void add(QByteArrayView data) {
        while (!data.isEmpty()) {
            const qsizetype take = std::min(data.size(), chunk - m_pending.size());
            m_pending.append(data.first(take));
            data = data.sliced(take);
            if (m_pending.size() == chunk)
                flush();
        }
    }
    void flush() {
        if (!m_pending.isEmpty())
            appendChunk(m_png, "IDAT", m_pending);
        m_pending.clear();
    }

private:
    static constexpr qsizetype chunk = 1 << 20;
    QByteArray& m_png;
    QByteArray m_pending;
};

} // namespace

std::optional<QByteArray> PngWriter::encode(const QImage& image, int level, std::stop_token stop) {
    if (image.isNull() || image.width() <= 0 || image.height() <= 0)
        return std::nullopt;
    const bool alpha = image.hasAlphaChannel();
    const QImage::Format target = alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888;
    const int w = image.width(), h = image.height();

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
            workers.emplace_back(deflateStrip, std::cref(image), target, level, std::cref(stop),
                                 std::ref(strips[i]));
    } catch (const std::system_error&) {
        // No more threads: the strips not handed out are deflated here below.
    }
    deflateStrip(image, target, level, stop, strips[0]);
    for (std::size_t i = workers.size() + 1; i < strips.size(); ++i)
        deflateStrip(image, target, level, stop, strips[i]);
    for (std::thread& worker : workers)
        worker.join();
    if (stop.stop_requested())
        return std::nullopt;
    for (const Strip& strip : strips)
        if (!strip.ok)
            return std::nullopt;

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
    IdatChunks idat(png);
    idat.add(QByteArrayView("\x78\x9c", 2));
    uLong adler = 1;
    for (Strip& strip : strips) {
        idat.add(strip.deflated);
        strip.deflated = QByteArray(); // held once, not twice
        adler = adler32_combine(adler, strip.adler, z_off_t(strip.length));
    }
    uchar checksum[4];
    qToBigEndian(quint32(adler), checksum);
    idat.add(QByteArrayView(checksum, 4));
    idat.flush();
    appendChunk(png, "IEND", {});
    return png;
}
