/*
 * Brings saved indexes into the range of the ink and width tables, so a caller can subscript with
 * the result; widthToolTip() clamps its own argument as well.
 */
#include "Annotate/AnnotationChoices.h"

#include "Annotate/Annotation.h"

#include <algorithm>

namespace AnnotationChoices {

int clampedInkIndex(qint64 saved) {
    // Clamped as 64 bits before narrowing, so a huge value becomes 6 instead of wrapping.
    return int(std::clamp<qint64>(saved, 0, qint64(Ink::palette.size()) - 1));
}

int clampedWidthIndex(qint64 saved) {
    return int(std::clamp<qint64>(saved, 0, qint64(AnnotationMetrics::widths.size()) - 1));
}

QString widthToolTip(int widthIndex) {
    const auto i = std::size_t(clampedWidthIndex(widthIndex));
    return AnnotationMetrics::widthTitles[i] + QStringLiteral("线条 / ") +
           AnnotationMetrics::fontSizeTitles[i] + QStringLiteral("字号");
}

} // namespace AnnotationChoices
