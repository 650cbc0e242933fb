#pragma once

#include <QFont>
#include <QRectF>
#include <QSizeF>
#include <QString>

class QPainter;

// The drawing of the stage's pixel-size label.
class StageChrome {
public:
    StageChrome() = delete;

    // 11 pixels, medium weight; the application's font, whose digits are of one width.
    static QFont badgeFont();
    // The label's size for a text: the text's size plus 16 across and 8 down.
    static QSizeF badgeSize(const QString& text);
    // Where a label of that size goes (top-left origin, y down): above the rectangle, else
    // below it, else inside it at its bottom; left-aligned with the rectangle but never past
    // the right edge of the bounds less 4. alignLeft false centres it on the rectangle.
    static QRectF badgeRect(QSizeF size, const QRectF& near, const QRectF& bounds, bool alignLeft);
    // Draws the text in white on a black rounded label at badgeRect().
    static void drawBadge(QPainter& painter, const QString& text, const QRectF& near, const QRectF& bounds,
                          bool alignLeft);
};
