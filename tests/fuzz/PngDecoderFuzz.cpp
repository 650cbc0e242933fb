// Whatever the bytes, the decoder returns without reading outside them, and a picture it decodes
// is the one Qt's reader sees.
#include "Shared/PngDecoder.h"
#include "fuzz/FuzzTarget.h"
#include "fuzz/PngChecksums.h"

#include <QBuffer>
#include <QImageReader>

#include <cstdio>
#include <cstdlib>
#include <cstring>

void repairChecksums(QByteArray& input) {
    repairPngChecksums(input);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray png = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    const std::optional<QImage> decoded = PngDecoder::decode(png);
    if (!decoded)
        return 0;
    if (decoded->isNull() || qint64(decoded->width()) * decoded->height() > PngDecoder::maxPixels) {
        std::fprintf(stderr, "decoded an empty or oversized picture\n");
        std::abort();
    }
    QBuffer buffer;
    buffer.setData(png);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(false);
    const QImage reference = reader.read();
    // Qt may refuse what the decoder reads (a damaged ancillary chunk, say); when both read it,
    // they agree.
    if (reference.isNull())
        return 0;
    bool same = reference.size() == decoded->size() && reference.format() == decoded->format();
    for (int y = 0; same && y < reference.height(); ++y)
        same = std::memcmp(reference.constScanLine(y), decoded->constScanLine(y),
                           std::size_t(reference.width()) * 4) == 0;
    if (!same) {
        std::fprintf(stderr, "the decoded picture differs from Qt's\n");
        std::abort();
    }
    return 0;
}
