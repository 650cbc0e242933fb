#include "Shared/PngStream.h"

#include "Shared/PngChunks.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace {

// Re-packing holds the rows' compressed copy: larger rows are refused rather than re-packed.
constexpr qint64 maxRepacked = qint64(256) << 20;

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
    Layout layout;
    bool sawHeader = false, valid = true;
    // A chunk cut short ends the walk: what came before it is what readers see.
    PngChunks::walk(png, [&](const PngChunk& chunk) {
        if (!sawHeader) {
            const std::optional<PngHeader> header = PngChunks::header(chunk);
            // Each side is below 2^31 in a valid file, so the product cannot overflow.
            if (!header || header->channels() == 0 || !header->validDepth() || header->width > INT32_MAX ||
                header->height > INT32_MAX || header->width * header->height > PngStream::maxPixels) {
                valid = false;
                return false;
            }
            layout.filtered = filteredBytes(header->width, header->height, header->channels() * header->depth,
                                            header->interlace == 1);
            sawHeader = true;
        } else if (chunk.type == "IDAT") {
            const uchar* at = chunk.body - 8;
            if (layout.firstData < 0)
                layout.firstData = at - begin;
            layout.afterData = chunk.body + chunk.length + 4 - begin;
            if (chunk.length > 0)
                layout.data.emplace_back(chunk.body, uInt(chunk.length));
        } else if (chunk.type == "IEND") {
            return false;
        }
        return true;
    });
    if (!valid || layout.data.empty())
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
            PngChunks::append(m_png, "IDAT", QByteArrayView(m_packed.data(), qsizetype(length)));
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
    const Outcome outcome = inflateRows(
        layout, stop, [&](const uchar* data, std::size_t length) { return writer.add(data, length); });
    if (outcome == Outcome::stopped || outcome == Outcome::damaged || !writer.finish())
        return std::nullopt;
    repacked.append(png.sliced(layout.afterData));
    return repacked;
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
