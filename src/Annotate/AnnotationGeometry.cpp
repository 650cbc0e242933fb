/*
 * Works out where and how large annotations are drawn, and how points move between the view and
 * the image. The functions depend only on their arguments and share no state, so the order of
 * calls does not matter by itself. The mosaic functions go together: mosaicRect clips a box to
 * whole pixels and mosaicGrid divides such a box into blocks. Likewise imageRect places the
 * picture in the view, and the point conversions take a rectangle of that kind.
 */
#include "Annotate/AnnotationGeometry.h"

#include <QLineF>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace AnnotationGeometry {

namespace {

double clamp(double v, double lo, double hi) {
    return std::min(std::max(v, lo), hi);
}

// Clamps to 0...limit, or the middle when the span is shorter than 2 x radius.
double keepInside(double v, double radius, double limit) {
    // With radius 10, a click at 3 on a side of 100 moves to 10; on a side of 15 nothing fits, so
    // the result is 7.5.
    if (limit < 2 * radius)
        return limit / 2;
    return std::min(std::max(v, radius), limit - radius);
}

} // namespace

double badgeRadius(double fontSize, double lineWidth) {
    return std::max(0.9 * fontSize, 3 * lineWidth);
}

QPointF badgeCentre(QPointF click, double radius, QSizeF imageSize) {
    return {keepInside(click.x(), radius, imageSize.width()),
            keepInside(click.y(), radius, imageSize.height())};
}

std::optional<ArrowShape> arrowShape(QPointF start, QPointF end, double lineWidth) {
    const QPointF d = end - start;
    const double length = std::hypot(d.x(), d.y());
    // Written as a negation so that a NaN length is refused too; the division below then never
    // meets zero.
    if (!(length > 1))
        return std::nullopt;
    const QPointF u = d / length;
    ArrowShape shape;
    // At line width 5 the head is 17 long, but on an arrow of length 20 the cap makes it 9.
    shape.head = std::min(std::max(3.4 * lineWidth, 10.0), 0.45 * length);
    shape.half = 0.44 * shape.head;
    shape.base = end - u * shape.head;
    // The shaft runs slightly into the head, so no gap can show at the joint.
    shape.shaftEnd = shape.base + u * (0.6 * lineWidth);
    const QPointF normal(-u.y(), u.x());
    shape.triangle = QPolygonF({end, shape.base + normal * shape.half, shape.base - normal * shape.half});
    return shape;
}

double rectangleInset(const QRectF& box, double lineWidth) {
    // Half the line width puts the stroke's outer edge on the box. The cap keeps a thin box from
    // turning inside out: width 6 with line width 20 gives 3, not 10.
    return std::min(0.5 * std::min(box.width(), box.height()), 0.5 * lineWidth);
}

double textPadding(double fontSize) {
    return 0.24 * fontSize;
}

double mosaicBlock(double lineWidth) {
    return std::min(std::max(2.6 * lineWidth, 6.0), 64.0);
}

QSize mosaicGrid(QSizeF rect, double block) {
    return {std::max(1, int(std::round(rect.width() / block))),
            std::max(1, int(std::round(rect.height() / block)))};
}

QRect mosaicRect(const QRectF& bounds, QSize imageSize) {
    const int left = int(std::floor(bounds.left()));
    const int top = int(std::floor(bounds.top()));
    const int right = int(std::ceil(bounds.right()));
    const int bottom = int(std::ceil(bounds.bottom()));
    const int x0 = std::max(left, 0), y0 = std::max(top, 0);
    const int x1 = std::min(right, imageSize.width()), y1 = std::min(bottom, imageSize.height());
    // Happens when the box lies wholly outside the image or has no area.
    if (x1 <= x0 || y1 <= y0)
        return {};
    return QRect(x0, y0, x1 - x0, y1 - y0);
}

QRectF imageRect(QSize imageSize, QSizeF bounds) {
    const double w = imageSize.width(), h = imageSize.height();
    if (!(w > 0 && h > 0 && bounds.width() > 0 && bounds.height() > 0))
        return {};
    // A 2000 x 1000 image in 800 x 600 gets scale 0.4 and lands at (0, 100) with size 800 x 400.
    const double s = std::min({bounds.width() / w, bounds.height() / h, 1.0});
    return QRectF((bounds.width() - w * s) / 2, (bounds.height() - h * s) / 2, w * s, h * s);
}

double pixelsPerPoint(const QRectF& imageRect, QSize imageSize) {
    if (!(imageRect.width() > 0) || imageSize.width() <= 0)
        return 1;
    return imageSize.width() / imageRect.width();
}

QPointF viewToImage(QPointF point, const QRectF& imageRect, QSize imageSize) {
    const double perPixel =
        imageRect.width() > 0 && imageSize.width() > 0 ? imageRect.width() / imageSize.width() : 1;
    return {clamp((point.x() - imageRect.left()) / perPixel, 0, imageSize.width()),
            clamp((point.y() - imageRect.top()) / perPixel, 0, imageSize.height())};
}

QPointF imageToView(QPointF pixel, const QRectF& imageRect, QSize imageSize) {
    const double perPixel =
        imageRect.width() > 0 && imageSize.width() > 0 ? imageRect.width() / imageSize.width() : 1;
    return {imageRect.left() + pixel.x() * perPixel, imageRect.top() + pixel.y() * perPixel};
}

QPointF constrained(AnnotationTool tool, QPointF start, QPointF point, QSizeF imageSize) {
    const QPointF d = point - start;
    QPointF result = point;
    switch (tool) {
    case AnnotationTool::rectangle:
    case AnnotationTool::mosaic: {
        // The longer side wins: from (10, 10) to (40, -5) gives side 30 and the corner (40, -20),
        // which the final clamp moves to (40, 0).
        const double side = std::max(std::abs(d.x()), std::abs(d.y()));
        result = start + QPointF(d.x() < 0 ? -side : side, d.y() < 0 ? -side : side);
        break;
    }
    case AnnotationTool::arrow: {
        const double step = std::numbers::pi / 4;
        // An exact half step (22.5 degrees) comes out of atan2 a hair short; settle it first so
        // that halves go away from zero as intended.
        const double steps = std::round(std::atan2(d.y(), d.x()) / step * 1e9) / 1e9;
        // A drag of (10, 4) is about 0.48 steps, so it snaps to the horizontal and keeps its
        // length of about 10.77.
        const double angle = std::round(steps) * step;
        const double length = std::hypot(d.x(), d.y());
        result = start + QPointF(length * std::cos(angle), length * std::sin(angle));
        break;
    }
    default:
        break;
    }
    return {clamp(result.x(), 0, imageSize.width()), clamp(result.y(), 0, imageSize.height())};
}

double brushStep(const QRectF& imageRect, QSize imageSize) {
    if (!(imageRect.width() > 0))
        return 0.75;
    // At 2.5 image pixels per view point the step is 1.25; at 1:1 the floor of 0.75 applies.
    return std::max(0.5 * pixelsPerPoint(imageRect, imageSize), 0.75);
}

} // namespace AnnotationGeometry
