// Whatever the bytes, the measure of a PNG's stream returns without reading outside them; a file
// it re-packs ends with its rows, and shows the picture Qt's reader sees in the original.
#include "Shared/PngStream.h"
#include "fuzz/FuzzTarget.h"
#include "fuzz/PngChecksums.h"

#include <QImage>

#include <cstdio>
#include <cstdlib>

void repairChecksums(QByteArray& input) {
    repairPngChecksums(input);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray png = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    const std::optional<QByteArray> bounded = PngStream::withinRows(png);
    if (!bounded || *bounded == png)
        return 0;
    if (PngStream::withinRows(*bounded) != bounded) {
        std::fprintf(stderr, "a re-packed file goes on past its rows\n");
        std::abort();
    }
    const QImage original = QImage::fromData(png, "PNG");
    const QImage repacked = QImage::fromData(*bounded, "PNG");
    // Qt may refuse the original where its data goes on in error past the rows.
    if (!original.isNull() && original != repacked) {
        std::fprintf(stderr, "the re-packed picture differs from Qt's reading of the original\n");
        std::abort();
    }
    return 0;
}
