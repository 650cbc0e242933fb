#pragma once

#include "Annotate/AnnotationDocument.h"
#include "Shared/PngWriter.h"

#include <QByteArray>
#include <QImage>

#include <optional>

// Flattens a document onto its image and encodes images as PNG.
struct AnnotationExporter {
    AnnotationExporter() = delete;

    // The image in sRGB with the document's committed annotations, at the image's own size;
    // nothing for an empty image.
    static std::optional<QImage> render(const AnnotationDocument& document, const QImage& image);
    static constexpr int defaultLevel = PngWriter::defaultLevel;
    static constexpr int fastestLevel = PngWriter::fastestLevel;

    // PNG bytes of the image, through the one PNG writer; nothing when encoding fails.
    static std::optional<QByteArray> png(const QImage& image, int level = defaultLevel);
};
