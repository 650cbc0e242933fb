#pragma once

#include <QRect>
#include <Qt>

class QScreen;
class QWidget;

// What the capture windows over a whole screen (the overlay's, the stage's) have in common.
namespace ScreenCover {

// Borderless, above everything and outside the window manager's control (override-redirect).
inline constexpr Qt::WindowFlags windowFlags = Qt::Window | Qt::FramelessWindowHint |
                                               Qt::X11BypassWindowManagerHint | Qt::WindowStaysOnTopHint |
                                               Qt::NoDropShadowWindowHint;

// Prepares a window made with windowFlags to cover the frame (a screen's geometry) on that screen.
void prepare(QWidget& window, const QRect& screenFrame, QScreen* screen);

} // namespace ScreenCover
