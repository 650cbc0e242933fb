#include "Shared/PngStream.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace {

constexpr uchar signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// Re-packing holds the rows' compressed copy: larger rows are refused rather than re-packed.
constexpr qint64 maxRepacked = qint64(256) << 20;

quint32 bigEndian(const uchar* p) {
    return (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | quint32(p[3]);
}

struct Layout {
    qint64 filtered = 0; // bytes of the filtered rows, each with its filter byte
    std::vector<std::pair<const uchar*, uInt>> data;
    qsizetype firstData = -1; // where the first IDAT chunk starts
    qsizetype afterData = -1; // where the chunk after the last IDAT starts
};

// The filtered rows' size: one filter byte per row, the seven passes of Adam7 counted apart.
qint64 filteredBytes(qint64 width, qint64 height, int bitsPerPixel, bool interlaced) {
    const auto rows = [bitsPerPixel](qint64 w, qint64 h) {
        return w > 0 && h > 0 ? h * ((w * bitsPerPixel + 7) / 8 + 1) : 0;
    };
    if (!interlaced)
        return rows(width, height);
    static constexpr int passes[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                         {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    qint64 total = 0;
    for (const auto& [x0, y0, dx, dy] : passes)
        total += rows((width - x0 + dx - 1) / dx, (height - y0 + dy - 1) / dy);
    return total;
}

std::optional<Layout> parse(const QByteArray& png) {
    const auto* begin = reinterpret_cast<const uchar*>(png.constData());
    const auto* end = begin + png.size();
    if (png.size() < 8 || std::memcmp(begin, signature, 8) != 0)
        return std::nullopt;
    Layout layout;
    bool sawHeader = false;
    for (const uchar* at = begin + 8; end - at >= 12;) {
        const quint32 length = bigEndian(at);
        const uchar* body = at + 8;
        if (length > quint32(end - body) - 4)
            break;
        const QByteArrayView type(at + 4, 4);
        if (!sawHeader) {
            if (type != "IHDR" || length != 13)
                return std::nullopt;
            const qint64 width = bigEndian(body), height = bigEndian(body + 4);
            const int depth = body[8], colour = body[9];
            const int channels = colour == 0 || colour == 3 ? 1
                                 : colour == 2              ? 3
                                 : colour == 4              ? 2
                                 : colour == 6              ? 4
                                                            : 0;
            const bool validDepth = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
            // Each side is below 2^31 in a valid file, so the product cannot overflow.
            if (channels == 0 || !validDepth || width > INT32_MAX || height > INT32_MAX ||
                width * height > PngStream::maxPixels)
                return std::nullopt;
            layout.filtered = filteredBytes(width, height, channels * depth, body[12] == 1);
            sawHeader = true;
        } else if (type == "IDAT") {
            if (layout.firstData < 0)
                layout.firstData = at - begin;
            layout.afterData = body + length + 4 - begin;
            if (length > 0)
                layout.data.emplace_back(body, uInt(length));
        } else if (type == "IEND") {
            break;
        }
        at = body + length + 4;
    }
    if (layout.data.empty())
        return std::nullopt;
    return layout;
}

enum class Outcome { endsWithRows, beyondRows, damaged, stopped };

// Inflates the rows, handing them to sink when there is one, then looks a little way past them.
Outcome inflateRows(const Layout& layout, const std::stop_token& stop,
                    const std::function<bool(const uchar*, std::size_t)>& sink) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return Outcome::damaged;
    std::size_t chunk = 0;
    const auto feed = [&] {
        while (z.avail_in == 0 && chunk < layout.data.size()) {
            z.next_in = const_cast<Bytef*>(layout.data[chunk].first);
            z.avail_in = layout.data[chunk].second;
            ++chunk;
        }
    };
    std::vector<uchar> out(std::size_t(1) << 16);
    qint64 remaining = layout.filtered;
    Outcome outcome = Outcome::endsWithRows;
    int rc = Z_OK;
    while (remaining > 0) {
        feed();
        if (stop.stop_requested()) {
            outcome = Outcome::stopped;
            break;
        }
        z.next_out = out.data();
        z.avail_out = uInt(std::min<qint64>(qint64(out.size()), remaining));
        const uInt asked = z.avail_out;
        rc = inflate(&z, Z_NO_FLUSH);
        const uInt produced = asked - z.avail_out;
        remaining -= produced;
        if (sink && produced > 0 && !sink(out.data(), produced)) {
            outcome = Outcome::damaged;
            break;
        }
        if (rc == Z_STREAM_END && remaining > 0)
            outcome = Outcome::damaged;
        if (rc != Z_OK)
            break;
    }
    // Rows complete: the stream should end within a few bytes, with no more pixels.
    if (outcome == Outcome::endsWithRows && rc == Z_OK) {
        const uLong atRows = z.total_in;
        for (;;) {
            feed();
            if (z.avail_in == 0)
                break; // no checksum: readers stop here by themselves
            uchar spare[64];
            z.next_out = spare;
            z.avail_out = sizeof spare;
            rc = inflate(&z, Z_NO_FLUSH);
            if (rc != Z_OK)
                break; // the end, or damage that stops readers here too
            if (z.avail_out != sizeof spare || z.total_in - atRows > PngStream::maxTail) {
                outcome = Outcome::beyondRows;
                break;
            }
        }
    }
    inflateEnd(&z);
    return outcome;
}

void appendChunk(QByteArray& png, const char* type, const uchar* data, std::size_t length) {
    const auto put = [&](quint32 v) {
        const char bytes[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
        png.append(bytes, 4);
    };
    put(quint32(length));
    png.append(type, 4);
    png.append(reinterpret_cast<const char*>(data), qsizetype(length));
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
    put(quint32(crc32(crc, data, uInt(length))));
}

// Compresses bytes into IDAT chunks appended to a PNG as they fill.
class IdatWriter {
public:
    IdatWriter(QByteArray& png, int level) : m_png(png), m_packed(std::size_t(1) << 20) {
        m_ready = deflateInit(&m_z, level) == Z_OK;
        m_z.next_out = m_packed.data();
        m_z.avail_out = uInt(m_packed.size());
    }
    ~IdatWriter() {
        if (m_ready)
            deflateEnd(&m_z);
    }
    IdatWriter(const IdatWriter&) = delete;
    IdatWriter& operator=(const IdatWriter&) = delete;

    bool ready() const { return m_ready; }
    bool add(const uchar* data, std::size_t length) { return compress(data, length, Z_NO_FLUSH); }
    bool finish() {
        if (!compress(nullptr, 0, Z_FINISH))
            return false;
        flushOut();
        return true;
    }

private:
    void flushOut() {
        const std::size_t length = m_packed.size() - m_z.avail_out;
        if (length > 0)
            appendChunk(m_png, "IDAT", m_packed.data(), length);
        m_z.next_out = m_packed.data();
        m_z.avail_out = uInt(m_packed.size());
    }
    bool compress(const uchar* data, std::size_t length, int flush) {
        m_z.next_in = const_cast<Bytef*>(data);
        m_z.avail_in = uInt(length);
        for (;;) {
            const int rc = deflate(&m_z, flush);
            if (rc == Z_STREAM_ERROR)
                return false;
            if (m_z.avail_out == 0)
                flushOut();
            else if (flush == Z_FINISH ? rc == Z_STREAM_END : m_z.avail_in == 0)
                return true;
        }
    }

    QByteArray& m_png;
    std::vector<uchar> m_packed;
    z_stream m_z{};
    bool m_ready = false;
};

// The file with its IDAT chunks replaced by the rows alone, compressed anew.
std::optional<QByteArray> repack(const QByteArray& png, const Layout& layout, const std::stop_token& stop) {
    QByteArray repacked = png.first(layout.firstData);
    IdatWriter writer(repacked, Z_BEST_SPEED);
    if (!writer.ready())
        return std::nullopt;
    const Outcome outcome = inflateRows(layout, stop, [&](const uchar* data, std::size_t length) {
        return writer.add(data, length);
    });
    if (outcome == Outcome::stopped || outcome == Outcome::damaged || !writer.finish())
        return std::nullopt;
    repacked.append(png.sliced(layout.afterData));
    return repacked;
}

int paeth(int left, int up, int upLeft) {
    const int p = left + up - upLeft;
    const int pa = std::abs(p - left), pb = std::abs(p - up), pc = std::abs(p - upLeft);
    return pa <= pb && pa <= pc ? left : pb <= pc ? up : upLeft;
}

// One row filtered with whichever of the five filters leaves the smallest sum of magnitudes,
// the choice most encoders make: the filter byte first, then the row.
void filterRow(const uchar* row, const uchar* previous, std::size_t length, int bpp, std::vector<uchar>& best,
               std::vector<uchar>& trial) {
    std::uint64_t bestCost = UINT64_MAX;
    for (uchar filter = 0; filter < 5; ++filter) {
        trial[0] = filter;
        std::uint64_t cost = 0;
        for (std::size_t i = 0; i < length; ++i) {
            const int left = i >= std::size_t(bpp) ? row[i - bpp] : 0;
            const int up = previous ? previous[i] : 0;
            const int upLeft = previous && i >= std::size_t(bpp) ? previous[i - bpp] : 0;
            int predicted = 0;
            switch (filter) {
            case 1: predicted = left; break;
            case 2: predicted = up; break;
            case 3: predicted = (left + up) / 2; break;
            case 4: predicted = paeth(left, up, upLeft); break;
            default: break;
            }
            const uchar value = uchar(row[i] - predicted);
            trial[i + 1] = value;
            cost += value < 128 ? value : 256 - value;
        }
        if (cost < bestCost) {
            bestCost = cost;
            best.swap(trial);
        }
    }
}

} // namespace

std::optional<QByteArray> PngStream::withinRows(const QByteArray& png, std::stop_token stop) {
    const std::optional<Layout> layout = parse(png);
    if (!layout)
        return png;
    switch (inflateRows(*layout, stop, {})) {
    case Outcome::endsWithRows:
    case Outcome::damaged:
        return png;
    case Outcome::stopped:
        return std::nullopt;
    case Outcome::beyondRows:
        break;
    }
    if (layout->filtered > maxRepacked)
        return std::nullopt;
    return repack(png, *layout, stop);
}

std::optional<QByteArray> PngStream::encode(const QImage& source, std::stop_token stop) {
    if (source.isNull())
        return std::nullopt;
    const bool alpha = source.hasAlphaChannel();
    // Rows are unpacked one at a time: a copy of a 100-megapixel picture in another format would
    // cost hundreds of megabytes.
    const QImage::Format wanted = alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32;
    const QImage image = source.format() == wanted ? source : source.convertToFormat(wanted);
    if (image.isNull())
        return std::nullopt;
    const int bpp = alpha ? 4 : 3;
    const std::size_t length = std::size_t(image.width()) * std::size_t(bpp);

    QByteArray png(reinterpret_cast<const char*>(signature), sizeof signature);
    uchar header[13] = {};
    const auto put = [](uchar* at, quint32 v) {
        at[0] = uchar(v >> 24), at[1] = uchar(v >> 16), at[2] = uchar(v >> 8), at[3] = uchar(v);
    };
    put(header, quint32(image.width()));
    put(header + 4, quint32(image.height()));
    header[8] = 8;             // bits per channel
    header[9] = alpha ? 6 : 2; // RGBA or RGB
    appendChunk(png, "IHDR", header, sizeof header);

    IdatWriter writer(png, Z_DEFAULT_COMPRESSION);
    if (!writer.ready())
        return std::nullopt;
    std::vector<uchar> row(length), previous(length), best(length + 1), trial(length + 1);
    for (int y = 0; y < image.height(); ++y) {
        // Checked every row: a large picture takes seconds, and a stop ends it within one row.
        if (stop.stop_requested())
            return std::nullopt;
        const auto* pixels = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            uchar* at = row.data() + std::size_t(x) * std::size_t(bpp);
            at[0] = uchar(qRed(pixels[x])), at[1] = uchar(qGreen(pixels[x])), at[2] = uchar(qBlue(pixels[x]));
            if (alpha)
                at[3] = uchar(qAlpha(pixels[x]));
        }
        filterRow(row.data(), y > 0 ? previous.data() : nullptr, length, bpp, best, trial);
        if (!writer.add(best.data(), best.size()))
            return std::nullopt;
        row.swap(previous);
    }
    if (!writer.finish())
        return std::nullopt;
    appendChunk(png, "IEND", header, 0); // any pointer: zlib takes a null one as "start anew"
    return png;
}
