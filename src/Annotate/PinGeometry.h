#pragma once

#include <QList>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <optional>

// A corner of a pin, by its place on the screen.
enum class PinCorner { topLeft = 0, topRight = 1, bottomLeft = 2, bottomRight = 3 };

// The arithmetic of pins: frames, corners, steps and texts, in the platform's coordinates
// (logical pixels, origin top left, y down). Plain functions so that tests need no window.
namespace PinGeometry {

constexpr double minZoom = 0.1;
constexpr double maxZoom = 8;
constexpr double minAlpha = 0.15;
// Half the side of a corner's hit square.
constexpr double grabRadius = 11;
// Distance kept from the edges of the visible frame when a pin is placed.
constexpr double screenMargin = 8;

// The size at zoom 1 of an image of the pixel size captured at a backing scale.
QSizeF baseSize(QSizeF pixels, double scale);
// The base size with width and height exchanged for an odd number of quarter turns.
QSizeF turnedBase(QSizeF base, int quarterTurns);
// Top-left corner of a pin of the size over the captured area, kept inside the visible frame.
QPointF placement(QSizeF size, const QRectF& captured, const std::optional<QRectF>& visibleFrame);
// A side rounded to the nearest whole number (halves away from zero), at least 1.
double wholeSide(double side);
// The frame at zoom z around an anchor in view coordinates, or around the centre.
QRectF zoomedFrame(const QRectF& frame, QSizeF turnedBase, double z, const std::optional<QPointF>& anchor);
// The factor of a corner drag, kept between a 48-point larger side and 8 times the start.
double clampedResizeFactor(double k, QSizeF startSize);
// The frame of a corner drag with the (clamped) factor, the opposite corner fixed at P.
QRectF resizedFrame(double k, PinCorner corner, QSizeF startSize, QPointF fixedPoint);
// The frame turned a quarter around its centre.
QRectF turnedFrame(const QRectF& frame);
// The thumbnail of a frame: its larger side at most 140, each side at least 48, same centre.
QRectF thumbnailFrame(const QRectF& frame);
// The frame of a size centred on another frame's centre.
QRectF centredFrame(const QRectF& frame, QSizeF size);
// The nearest whole percentage followed by "%": 1.25 gives "125%".
QString percentText(double factor);

// The corner whose hit square holds the point; none on pins 60 points wide or high or less.
std::optional<PinCorner> corner(QPointF point, QSizeF bounds);
// The corner of the frame opposite the dragged one.
QPointF fixedPoint(PinCorner corner, const QRectF& frame);
// The factor a drag proposes: the axis that moved more, the horizontal one on a tie.
std::optional<double> dragFactor(PinCorner corner, QSizeF startSize, QPointF startMouse, QPointF mouse);
// The corner whose resize cursor shows at the point, none for the arrow.
std::optional<PinCorner> cursorCorner(QPointF point, QSizeF bounds);
// The four corner handles, each a circle in a 7 × 7 square.
QList<QRectF> handleRects(QSizeF bounds);
// The badge's rounded rectangle for a text of the size: 8 from the right and bottom edges.
QRectF badgeRect(QSizeF textSize, QSizeF bounds);
// The close button, 6 points inside the top-right corner.
QRectF closeButtonRect(QSizeF bounds);
// The spot that still takes clicks during click-through, 6 points inside the top-left corner.
QRectF clickThroughExitRect();
// An enlarged pin shows crisp pixels: more than 2.2 times its base width.
bool interpolates(QSizeF basePointSize, QSizeF bounds);

// Opacity step of a scroll with Alt; none when too small to count.
std::optional<double> alphaStep(double verticalDelta, bool precise);
// Zoom factor of a scroll without Alt; none when too small to count.
std::optional<double> scrollZoomStep(double verticalDelta, bool precise);

} // namespace PinGeometry
