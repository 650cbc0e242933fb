#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QWidget>

#include <functional>

// The application's font at a size in logical pixels; fractional sizes (12.5) round to the
// nearest pixel.
QFont systemFont(qreal pixelSize, QFont::Weight weight = QFont::Normal);

// A label in the given font and text colour.
QLabel* colouredLabel(const QString& text, const QFont& font, const QColor& colour, QWidget* parent);

// A top-level window that reports its closing, however it happens (close box, Escape, code).
class ClosingWindow : public QWidget {
public:
    std::function<void()> onClose;

protected:
    void closeEvent(QCloseEvent* event) override;
};
