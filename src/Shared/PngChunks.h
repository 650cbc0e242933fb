#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <functional>
#include <optional>

// One chunk of a PNG file, read in place.
struct PngChunk {
    QByteArrayView type;
    const uchar* body = nullptr;
    quint32 length = 0;

    // The stored CRC matches the type and the body.
    bool checksumHolds() const;
};

// The fields of an IHDR chunk.
struct PngHeader {
    qint64 width = 0;
    qint64 height = 0;
    int depth = 0;
    int colour = 0;
    int compression = 0;
    int filter = 0;
    int interlace = 0;

    // Samples per pixel of the colour type; 0 for a type the format does not have.
    int channels() const;
    // The colour type and the depth go together as the format allows.
    bool validDepth() const;
};

// The one walk over a PNG's chunks that the readers share.
class PngChunks {
public:
    PngChunks() = delete;

    enum class Walk { ended, stopped, cut, notPng };

    // Calls visit for each complete chunk after the signature, in order, until it returns false
    // (stopped), a chunk runs past the data (cut), or the data ends between chunks (ended).
    static Walk walk(const QByteArray& png, const std::function<bool(const PngChunk&)>& visit);
    // The header when the chunk is an IHDR of the right length.
    static std::optional<PngHeader> header(const PngChunk& chunk);
    // Writes one chunk at the end of png: length, type, data and their CRC.
    static void append(QByteArray& png, const char type[4], QByteArrayView data);
};
