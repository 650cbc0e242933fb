#pragma once

#include "Annotate/Annotation.h"

#include <QPointF>
#include <QPolygonF>
#include <QRect>
#include <QRectF>
#include <QSize>
#include <QSizeF>

#include <optional>

// The measurements of drawing and of the canvas, as plain functions of numbers.
namespace AnnotationGeometry {

// Radius of a number badge.
double badgeRadius(double fontSize, double lineWidth);
// A badge centre that keeps the circle inside a W x H image; on a side shorter than the
// diameter the badge is centred on that side.
QPointF badgeCentre(QPointF click, double radius, QSizeF imageSize);

struct ArrowShape {
    double head = 0;    // length of the head along the arrow
    double half = 0;    // half the width of the head's base
    QPointF base;       // middle of the head's base
    QPointF shaftEnd;   // where the shaft stops, a little under the head
    QPolygonF triangle; // tip, then the two base corners
};
// Nothing for an arrow of length 1 or less.
std::optional<ArrowShape> arrowShape(QPointF start, QPointF end, double lineWidth);

// How far a rectangle's stroke is drawn inside its box.
double rectangleInset(const QRectF& box, double lineWidth);

// Padding of the dark backing around a text.
double textPadding(double fontSize);

// Side of a mosaic block for a line width.
double mosaicBlock(double lineWidth);
// Columns and rows of blocks over a rectangle.
QSize mosaicGrid(QSizeF rect, double block);
// A mosaic's bounds made integral (origin down, far edges up) and clipped to the image.
QRect mosaicRect(const QRectF& bounds, QSize imageSize);
// First pixel of block i of count blocks over length pixels (edge count is length).
inline int blockEdge(int i, int count, int length) {
    return int(qint64(i) * length / count);
}

// Where an image of imageSize pixels is shown in bounds: fitted, centred, never enlarged.
QRectF imageRect(QSize imageSize, QSizeF bounds);
// Image pixels per view point for that rectangle (1 when nothing is shown).
double pixelsPerPoint(const QRectF& imageRect, QSize imageSize);
// A view point as an image pixel, clamped to the image.
QPointF viewToImage(QPointF point, const QRectF& imageRect, QSize imageSize);
// An image pixel as a view point.
QPointF imageToView(QPointF pixel, const QRectF& imageRect, QSize imageSize);

// The point a Shift-drag gives: squares for boxes, 45 degree steps for arrows; clamped to the image.
QPointF constrained(AnnotationTool tool, QPointF start, QPointF point, QSizeF imageSize);

// The smallest move, in image pixels, that adds a brush point.
double brushStep(const QRectF& imageRect, QSize imageSize);

} // namespace AnnotationGeometry
