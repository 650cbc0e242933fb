#pragma once

class QWidget;

// Fades a window in. The caller prepares it: opacity 0, shown.
class WindowReveal {
public:
    WindowReveal() = delete;
    // Animates the window's opacity to 1 over duration seconds, easing out.
    static void fadeIn(QWidget* window, double duration);
};
