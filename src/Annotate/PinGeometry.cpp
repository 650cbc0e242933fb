/*
 * Works out where a pinned image and its controls go, as pure functions without state. Frames are
 * in screen coordinates with y growing downwards, while handles, buttons and grab corners are
 * relative to the pin's own top-left corner. For a corner drag, fixedPoint gives the corner that
 * stays put, dragFactor turns the mouse's movement into a factor, and resizedFrame builds the new
 * frame from both.
 */
#include "Annotate/PinGeometry.h"

#include <algorithm>
#include <cmath>

namespace PinGeometry {

QSizeF baseSize(QSizeF pixels, double scale) {
    // A scale of zero or less counts as 1. 2880 × 1800 pixels at scale 2 give 1440 × 900.
    const double s = scale > 0 ? scale : 1;
    return QSizeF(std::max(pixels.width() / s, 1.0), std::max(pixels.height() / s, 1.0));
}

QSizeF turnedBase(QSizeF base, int quarterTurns) {
    // Whether the count is odd decides, so negative turns work too: -1 swaps the sides just as 1
    // does.
    return quarterTurns % 2 == 0 ? base : base.transposed();
}

QPointF placement(QSizeF size, const QRectF& captured, const std::optional<QRectF>& visibleFrame) {
    double x = captured.left();
    double y = captured.top();
    // Without a visible frame the pin stays exactly on the captured corner.
    if (visibleFrame) {
        const QRectF& v = *visibleFrame;
        // The bound applied last wins on a pin larger than the frame: the right and top margins.
        x = std::min(std::max(x, v.left() + screenMargin), v.right() - size.width() - screenMargin);
        y = std::max(std::min(y, v.bottom() - size.height() - screenMargin), v.top() + screenMargin);
    }
    return QPointF(x, y);
}

double wholeSide(double side) {
    return std::max(std::round(side), 1.0);
}

QRectF zoomedFrame(const QRectF& frame, QSizeF turnedBase, double z, const std::optional<QPointF>& anchor) {
    // Sized from the base and not from the current frame, so rounding does not add up over many
    // zoom steps.
    const QSizeF size(wholeSide(turnedBase.width() * z), wholeSide(turnedBase.height() * z));
    if (anchor && frame.width() > 0 && frame.height() > 0) {
        // Keeps the picture point under the anchor in place. A 200 × 100 frame at (100, 100)
        // zoomed to 400 × 200 with anchor (50, 25) has both fractions at 0.25 and moves to (50,
        // 75); the point stays at (150, 125). An anchor outside the frame counts as its nearest
        // edge.
        const double fx = std::clamp(anchor->x() / frame.width(), 0.0, 1.0);
        const double fy = std::clamp(anchor->y() / frame.height(), 0.0, 1.0);
        return QRectF(frame.left() + anchor->x() - fx * size.width(),
                      frame.top() + anchor->y() - fy * size.height(), size.width(), size.height());
    }
    return centredFrame(frame, size);
}

double clampedResizeFactor(double k, QSizeF startSize) {
    const double larger = std::max(startSize.width(), startSize.height());
    // The larger side may not fall below 48: for 400 × 300 the least factor is 0.12, giving 48 ×
    // 36. maxZoom is applied last and wins.
    return std::min(std::max(k, 48 / larger), maxZoom);
}

// p is the corner opposite the dragged one. With topLeft, p = (500, 400) and a clamped size of 300
// × 150, the frame starts at (200, 250).
QRectF resizedFrame(double k, PinCorner corner, QSizeF startSize, QPointF p) {
    const QSizeF size = startSize * clampedResizeFactor(k, startSize);
    switch (corner) {
    case PinCorner::topLeft:
        return QRectF(QPointF(p.x() - size.width(), p.y() - size.height()), size);
    case PinCorner::topRight:
        return QRectF(QPointF(p.x(), p.y() - size.height()), size);
    case PinCorner::bottomLeft:
        return QRectF(QPointF(p.x() - size.width(), p.y()), size);
    case PinCorner::bottomRight:
        break;
    }
    return QRectF(p, size);
}

QRectF turnedFrame(const QRectF& frame) {
    return centredFrame(frame, frame.size().transposed());
}

QRectF thumbnailFrame(const QRectF& frame) {
    // Shrinks to a longest side of 140 but does not scale up. The floor of 48 applies to each side
    // alone and can change the proportions: 1400 × 100 becomes 140 × 10, then 140 × 48.
    const double s = std::min(140 / std::max(frame.width(), frame.height()), 1.0);
    return centredFrame(frame, QSizeF(std::max(frame.width() * s, 48.0), std::max(frame.height() * s, 48.0)));
}

QRectF centredFrame(const QRectF& frame, QSizeF size) {
    const QPointF c = frame.center();
    return QRectF(c.x() - size.width() / 2, c.y() - size.height() / 2, size.width(), size.height());
}

QString percentText(double factor) {
    return QString::number(std::llround(factor * 100)) + QLatin1Char('%');
}

std::optional<PinCorner> corner(QPointF p, QSizeF bounds) {
    const double w = bounds.width();
    const double h = bounds.height();
    // A pin of 60 or less on either side has no corner to grab.
    if (!(w > 60 && h > 60))
        return std::nullopt;
    const std::pair<PinCorner, QPointF> corners[] = {
        {PinCorner::topLeft, {2, 2}},
        {PinCorner::topRight, {w - 2, 2}},
        {PinCorner::bottomLeft, {2, h - 2}},
        {PinCorner::bottomRight, {w - 2, h - 2}},
    };
    for (const auto& [c, at] : corners) {
        if (std::abs(p.x() - at.x()) <= grabRadius && std::abs(p.y() - at.y()) <= grabRadius)
            return c;
    }
    return std::nullopt;
}

QPointF fixedPoint(PinCorner corner, const QRectF& f) {
    switch (corner) {
    case PinCorner::topLeft:
        return f.bottomRight();
    case PinCorner::topRight:
        return f.bottomLeft();
    case PinCorner::bottomLeft:
        return f.topRight();
    case PinCorner::bottomRight:
        break;
    }
    return f.topLeft();
}

std::optional<double> dragFactor(PinCorner corner, QSizeF start, QPointF startMouse, QPointF mouse) {
    if (!(start.width() > 0 && start.height() > 0))
        return std::nullopt;
    const bool left = corner == PinCorner::topLeft || corner == PinCorner::bottomLeft;
    const bool top = corner == PinCorner::topLeft || corner == PinCorner::topRight;
    // Away from the fixed corner grows the pin.
    const double dx = (mouse.x() - startMouse.x()) * (left ? -1 : 1);
    // The axis that changed more, relative to its side, decides. Dragging the bottom right corner
    // of 200 × 100 by (20, 30) gives 1.1 and 1.3, so 1.3; a tie takes the width. Past the fixed
    // corner the factor can turn negative, which clampedResizeFactor raises again.
    const double dy = (mouse.y() - startMouse.y()) * (top ? -1 : 1);
    const double fx = (start.width() + dx) / start.width();
    const double fy = (start.height() + dy) / start.height();
    return std::abs(fy - 1) <= std::abs(fx - 1) ? fx : fy;
}

std::optional<PinCorner> cursorCorner(QPointF p, QSizeF bounds) {
    const double w = bounds.width();
    const double h = bounds.height();
    // Each zone reaches 9 outside the pin and 13 inside. There is no least size as in corner(), so
    // on a small pin the zones overlap and the first in the list wins.
    const std::pair<PinCorner, QRectF> rects[] = {
        {PinCorner::topLeft, {-9, -9, 22, 22}},
        {PinCorner::topRight, {w - 13, -9, 22, 22}},
        {PinCorner::bottomLeft, {-9, h - 13, 22, 22}},
        {PinCorner::bottomRight, {w - 13, h - 13, 22, 22}},
    };
    for (const auto& [c, r] : rects) {
        if (r.contains(p))
            return c;
    }
    return std::nullopt;
}

QList<QRectF> handleRects(QSizeF bounds) {
    const double w = bounds.width();
    const double h = bounds.height();
    return {QRectF(2.5, 2.5, 7, 7), QRectF(w - 9.5, 2.5, 7, 7), QRectF(2.5, h - 9.5, 7, 7),
            QRectF(w - 9.5, h - 9.5, 7, 7)};
}

QRectF badgeRect(QSizeF text, QSizeF bounds) {
    const double w = text.width() + 14;
    const double h = text.height() + 6;
    // Text of 30 × 14 on a 200 × 100 pin gives a 44 × 20 badge at (148, 72), 8 from the right and
    // bottom edges.
    return QRectF(bounds.width() - w - 8, bounds.height() - h - 8, w, h);
}

QRectF closeButtonRect(QSizeF bounds) {
    return QRectF(bounds.width() - 24, 6, 18, 18);
}

QRectF clickThroughExitRect() {
    return QRectF(6, 6, 18, 18);
}

bool interpolates(QSizeF base, QSizeF bounds) {
    // A base 100 wide is smoothed up to 220 and no longer at 221. A base without width is
    // smoothed.
    return !(base.width() > 0 && bounds.width() > 2.2 * base.width());
}

std::optional<double> alphaStep(double delta, bool precise) {
    const double step = delta * (precise ? 0.004 : 0.02);
    // Steps this small are dropped: a precise delta of 0.1 gives 0.0004 and so nothing.
    if (std::abs(step) > 0.0005)
        return step;
    return std::nullopt;
}

std::optional<double> scrollZoomStep(double delta, bool precise) {
    const double e = delta * (precise ? 0.012 : 0.08);
    if (std::abs(e) > 0.0005)
        return std::exp(e);
    return std::nullopt;
}

} // namespace PinGeometry
