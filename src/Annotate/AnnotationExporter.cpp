#include "Annotate/AnnotationExporter.h"

#include "Annotate/AnnotationRenderer.h"
#include "Shared/PngWriter.h"

#include <QColorSpace>
#include <QPainter>

std::optional<QImage> AnnotationExporter::render(const AnnotationDocument& document, const QImage& image) {
    const int w = image.width(), h = image.height();
    if (w <= 0 || h <= 0)
        return std::nullopt;
    QImage base = image;
    const QColorSpace srgb(QColorSpace::SRgb);
    if (base.colorSpace().isValid() && base.colorSpace() != srgb)
        base = base.convertedToColorSpace(srgb);
    // An opaque image stays opaque, which also keeps its PNG to three channels.
    QImage out(w, h, base.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    if (out.isNull())
        return std::nullopt;
    out.setColorSpace(srgb);
    out.fill(Qt::transparent);
    {
        QPainter painter(&out);
        if (!painter.isActive())
            return std::nullopt;
        // A fresh renderer, so every mosaic is pixelated again from the full-size image.
        AnnotationRenderer renderer(base);
        renderer.drawBaseImage(painter);
        renderer.draw(document.annotations(), painter);
    }
    return out;
}

std::optional<QByteArray> AnnotationExporter::png(const QImage& image, int level) {
    return PngWriter::encode(image, level);
}
