#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QPalette>
#include <QWidget>

#include <functional>

// The application's font at a size in logical pixels; fractional sizes (12.5) round to the
// nearest pixel.
QFont systemFont(qreal pixelSize, QFont::Weight weight = QFont::Normal);

// Text of less weight: the window text at 0.62 opacity.
QColor secondaryColour(const QPalette& palette);
// Lines that divide and outline.
QColor separatorColour(const QPalette& palette);

// A label in the given font and text colour.
QLabel* colouredLabel(const QString& text, const QFont& font, const QColor& colour, QWidget* parent);

// A top-level window that reports its closing, however it happens (close box, Escape, code).
class ClosingWindow : public QWidget {
public:
    std::function<void()> onClose;

protected:
    void closeEvent(QCloseEvent* event) override;
};
