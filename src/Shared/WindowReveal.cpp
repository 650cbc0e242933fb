/*
 * Animates a window's opacity from its current value, as no start value is set; the animation
 * belongs to the window and deletes itself when it stops.
 */
#include "Shared/WindowReveal.h"

#include <QEasingCurve>
#include <QPropertyAnimation>
#include <QWidget>

void WindowReveal::fadeIn(QWidget* window, double duration) {
    if (!window)
        return;
    auto* animation = new QPropertyAnimation(window, "windowOpacity", window);
    animation->setDuration(int(duration * 1000));
    animation->setEndValue(1.0);
    animation->setEasingCurve(QEasingCurve::OutQuad);
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}
