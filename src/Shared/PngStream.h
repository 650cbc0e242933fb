#pragma once

#include <QByteArray>

#include <optional>
#include <stop_token>

// The compressed pixel data of a PNG measured against the rows its header declares. Image
// readers inflate to the end of the stream, and a few megabytes after the last row can hold
// gigabytes of zeros: such a file is given to them re-packed, with its rows only.
class PngStream {
public:
    PngStream() = delete;

    // The PNG as it is when its stream ends with its rows (and anything that is not a PNG, or
    // is damaged before its rows are complete: readers stop there by themselves); otherwise a
    // copy whose pixel data is the rows alone, every other chunk kept. None when stopped, or
    // when the rows cannot be re-packed.
    static std::optional<QByteArray> withinRows(const QByteArray& png, std::stop_token stop = {});

    // Compressed bytes read past the last row while looking for the stream's end.
    static constexpr qint64 maxTail = 1024;
    // Pictures larger than this are left to the readers' own pixel limits.
    static constexpr qint64 maxPixels = 100'000'000;
};
