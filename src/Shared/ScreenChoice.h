#pragma once

#include <QList>
#include <QPointF>
#include <QRectF>

#include <optional>

class QScreen;

// The one rule for which screen a point belongs to. A frame holds its minimum edges and not
// its maximum ones, so a point on the border between two screens belongs to exactly one: the
// screen that starts there.
namespace ScreenChoice {

bool holds(const QRectF& frame, QPointF point);
// The index of the first frame, in list order, that holds the point; none when none does.
std::optional<qsizetype> firstHolding(const QList<QRectF>& frames, QPointF point);
// The first screen, in the system's order, whose frame holds the point; none when none does.
QScreen* screenAt(const QList<QScreen*>& screens, QPointF point);
// The screen whose frame holds the point, else the main screen; none without screens.
QScreen* screenAtOrMain(QPointF point);
// The screen whose frame holds the pointer, else the main screen; none without screens.
QScreen* screenUnderPointer();

} // namespace ScreenChoice
