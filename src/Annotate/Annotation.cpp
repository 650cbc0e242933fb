/*
 * Fixed tables of colours, widths and font sizes, the conversion between tools and integers, and
 * the geometry that tells a real drawing from an accidental click. Integers map to tools through
 * the order of allCases. A finished drag is judged by isDegenerate(), which measures the box from
 * bounds(), the start-to-end distance or the brush path, depending on the kind.
 */
#include "Annotate/Annotation.h"

#include <QLineF>

#include <algorithm>
#include <cmath>

const std::array<Ink, 7> Ink::palette = {{
    {0.95, 0.21, 0.19}, // red
    {1.0, 0.58, 0.10},  // orange
    {0.99, 0.79, 0.11}, // yellow
    {0.20, 0.78, 0.35}, // green
    {0.15, 0.49, 0.98}, // blue
    {1.0, 1.0, 1.0},    // white
    {0.11, 0.11, 0.12}, // near-black
}};

// These four tables are read with the same index, 0 to 2, so an entry moved in one has to move in
// the others. Index 1 gives 6 and 18, the values the canvas starts with.
const std::array<double, 3> AnnotationMetrics::widths = {3, 6, 11};
const std::array<double, 3> AnnotationMetrics::fontSizes = {14, 18, 28};
const std::array<QString, 3> AnnotationMetrics::widthTitles = {QStringLiteral("细"), QStringLiteral("中"),
                                                               QStringLiteral("粗")};
const std::array<QString, 3> AnnotationMetrics::fontSizeTitles = {QStringLiteral("小"), QStringLiteral("中"),
                                                                  QStringLiteral("大")};

namespace AnnotationTools {

std::optional<AnnotationTool> fromRawValue(int rawValue) {
    // The check comes before the cast to an unsigned index, where -1 would turn into a huge
    // subscript.
    if (rawValue < 0 || rawValue >= int(allCases.size()))
        return std::nullopt;
    return allCases[std::size_t(rawValue)];
}

int rawValue(AnnotationTool tool) {
    return static_cast<int>(tool);
}

QString title(AnnotationTool tool) {
    switch (tool) {
    case AnnotationTool::rectangle:
        return QStringLiteral("矩形");
    case AnnotationTool::arrow:
        return QStringLiteral("箭头");
    case AnnotationTool::text:
        return QStringLiteral("文字");
    case AnnotationTool::mosaic:
        return QStringLiteral("马赛克");
    case AnnotationTool::number:
        return QStringLiteral("序号");
    case AnnotationTool::brush:
        return QStringLiteral("画笔");
    }
    // With no default label, a compiler that checks enum switches can report a tool without a
    // title; a value outside the enumerators gets a null string.
    return {};
}

} // namespace AnnotationTools

Annotation Annotation::make(Kind kind, QPointF start, QPointF end, Ink ink, double lineWidth,
                            double fontSize) {
    Annotation a;
    a.kind = std::move(kind);
    a.start = start;
    a.end = end;
    a.ink = ink;
    a.lineWidth = lineWidth;
    a.fontSize = fontSize;
    return a;
}

QRectF Annotation::bounds() const {
    // A brush without points takes the start and end box below, because first() needs a non-empty
    // list.
    if (const Brush* brush = as<Brush>(); brush && !brush->points.isEmpty()) {
        double minX = brush->points.first().x(), maxX = minX;
        double minY = brush->points.first().y(), maxY = minY;
        for (const QPointF& p : brush->points) {
            minX = std::min(minX, p.x());
            maxX = std::max(maxX, p.x());
            minY = std::min(minY, p.y());
            maxY = std::max(maxY, p.y());
        }
        return QRectF(minX, minY, maxX - minX, maxY - minY);
    }
    return QRectF(std::min(start.x(), end.x()), std::min(start.y(), end.y()), std::abs(end.x() - start.x()),
                  std::abs(end.y() - start.y()));
}

bool Annotation::isDegenerate() const {
    const QRectF b = bounds();
    return std::visit(
        [&](const auto& k) {
            using K = std::decay_t<decltype(k)>;
            // Text and badges are created with start equal to end, so a size test would reject
            // them all.
            if constexpr (std::is_same_v<K, Text> || std::is_same_v<K, Number>) {
                return false;
            } else if constexpr (std::is_same_v<K, Brush>) {
                if (k.points.size() < 2)
                    return true;
                // Path length counts, not the box: a stroke 2 pixels right and 2 back measures 4
                // and is kept.
                double length = 0;
                for (qsizetype i = 1; i < k.points.size(); ++i)
                    length += QLineF(k.points[i - 1], k.points[i]).length();
                return length < 3;
            } else if constexpr (std::is_same_v<K, Rectangle>) {
                // Both sides must be short here, so a 40 by 1 rectangle stays; for a mosaic one
                // side under 6 is enough to drop it.
                return b.width() < 3 && b.height() < 3;
            } else if constexpr (std::is_same_v<K, Arrow>) {
                return QLineF(start, end).length() < 10;
            } else {
                return b.width() < 6 || b.height() < 6;
            }
        },
        kind);
}
