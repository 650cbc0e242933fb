#pragma once

#include <QRect>
#include <QSize>

class QWidget;

// Where a window of a wanted size goes so that all of it, title bar too, lies inside the
// available area of its screen (a 1366 × 768 or 1280 × 720 screen with a panel is smaller
// than some of Larkspan's windows).
namespace WindowFit {

// Room kept above the content for a window manager's title bar, whose height is only known
// once the window is mapped.
constexpr int titleBarReserve = 32;

// The content rectangle: the wanted size, shrunk to the area less the title bar's room, centred
// in the area below that room.
QRect fitted(QSize wanted, const QRect& available);

// Resizes and moves a top-level window to fitted() on the area of the screen it opens on.
void place(QWidget& window, QSize wanted, const QRect& available);

} // namespace WindowFit
