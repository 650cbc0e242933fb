#pragma once

#include "Annotate/AnnotationDocument.h"

#include <QByteArray>
#include <QImage>

#include <optional>

// Flattens a document onto its image and encodes images as PNG.
struct AnnotationExporter {
    AnnotationExporter() = delete;

    // The image in sRGB with the document's committed annotations, at the image's own size;
    // nothing for an empty image.
    static std::optional<QImage> render(const AnnotationDocument& document, const QImage& image);
    // Deflate level of png(): the default packs tighter, 1 is several times quicker.
    static constexpr int defaultLevel = 6;
    static constexpr int fastestLevel = 1;

    // PNG bytes of the image; nothing when encoding fails.
    static std::optional<QByteArray> png(const QImage& image, int level = defaultLevel);
};
