/*
 * Draws toolbar icons from vector strokes instead of loading them. A table maps each name to a
 * function that paints in an 18 x 18 box; symbol() looks the name up, prepares a transparent
 * pixmap and a painter with the wanted pen, and runs that function. The functions take their
 * colour from the pen, so one table serves all colours. Every call to symbol() has its own
 * painter, so a function may change pen, brush or transform without restoring them.
 */
#include "Annotate/ToolbarSymbols.h"

#include <QFrame>
#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <functional>

namespace ToolbarSymbols {

namespace {

using Draw = std::function<void(QPainter&)>;

// Joins the points in order and leaves the line open; a closed shape repeats its first point at
// the end, as "pin" does.
QPainterPath polyline(std::initializer_list<QPointF> points) {
    QPainterPath path;
    bool first = true;
    for (const QPointF& p : points) {
        if (first)
            path.moveTo(p);
        else
            path.lineTo(p);
        first = false;
    }
    return path;
}

// A U-turn arrow pointing back; mirrored by the caller for forward.
void uTurn(QPainter& painter) {
    QPainterPath path(QPointF(4, 7));
    path.lineTo(11, 7);
    // The box spans x 7.5 to 14.5 and y 7 to 14. The arc starts at 90°, its top (11, 7), where the
    // line above ended, and the negative sweep runs clockwise round the right side to the bottom
    // (11, 14).
    path.arcTo(QRectF(7.5, 7, 7, 7), 90, -180);
    path.lineTo(6, 14);
    painter.drawPath(path);
    painter.drawPath(polyline({{7, 4}, {4, 7}, {7, 10}}));
}

// Each picture in an 18 x 18 box, stroked with the painter's pen.
const QHash<QString, Draw>& pictures() {
    // Built once, at the first request, and shared by later calls.
    static const QHash<QString, Draw> table = {
        {QStringLiteral("rectangle"),
         [](QPainter& p) { p.drawRoundedRect(QRectF(2.5, 4.5, 13, 9), 1.5, 1.5); }},
        {QStringLiteral("arrow.up.right"),
         [](QPainter& p) {
             p.drawLine(QPointF(4.5, 13.5), QPointF(13.5, 4.5));
             p.drawPath(polyline({{7, 4.5}, {13.5, 4.5}, {13.5, 11}}));
         }},
        {QStringLiteral("textformat"),
         [](QPainter& p) {
             p.drawPath(polyline({{1.5, 14.5}, {6, 3.5}, {10.5, 14.5}}));
             // The crossbar ends on the letter's legs: at y 10.5 they stand at about x 3.1 and
             // 8.9.
             p.drawLine(QPointF(3.2, 10.5), QPointF(8.8, 10.5));
             p.drawEllipse(QPointF(13.5, 12), 2.3, 2.5);
             p.drawLine(QPointF(15.8, 9), QPointF(15.8, 14.5));
         }},
        {QStringLiteral("square.grid.3x3.fill"),
         [](QPainter& p) {
             // This picture is filled, not stroked: the brush takes the pen's colour before the
             // pen is switched off. Cells of 4 at a pitch of 4.5 leave gaps of 0.5 and run from
             // 2.5 to 15.5.
             p.setBrush(p.pen().color());
             p.setPen(Qt::NoPen);
             for (int row = 0; row < 3; ++row)
                 for (int column = 0; column < 3; ++column)
                     p.drawRoundedRect(QRectF(2.5 + 4.5 * column, 2.5 + 4.5 * row, 4, 4), 0.8, 0.8);
         }},
        {QStringLiteral("1.circle"),
         [](QPainter& p) {
             p.drawEllipse(QPointF(9, 9), 7, 7);
             p.drawPath(polyline({{7.2, 6.6}, {9.3, 5}, {9.3, 13}}));
         }},
        {QStringLiteral("pencil.tip"),
         [](QPainter& p) {
             p.drawPath(polyline({{3, 15}, {4.2, 11.3}, {12, 3.5}, {14.5, 6}, {6.7, 13.8}, {3, 15}}));
             p.drawLine(QPointF(10.3, 5.2), QPointF(12.8, 7.7));
         }},
        {QStringLiteral("arrow.uturn.backward"), uTurn},
        {QStringLiteral("arrow.uturn.forward"),
         [](QPainter& p) {
             // Together these map x to 18 - x, since the scaling acts on a point first: the
             // arrow's tip at 4 goes to -4 and then to 14.
             p.translate(side, 0);
             p.scale(-1, 1);
             uTurn(p);
         }},
        {QStringLiteral("doc.on.doc"),
         [](QPainter& p) {
             p.drawRoundedRect(QRectF(3, 5.5, 9, 10.5), 1.5, 1.5);
             // The rear sheet is an open line that starts and ends on the front sheet's edges, so
             // the covered part is not drawn.
             p.drawPath(polyline({{6, 5.5}, {6, 2.5}, {15, 2.5}, {15, 13}, {12, 13}}));
         }},
        {QStringLiteral("text.viewfinder"),
         [](QPainter& p) {
             p.drawPath(polyline({{2.5, 6}, {2.5, 2.5}, {6, 2.5}}));
             p.drawPath(polyline({{12, 2.5}, {15.5, 2.5}, {15.5, 6}}));
             p.drawPath(polyline({{15.5, 12}, {15.5, 15.5}, {12, 15.5}}));
             p.drawPath(polyline({{6, 15.5}, {2.5, 15.5}, {2.5, 12}}));
             p.drawLine(QPointF(6, 7.5), QPointF(12, 7.5));
             p.drawLine(QPointF(6, 10.5), QPointF(10.5, 10.5));
         }},
        {QStringLiteral("square.and.arrow.down"),
         [](QPainter& p) {
             p.drawPath(polyline({{5.5, 7.5}, {3, 7.5}, {3, 16}, {15, 16}, {15, 7.5}, {12.5, 7.5}}));
             p.drawLine(QPointF(9, 2), QPointF(9, 12));
             p.drawPath(polyline({{6, 9}, {9, 12}, {12, 9}}));
         }},
        {QStringLiteral("pin"),
         [](QPainter& p) {
             p.drawPath(polyline({{6, 2.5},
                                  {12, 2.5},
                                  {11, 4},
                                  {11, 8},
                                  {13.5, 10.5},
                                  {4.5, 10.5},
                                  {7, 8},
                                  {7, 4},
                                  {6, 2.5}}));
             p.drawLine(QPointF(9, 10.5), QPointF(9, 16));
         }},
        {QStringLiteral("checkmark"),
         [](QPainter& p) {
             p.drawPath(polyline({{3.5, 9.5}, {7.5, 13.5}, {14.5, 4.5}}));
         }},
        {QStringLiteral("xmark"),
         [](QPainter& p) {
             p.drawLine(QPointF(4.5, 4.5), QPointF(13.5, 13.5));
             p.drawLine(QPointF(13.5, 4.5), QPointF(4.5, 13.5));
         }},
    };
    return table;
}

} // namespace

QIcon symbol(const QString& name, const QColor& colour) {
    const auto it = pictures().constFind(name);
    if (it == pictures().constEnd())
        return {};
    // Drawn at three times the size, so the picture stays sharp on a scaled screen.
    constexpr double scale = 3;
    // 18 * 3 gives 54 real pixels a side. The pixel ratio, set before the painter starts, lets the
    // functions go on drawing in units of 18.
    QPixmap pixmap(int(side * scale), int(side * scale));
    pixmap.setDevicePixelRatio(scale);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing, true);
    // The pen reaches 0.8 to either side of a line. Coordinates in the table run from 1.5 to 16,
    // so strokes stay inside the box; a new picture needs the same margin.
    painter.setPen(QPen(colour, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    (*it)(painter);
    // Painting has to end before the pixmap is handed to the icon.
    painter.end();
    return QIcon(pixmap);
}

QFrame* divider(int height) {
    // Created without a parent: the caller has to place it in a layout or widget that takes
    // ownership.
    auto* line = new QFrame;
    line->setFrameShape(QFrame::VLine);
    line->setFrameShadow(QFrame::Plain);
    line->setStyleSheet(QStringLiteral("color: palette(mid);"));
    line->setFixedSize(1, height);
    return line;
}

} // namespace ToolbarSymbols
