/*
 * Derives the shared text colours and fonts from the caller's palette and the application font;
 * the dimmer text shades are the primary colour at lower alpha, so they follow the theme.
 */
#include "UI/PanelStyle.h"

#include <QApplication>

namespace PanelStyle {

// Reading the Active group keeps the colour the same when the window loses focus.
QColor accent(const QPalette& palette) {
    return palette.color(QPalette::Active, QPalette::Highlight);
}

QColor primary(const QPalette& palette) {
    return palette.color(QPalette::Active, QPalette::WindowText);
}

QColor secondary(const QPalette& palette) {
    return withOpacity(primary(palette), 0.62);
}

QColor tertiary(const QPalette& palette) {
    return withOpacity(primary(palette), 0.42);
}

QColor orange() {
    return QColor(0xF0, 0x8A, 0x00);
}

// Replaces the alpha rather than multiplying it, so nested calls do not accumulate.
QColor withOpacity(QColor color, qreal opacity) {
    color.setAlphaF(opacity);
    return color;
}

QFont font(qreal pixelSize, QFont::Weight weight) {
    QFont f = QApplication::font();
    // Fractional sizes (10.5, 12.5) round to the nearest pixel.
    f.setPixelSize(qMax(1, qRound(pixelSize)));
    f.setWeight(weight);
    return f;
}

} // namespace PanelStyle
