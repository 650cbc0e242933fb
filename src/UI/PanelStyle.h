#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>

// Colours and fonts the history views share. Sizes are logical pixels.
namespace PanelStyle {

QColor accent(const QPalette& palette);
QColor primary(const QPalette& palette);
QColor secondary(const QPalette& palette);
QColor tertiary(const QPalette& palette);
QColor orange();
// A colour with its alpha replaced.
QColor withOpacity(QColor color, qreal opacity);
QFont font(qreal pixelSize, QFont::Weight weight = QFont::Normal);

} // namespace PanelStyle
