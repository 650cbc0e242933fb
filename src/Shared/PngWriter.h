#pragma once

#include <QByteArray>
#include <QImage>

#include <optional>
#include <stop_token>

// Encodes pictures as 8-bit RGB or RGBA PNG, keeping their colour space (an sRGB mark or the
// ICC profile). Rows are converted from the picture's own format a band at a time, inside the
// horizontal strips that are deflated side by side, so no converted copy of the whole picture
// is ever made, and a stop is checked between rows.
class PngWriter {
public:
    PngWriter() = delete;

    // Deflate levels: the default packs tighter, the fastest is several times quicker.
    static constexpr int defaultLevel = 6;
    static constexpr int fastestLevel = 1;

    // None for a null picture, on failure, and when stopped.
    static std::optional<QByteArray> encode(const QImage& image, int level = defaultLevel,
                                            std::stop_token stop = {});
};
