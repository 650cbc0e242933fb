/*
 * Reads and writes the chunk framing of PNG files: a big-endian length, a four-byte type, the body
 * and a CRC. Walking checks the signature, then hands the visitor views into the caller's bytes,
 * so a chunk is usable only while that data lives. Checksums are not tested on the way; a visitor
 * that cares calls checksumHolds itself.
 */
#include "Shared/PngChunks.h"

#include "Shared/BigEndian.h"

#include <zlib.h>

#include <cstring>

namespace {

constexpr uchar signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

void appendBigEndian(QByteArray& bytes, quint32 value) {
    const char b[4] = {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
    bytes.append(b, 4);
}

} // namespace

bool PngChunk::checksumHolds() const {
    // The type sits right before the body.
    const auto* typeAt = reinterpret_cast<const uchar*>(type.data());
    return crc32(0, typeAt, length + 4) == bigEndian(body + length, 4);
}

int PngHeader::channels() const {
    switch (colour) {
    case 0: // grey
    case 3: // indexed
        return 1;
    case 2:
        return 3;
    case 4:
        return 2;
    case 6:
        return 4;
    default:
        return 0;
    }
}

bool PngHeader::validDepth() const {
    return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
}

PngChunks::Walk PngChunks::walk(const QByteArray& png, const std::function<bool(const PngChunk&)>& visit) {
    const auto* begin = reinterpret_cast<const uchar*>(png.constData());
    const auto* end = begin + png.size();
    if (png.size() < 8 || std::memcmp(begin, signature, 8) != 0)
        return Walk::notPng;
    // Twelve bytes are the smallest chunk: length, type and CRC around an empty body. A shorter
    // remainder counts as ended, not cut.
    for (const uchar* at = begin + 8; end - at >= 12;) {
        const quint32 length = quint32(bigEndian(at, 4));
        const uchar* body = at + 8;
        // At least 4 bytes follow the type here, so the subtraction cannot wrap, whereas adding 4
        // to a huge declared length could.
        if (length > quint32(end - body) - 4)
            return Walk::cut;
        if (!visit(PngChunk{QByteArrayView(at + 4, 4), body, length}))
            return Walk::stopped;
        at = body + length + 4;
    }
    return Walk::ended;
}

std::optional<PngHeader> PngChunks::header(const PngChunk& chunk) {
    if (chunk.type != "IHDR" || chunk.length != 13)
        return std::nullopt;
    const uchar* b = chunk.body;
    return PngHeader{qint64(bigEndian(b, 4)), qint64(bigEndian(b + 4, 4)), b[8], b[9], b[10], b[11], b[12]};
}

void PngChunks::append(QByteArray& png, const char type[4], QByteArrayView data) {
    appendBigEndian(png, quint32(data.size()));
    // Kept as an offset, because the appends below may move the buffer.
    const qsizetype typeAt = png.size();
    png.append(type, 4);
    png.append(data);
    const uLong crc =
        crc32_z(0, reinterpret_cast<const Bytef*>(png.constData() + typeAt), std::size_t(data.size()) + 4);
    appendBigEndian(png, quint32(crc));
}
