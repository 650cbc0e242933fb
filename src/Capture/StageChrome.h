#pragma once

#include <QRectF>
#include <QSizeF>
#include <QString>

class QPainter;

// The drawing of the stage's pixel-size label: the overlay's size label, kept off the right
// edge.
class StageChrome {
public:
    StageChrome() = delete;

    // Where the label of a text of that size goes (top-left origin, y down): above the
    // rectangle, else below it, else inside it at its bottom; from the rectangle's left edge.
    // alignLeft also keeps it 4 from the right edge of the bounds (no clamp on the left).
    static QRectF badgeRect(QSizeF textSize, const QRectF& near, const QRectF& bounds, bool alignLeft);
    // Draws the text in white on a black rounded label at badgeRect().
    static void drawBadge(QPainter& painter, const QString& text, const QRectF& near, const QRectF& bounds,
                          bool alignLeft);
};
