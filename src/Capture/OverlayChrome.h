#pragma once

#include <QFont>
#include <QRectF>
#include <QSizeF>
#include <QString>

class QPainter;

// The labels and panels the overlay draws, and where each one goes. Coordinates are the
// view's: origin at the top left, y down, so "above" means a smaller y.
class OverlayChrome {
public:
    OverlayChrome() = delete;

    // 11 px medium, for the size label.
    static QFont badgeFont();
    // 12 px medium, for the highlight's label.
    static QFont labelFont();
    // Monospaced 12 px medium, for the colour text.
    static QFont colorFont();
    // 12.5 px medium, for the hint.
    static QFont hintFont();

    // A size label of the text near a rectangle: above it; below it when that leaves the
    // bounds; inside its bottom edge when that leaves them too. Not clamped across.
    static QRectF badgeRect(const QSizeF& textSize, const QRectF& near, const QRectF& bounds);
    // A rounded black panel at an alpha, as every label of the overlay has.
    static void drawPanel(QPainter& painter, const QRectF& rect, double radius, double alpha);
    // Draws the label where badgeRect() puts it.
    static void drawBadge(QPainter& painter, const QString& text, const QRectF& near, const QRectF& bounds);
    // Draws the label of the text at a rectangle of badgeRect()'s size.
    static void drawBadgeAt(QPainter& painter, const QString& text, const QRectF& rect);

    // The highlight's label: inside the rectangle's top edge, or inside its bottom edge when
    // the top one would come closer than 8 to the bottom of the bounds.
    static QRectF labelRect(const QSizeF& textSize, const QRectF& highlight, const QRectF& bounds);
    // The colour panel beside the pointer: up and to the right, flipped on each axis where it
    // would come closer than 8 to the bounds' edge, and never closer than 8 to the left or
    // bottom edge.
    static QRectF colorPanelRect(const QSizeF& textSize, QPointF pointer, const QRectF& bounds);
    // The hint pill: centred across, 56 above the bottom edge.
    static QRectF hintRect(const QSizeF& textSize, const QRectF& bounds);
    // The hole cut into the dimming around a highlight: 30 on the left, right and top, 42 at
    // the bottom, within the bounds.
    static QRectF highlightHole(const QRectF& highlight, const QRectF& bounds);

    // "W × H   w × h px": the size in points rounded, then in pixels at the scale.
    static QString sizeText(const QSizeF& size, double pixelScale);
    // Whether a selection is big enough for its size label: wider than 40 and higher than 30.
    static bool showsSize(const QSizeF& size);
};
