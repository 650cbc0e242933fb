#pragma once

#include "Annotate/Annotation.h"

#include <QHash>
#include <QImage>
#include <QList>
#include <QRect>
#include <QUuid>

#include <optional>
#include <span>

class QPainter;

// Mosaic patches by annotation id. Least recently used patches are dropped first, and never
// one that the latest drawing pass needs: a plain first-in-first-out list of eight would, with
// nine mosaics drawn in order, always drop the patch needed next and pixelate every mosaic on
// every repaint.
class MosaicPatchCache {
public:
    static constexpr int capacity = 8;

    // The patch of id, marked as just used; null when there is none.
    const QImage* patch(const QUuid& id);
    // Records a patch (replacing an earlier one) and drops the least recently used over the limit.
    void store(QImage patch, const QUuid& id);
    // Lets the cache hold at least count patches, the mosaics of one drawing pass.
    void reserve(int count);

    bool contains(const QUuid& id) const { return m_storage.contains(id); }
    int size() const { return int(m_storage.size()); }

private:
    void trim();

    QHash<QUuid, QImage> m_storage;
    QList<QUuid> m_order; // least recently used first
    int m_limit = capacity;
};

// Draws annotations into a painter whose user space is the image's pixel space (top-left origin).
class AnnotationRenderer {
public:
    explicit AnnotationRenderer(QImage image);

    const QImage& image() const { return m_image; }
    const MosaicPatchCache& patchCache() const { return m_patchCache; }
    // How many mosaic patches this renderer has pixelated so far.
    int patchesMade() const { return m_patchesMade; }

    // The base image at (0, 0, W, H).
    void drawBaseImage(QPainter& painter) const;
    // Committed annotations in list order, later on top; a mosaic pixelates what lies beneath it.
    void draw(const QList<Annotation>& annotations, QPainter& painter);
    // The annotation being dragged; a mosaic shows a shaded dashed box instead of pixels.
    void drawPreview(const Annotation& annotation, QPainter& painter) const;

    // A grid of flat blocks over rect (pixels of the image) of the base image with prior drawn on
    // it (prior mosaics as their dashed boxes); nothing for a rect narrower or lower than 4.
    std::optional<QImage> makePatch(const QRect& rect, double block, std::span<const Annotation> prior) const;

    // The dashed outline of a mosaic; nothing for an empty rectangle.
    static void drawDashedBox(QPainter& painter, const QRectF& rect);

private:
    enum class MosaicAs { patch, box, preview };
    void drawOne(const Annotation& annotation, QPainter& painter, MosaicAs mosaic) const;
    void drawMosaic(const Annotation& annotation, QPainter& painter, std::span<const Annotation> prior);

    QImage m_image;
    // The base image in a 32-bit premultiplied layout, read by pixelation.
    QImage m_pixels;
    MosaicPatchCache m_patchCache;
    mutable int m_patchesMade = 0;
};
