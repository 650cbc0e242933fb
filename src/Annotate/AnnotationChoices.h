#pragma once

#include <QString>

// The ink and width the annotation toolbars start with: the saved indexes, brought into range.
namespace AnnotationChoices {

int clampedInkIndex(qint64 saved);
int clampedWidthIndex(qint64 saved);
// Tooltip of a width segment: its line title and the font-size title of the same index.
QString widthToolTip(int widthIndex);

} // namespace AnnotationChoices
