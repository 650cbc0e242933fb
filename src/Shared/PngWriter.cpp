/*
 * Encodes an image as a PNG by cutting it into strips of rows that are filtered and deflated in
 * parallel. Each strip reads the shared image and writes only its own result, so the workers need
 * no lock. Once all of them are joined, the raw deflate pieces are framed as one zlib stream, with
 * a checksum combined from the strips' own, and written out in IDAT chunks. A stop request or a
 * failed strip yields no file at all.
 */
#include "Shared/PngWriter.h"

#include "Shared/PngChunks.h"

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
    // Picks the neighbour closest to a + b - c, with ties going to a, then b, as decoders do. For
    // a = 10, b = 20, c = 12 the estimate is 18, the distances are 8, 2 and 6, and b is taken.
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc)
        return a;
    return pb <= pc ? b : c;
}

// The picture's rows in the PNG's byte order. Unpremultiplied 32-bit rows are unpacked here;
// other formats are converted by Qt a band of rows at a time, a band small enough that Qt
// converts it on the calling thread, whatever the picture's size.
class Rows {
public:
    Rows(const QImage& image, QImage::Format target)
        : m_image(image), m_target(target), m_width(image.width()),
          m_bytesPerPixel(target == QImage::Format_RGBA8888 ? 4 : 3),
          m_unpacked(std::size_t(image.width()) * std::size_t(m_bytesPerPixel)) {
        const qsizetype rowBytes = qsizetype(image.width()) * m_bytesPerPixel;
        // About 64 KiB of target pixels per band, but from 1 to 64 rows. A 1920-pixel RGB row
        // takes 5760 bytes, which gives 11 rows.
        m_bandRows =
            int(std::clamp<qsizetype>((qsizetype(64) << 10) / std::max<qsizetype>(rowBytes, 1), 1, 64));
    }

    // Null when the band cannot be converted (out of memory).
    const uchar* row(int y) {
        // The returned pointer holds only until the next call, which may overwrite the buffer or
        // replace the band; callers copy the row if they need it later.
        switch (m_image.format()) {
        case QImage::Format_RGB32:
        case QImage::Format_ARGB32:
            return unpacked(y);
        default:
            break;
        }
        if (m_band.isNull() || y < m_first || y >= m_first + m_band.height())
            load(y);
        return m_band.isNull() ? nullptr : m_band.constScanLine(y - m_first);
    }

private:
    const uchar* unpacked(int y) {
        const auto* pixels = reinterpret_cast<const QRgb*>(m_image.constScanLine(y));
        const int width = m_width;
        uchar* at = m_unpacked.data();
        if (m_bytesPerPixel == 3) {
            for (int x = 0; x < width; ++x, at += 3) {
                at[0] = uchar(qRed(pixels[x]));
                at[1] = uchar(qGreen(pixels[x]));
                at[2] = uchar(qBlue(pixels[x]));
            }
        } else {
            for (int x = 0; x < width; ++x, at += 4) {
                at[0] = uchar(qRed(pixels[x]));
                at[1] = uchar(qGreen(pixels[x]));
                at[2] = uchar(qBlue(pixels[x]));
                at[3] = uchar(qAlpha(pixels[x]));
            }
        }
        return m_unpacked.data();
    }
    void load(int y) {
        // The last band is cut at the picture's bottom edge.
        const int count = std::min(m_bandRows, m_image.height() - y);
        // A view of the picture's own rows, not a copy.
        QImage view(m_image.constScanLine(y), m_image.width(), count, m_image.bytesPerLine(),
                    m_image.format());
        // Indexed pixels mean nothing without their table, and the view does not inherit it.
        if (!m_image.colorTable().isEmpty())
            view.setColorTable(m_image.colorTable());
        // With the target format already in place the band still points into the picture, so the
        // image has to outlive this object.
        m_band = m_image.format() == m_target ? view : view.convertToFormat(m_target);
        m_first = y;
    }

    const QImage& m_image;
    QImage::Format m_target;
    int m_width;
    int m_bytesPerPixel;
    std::vector<uchar> m_unpacked;
    int m_bandRows = 1;
    QImage m_band;
    int m_first = 0;
};

// One run of rows, endRow excluded, and what its worker produced. The length counts filtered bytes
// before compression, which combining the checksums needs. ok stays false until the strip is
// complete, so every early return counts as failure.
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
    // Negative window bits ask for raw deflate, with no zlib header or trailer: encode writes
    // those once for all strips.
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return;
    // The filter predicts from the row above even across a strip border, so that row is read again
    // here. The first strip keeps the zeros that the format prescribes above the top row.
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
        // A stop request is noticed at each row and ends the strip like a failed conversion.
        const uchar* row = stop.stop_requested() ? nullptr : rows.row(y);
        if (!row) {
            ok = false;
            break;
        }
        filtered[0] = 4; // Paeth: good on screen content, and cheap enough
        for (qsizetype i = 0; i < rowBytes; ++i) {
            // The first pixel has no left neighbours; they count as zero.
            const int a = i >= bytesPerPixel ? row[i - bytesPerPixel] : 0;
            const int c = i >= bytesPerPixel ? up[std::size_t(i - bytesPerPixel)] : 0;
            filtered[std::size_t(i) + 1] = uchar(row[i] - paeth(a, up[std::size_t(i)], c));
        }
        // The next row is predicted from the unfiltered bytes, not from the filtered ones.
        std::memcpy(up.data(), row, up.size());
        // The checksum covers what inflating will give back: the filter byte and the filtered row.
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
            // A full buffer may hide more output, so deflate is called again. If nothing was left,
            // it reports a buffer error, which is harmless and not treated as a failure.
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

// The compressed stream, given in pieces, written as IDAT chunks of at most 1 MiB (far from
// the format's length limit) straight into the file: no joined copy of it is made.
void appendIdat(QByteArray& png, const std::vector<QByteArrayView>& pieces) {
    constexpr qsizetype chunk = 1 << 20;
    qsizetype payload = 0;
    for (const QByteArrayView piece : pieces)
        payload += piece.size();
    // Each chunk adds 12 bytes, and the last 12 are for IEND. A payload of 2.5 MiB makes 3 chunks,
    // so 36 + 12 bytes are added.
    png.reserve(png.size() + payload + (payload / chunk + 1) * 12 + 12);
    std::size_t piece = 0;
    qsizetype offset = 0;
    for (qsizetype left = payload; left > 0;) {
        const qsizetype length = std::min(left, chunk);
        appendBigEndian(png, quint32(length));
        png.append("IDAT", 4);
        uLong crc = crc32(0, reinterpret_cast<const Bytef*>("IDAT"), 4);
        // Chunks ignore the borders between pieces. With pieces of 2 bytes, 1.5 MiB and 4 bytes,
        // the first chunk takes the 2 bytes and 1 MiB - 2 of the second piece; the next takes the
        // remaining 512 KiB + 2 and the final 4.
        for (qsizetype need = length; need > 0;) {
            const QByteArrayView rest = pieces[piece].sliced(offset);
            const qsizetype take = std::min(need, rest.size());
            png.append(rest.first(take));
            crc = crc32_z(crc, reinterpret_cast<const Bytef*>(rest.data()), std::size_t(take));
            need -= take;
            offset += take;
            if (offset == pieces[piece].size()) {
                ++piece;
                offset = 0;
            }
        }
        appendBigEndian(png, quint32(crc));
        left -= length;
    }
}

} // namespace

std::optional<QByteArray> PngWriter::encode(const QImage& image, int level, std::stop_token stop) {
    if (image.isNull() || image.width() <= 0 || image.height() <= 0 || stop.stop_requested())
        return std::nullopt;
    const bool alpha = image.hasAlphaChannel();
    const QImage::Format target = alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888;
    const int w = image.width(), h = image.height();

    // hardware_concurrency may answer 0 when the count is unknown; the clamp makes that one
    // thread.
    const int threads = int(std::clamp(std::thread::hardware_concurrency(), 1u, 16u));
    // Strips get at least 64 rows unless the whole picture has fewer: 1000 rows on 16 threads make
    // 15 strips, 100 rows make one.
    const int count = std::clamp(h / 64, 1, threads);
    std::vector<Strip> strips(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        // Neighbouring strips compute the same border, so no row is lost or doubled: 1000 rows in
        // 15 strips give 0 to 66, then 66 to 133. The 64-bit product cannot overflow.
        strips[std::size_t(i)].firstRow = int(qint64(i) * h / count);
        strips[std::size_t(i)].endRow = int(qint64(i + 1) * h / count);
        strips[std::size_t(i)].last = i + 1 == count;
    }
    std::vector<std::thread> workers;
    try {
        // The workers hold references into strips, which must not be resized until they are
        // joined. Strip 0 is left for the calling thread.
        for (std::size_t i = 1; i < strips.size(); ++i)
            workers.emplace_back(deflateStrip, std::cref(image), target, level, std::cref(stop),
                                 std::ref(strips[i]));
    } catch (const std::system_error&) {
        // No more threads: the strips not handed out are deflated here below.
    }
    deflateStrip(image, target, level, stop, strips[0]);
    // Worker n has strip n + 1, so this is the first strip without one. If starting the thread for
    // strip 5 failed, four workers hold strips 1 to 4 and the loop begins at 5.
    for (std::size_t i = workers.size() + 1; i < strips.size(); ++i)
        deflateStrip(image, target, level, stop, strips[i]);
    // Joining comes before any return below: destroying a running std::thread would terminate the
    // program.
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
    PngChunks::append(png, "IHDR", header);
    // Colour chunks have to precede the pixel data. A profile that is empty or fails to compress
    // is left out, and the picture is still written.
    const QColorSpace space = image.colorSpace();
    if (space == QColorSpace(QColorSpace::SRgb)) {
        PngChunks::append(png, "sRGB", QByteArray(1, '\0')); // perceptual
    } else if (space.isValid()) {
        const QByteArray profile = space.iccProfile();
        uLongf size = compressBound(uLong(profile.size()));
        QByteArray packed(qsizetype(size), '\0');
        if (!profile.isEmpty() &&
            compress(reinterpret_cast<Bytef*>(packed.data()), &size,
                     reinterpret_cast<const Bytef*>(profile.constData()), uLong(profile.size())) == Z_OK) {
            packed.truncate(qsizetype(size));
            // The 13 bytes are the 11-character profile name, its terminating zero and the
            // compression method, 0 for deflate.
            PngChunks::append(png, "iCCP", QByteArray("ICC Profile\0\0", 13) + packed);
        }
    }
    uLong adler = 1;
    // Combining depends on order and on each strip's length; 1 is the checksum of no bytes.
    for (const Strip& strip : strips)
        adler = adler32_combine(adler, strip.adler, z_off_t(strip.length));
    uchar checksum[4];
    qToBigEndian(quint32(adler), checksum);
    std::vector<QByteArrayView> pieces{QByteArrayView("\x78\x9c", 2)};
    // The pieces are views only, so strips and checksum must stay untouched until appendIdat
    // returns.
    for (const Strip& strip : strips)
        pieces.push_back(strip.deflated);
    pieces.push_back(QByteArrayView(checksum, 4));
    appendIdat(png, pieces);
    PngChunks::append(png, "IEND", {});
    return png;
}
