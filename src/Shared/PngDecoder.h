#pragma once

#include "Shared/PngStream.h"

#include <QByteArray>
#include <QImage>

#include <optional>

// Decodes the PNGs that screenshots are (8 bits per channel, RGB or RGBA, not interlaced, no
// colour profile other than sRGB) in about half the time of Qt's reader: inflating and
// unfiltering run on two threads at once. The image equals what QImageReader gives, format
// included. None for any other PNG, and for damaged data: the caller then asks Qt's reader.
class PngDecoder {
public:
    // A picture declaring more pixels is not decoded: a few bytes can claim gigabytes.
    static constexpr qint64 maxPixels = PngStream::maxPixels;

    // Compressed bytes read after the last row while looking for the stream's end. A stream
    // that goes on, or holds more than the rows, is cut there and its picture kept, as Qt's
    // reader keeps it: only the checksum of such a stream goes unchecked.
    static constexpr qint64 maxTail = PngStream::maxTail;

    // None as well when a chunk's checksum does not match its bytes.
    static std::optional<QImage> decode(const QByteArray& png);
};
