#include "Shared/PngDecoder.h"

#include "Shared/PngChunks.h"

#include <QColorSpace>

#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

namespace {

struct Header {
    int width = 0;
    int height = 0;
    int channels = 0; // 3: RGB, 4: RGBA
    bool sRGB = false;
    std::vector<std::pair<const uchar*, uInt>> data; // the IDAT chunks, in order
};

// The header and the compressed data, when the file is of the kind decoded here.
std::optional<Header> parse(const QByteArray& png) {
    Header header;
    bool sawHeader = false, complete = false;
    const PngChunks::Walk walk = PngChunks::walk(png, [&](const PngChunk& chunk) {
        if (!chunk.checksumHolds())
            return false;
        if (!sawHeader) {
            const std::optional<PngHeader> ihdr = PngChunks::header(chunk);
            // 8 bits per channel RGB or RGBA, deflate, standard filters, not interlaced.
            if (!ihdr || ihdr->width <= 0 || ihdr->height <= 0 || ihdr->width > INT32_MAX ||
                ihdr->height > INT32_MAX || ihdr->depth != 8 || (ihdr->colour != 2 && ihdr->colour != 6) ||
                ihdr->compression != 0 || ihdr->filter != 0 || ihdr->interlace != 0)
                return false;
            header.width = int(ihdr->width);
            header.height = int(ihdr->height);
            header.channels = ihdr->channels();
            sawHeader = true;
        } else if (chunk.type == "IDAT") {
            if (chunk.length > 0)
                header.data.emplace_back(chunk.body, uInt(chunk.length));
        } else if (chunk.type == "IEND") {
            complete = true;
            return false;
        } else if (chunk.type == "sRGB") {
            header.sRGB = true;
        } else if (chunk.type == "iCCP" || chunk.type == "gAMA" || chunk.type == "cHRM" ||
                   chunk.type == "cICP" || chunk.type == "tRNS" || !(chunk.type[0] & 0x20)) {
            // Colour handling, transparency and unknown critical chunks stay with Qt's reader.
            return false;
        }
        return true;
    });
    if (walk != PngChunks::Walk::stopped || !complete || header.data.empty())
        return std::nullopt;
    return header;
}

// Branch-free, as the predictor is picked per byte.
inline int paeth(int a, int b, int c) {
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    const int notA = (pb < pa) | (pc < pa);
    const int bOverC = pb <= pc;
    return notA ? (bOverC ? b : c) : a;
}

// Undoes one row's filter in place, given the unfiltered row above (zeros for the first).
template <int channels> bool unfilter(uchar filter, uchar* row, const uchar* up, int length) {
    switch (filter) {
    case 0:
        return true;
    case 1:
        for (int i = channels; i < length; ++i)
            row[i] = uchar(row[i] + row[i - channels]);
        return true;
    case 2:
        for (int i = 0; i < length; ++i)
            row[i] = uchar(row[i] + up[i]);
        return true;
    case 3:
        for (int i = 0; i < channels; ++i)
            row[i] = uchar(row[i] + (up[i] >> 1));
        for (int i = channels; i < length; ++i)
            row[i] = uchar(row[i] + ((row[i - channels] + up[i]) >> 1));
        return true;
    case 4: {
        for (int i = 0; i < channels; ++i)
            row[i] = uchar(row[i] + up[i]);
        // The left and upper-left bytes of each channel kept in registers.
        int left[channels], upLeft[channels];
        for (int k = 0; k < channels; ++k) {
            left[k] = row[k];
            upLeft[k] = up[k];
        }
        for (int i = channels; i < length; i += channels)
            for (int k = 0; k < channels; ++k) {
                const int above = up[i + k];
                const int value = uchar(row[i + k] + paeth(left[k], above, upLeft[k]));
                row[i + k] = uchar(value);
                left[k] = value;
                upLeft[k] = above;
            }
        return true;
    }
    default:
        return false;
    }
}

// Rows pass from the inflating thread to the unfiltering one through a ring of slots, handed
// over in batches: a hand-over per row would cost more in wake-ups than it saves.
class Ring {
public:
    static constexpr int kSlots = 256;
    static constexpr int kBatch = 32;

    explicit Ring(int stride) : m_stride(stride), m_bytes(std::size_t(stride) * kSlots) {}
    uchar* slot(int row) { return m_bytes.data() + std::size_t(row % kSlots) * std::size_t(m_stride); }

    // Inflater: waits for a free slot for this row.
    void waitForRoom(int row) {
        for (int done = m_consumed.load(); row - done >= kSlots && !m_stopped.load();
             done = m_consumed.load())
            m_consumed.wait(done);
    }
    void produced(int rows, bool last) {
        if (rows % kBatch != 0 && !last)
            return;
        m_produced.store(rows);
        m_produced.notify_one();
    }
    // Unfilterer: waits until this row is there; false when the inflater gave up.
    bool waitForRow(int row) {
        for (int ready = m_produced.load(); ready <= row; ready = m_produced.load()) {
            if (m_stopped.load())
                return false;
            m_produced.wait(ready);
        }
        return !m_stopped.load();
    }
    void consumed(int rows) {
        if (rows % kBatch != 0)
            return;
        m_consumed.store(rows);
        m_consumed.notify_one();
    }
    // Either side gives up; the other stops waiting.
    void stop() {
        m_stopped.store(true);
        m_produced.fetch_add(1 << 30);
        m_produced.notify_one();
        m_consumed.fetch_add(1 << 30);
        m_consumed.notify_one();
    }
    bool stopped() const { return m_stopped.load(); }

private:
    int m_stride;
    std::vector<uchar> m_bytes;
    std::atomic<int> m_produced{0};
    std::atomic<int> m_consumed{0};
    std::atomic<bool> m_stopped{false};
};

// Inflates every row into the ring, then checks that the stream ends where it should.
bool inflateRows(const Header& header, Ring& ring, int stride) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return false;
    std::size_t chunk = 0;
    const auto feed = [&] {
        while (z.avail_in == 0 && chunk < header.data.size()) {
            z.next_in = const_cast<Bytef*>(header.data[chunk].first);
            z.avail_in = header.data[chunk].second;
            ++chunk;
        }
    };
    bool ok = true;
    for (int row = 0; row < header.height && ok; ++row) {
        ring.waitForRoom(row);
        if (ring.stopped()) {
            ok = false;
            break;
        }
        z.next_out = ring.slot(row);
        z.avail_out = uInt(stride);
        while (z.avail_out > 0) {
            feed();
            const int rc = inflate(&z, Z_NO_FLUSH);
            if (rc != Z_OK && !(rc == Z_STREAM_END && z.avail_out == 0)) {
                ok = false;
                break;
            }
        }
        if (ok)
            ring.produced(row + 1, row + 1 == header.height);
    }
    // What follows the pixels is the checksum; it has to match. Data beyond the rows is not
    // inflated: the picture is complete, and a few megabytes of it can hold gigabytes of zeros.
    const uLong atRows = z.total_in;
    while (ok) {
        feed();
        uchar spare[64];
        z.next_out = spare;
        z.avail_out = sizeof spare;
        const int rc = inflate(&z, Z_NO_FLUSH);
        if (rc == Z_STREAM_END)
            break;
        if (rc != Z_OK)
            ok = false; // damaged, or the data ends before its checksum
        else if (z.avail_out != sizeof spare || z.total_in - atRows > PngDecoder::maxTail)
            break;
    }
    inflateEnd(&z);
    return ok;
}

// Unfilters the rows as they arrive and writes them into the image in Qt's pixel layout.
bool unfilterRows(const Header& header, Ring& ring, int stride, QImage& image) {
    const int length = stride - 1;
    std::vector<uchar> above(static_cast<std::size_t>(length), 0);
    std::vector<uchar> current(static_cast<std::size_t>(length));
    for (int row = 0; row < header.height; ++row) {
        if (!ring.waitForRow(row))
            return false;
        const uchar* filtered = ring.slot(row);
        std::memcpy(current.data(), filtered + 1, std::size_t(length));
        const uchar filter = filtered[0];
        ring.consumed(row + 1);
        if (!(header.channels == 3 ? unfilter<3>(filter, current.data(), above.data(), length)
                                   : unfilter<4>(filter, current.data(), above.data(), length)))
            return false;
        auto* out = reinterpret_cast<QRgb*>(image.scanLine(row));
        const uchar* in = current.data();
        if (header.channels == 3) {
            for (int x = 0; x < header.width; ++x, in += 3)
                out[x] = qRgb(in[0], in[1], in[2]);
        } else {
            for (int x = 0; x < header.width; ++x, in += 4)
                out[x] = qRgba(in[0], in[1], in[2], in[3]);
        }
        current.swap(above);
    }
    return true;
}

} // namespace

std::optional<QImage> PngDecoder::decode(const QByteArray& png) {
    const std::optional<Header> header = parse(png);
    if (!header || qint64(header->width) * header->height > maxPixels)
        return std::nullopt;
    const qint64 stride = qint64(header->width) * header->channels + 1;
    // The ring holds 256 rows: very wide pictures, which a few bytes can claim within the
    // caller's pixel limit, stay with Qt's reader instead of asking for gigabytes here.
    if (stride > (1 << 18))
        return std::nullopt;
    QImage image(header->width, header->height,
                 header->channels == 4 ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    if (image.isNull())
        return std::nullopt;
    Ring ring(static_cast<int>(stride));
    bool unfiltered = false;
    std::thread unfiltering;
    try {
        unfiltering = std::thread([&] {
            unfiltered = unfilterRows(*header, ring, int(stride), image);
            if (!unfiltered)
                ring.stop();
        });
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    const bool inflated = inflateRows(*header, ring, int(stride));
    if (!inflated)
        ring.stop();
    unfiltering.join();
    if (!inflated || !unfiltered)
        return std::nullopt;
    if (header->sRGB)
        image.setColorSpace(QColorSpace::SRgb);
    return image;
}
