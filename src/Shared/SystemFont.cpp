/*
 * Shared helpers for widgets: a font and two colours derived from the application's own look, a
 * coloured plain-text label, and a window that calls back on closing.
 */
#include "Shared/SystemFont.h"

#include <QCloseEvent>
#include <QGuiApplication>

QFont systemFont(qreal pixelSize, QFont::Weight weight) {
    QFont font = QGuiApplication::font();
    // Qt needs a pixel size above zero, so 0.3 becomes 1, while 12.5 becomes 13.
    font.setPixelSize(qMax(1, qRound(pixelSize)));
    font.setWeight(weight);
    return font;
}

QColor secondaryColour(const QPalette& palette) {
    QColor colour = palette.color(QPalette::WindowText);
    colour.setAlphaF(0.62);
    return colour;
}

QColor separatorColour(const QPalette& palette) { return palette.color(QPalette::Mid); }

void ClosingWindow::closeEvent(QCloseEvent* event) {
    event->accept();
    if (onClose)
        onClose();
}

QLabel* colouredLabel(const QString& text, const QFont& font, const QColor& colour, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    // Its text may come from outside (application names, search words): never rendered as HTML.
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    // Changes a copy and sets it back, so the label's other colours stay.
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
    return label;
}
