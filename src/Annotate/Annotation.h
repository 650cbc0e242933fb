#pragma once

#include <QList>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QUuid>

#include <array>
#include <optional>
#include <variant>

// An opaque sRGB colour; always drawn with alpha 1.
struct Ink {
    double red = 0;
    double green = 0;
    double blue = 0;

    friend bool operator==(const Ink&, const Ink&) = default;

    // Index 0 to 6 is the ink index the editor saves; entry 0 is the default ink.
    static const std::array<Ink, 7> palette;
};

// Line widths and font sizes offered to the user, in view points; one index chooses both.
struct AnnotationMetrics {
    AnnotationMetrics() = delete;
    static constexpr int defaultIndex = 1;
    static const std::array<double, 3> widths;
    static const std::array<double, 3> fontSizes;
    static const std::array<QString, 3> widthTitles;
    static const std::array<QString, 3> fontSizeTitles;
};

enum class AnnotationTool { rectangle = 0, arrow = 1, text = 2, mosaic = 3, number = 4, brush = 5 };

namespace AnnotationTools {
// Every tool in raw-value order.
inline constexpr std::array<AnnotationTool, 6> allCases = {AnnotationTool::rectangle, AnnotationTool::arrow,
                                                           AnnotationTool::text,      AnnotationTool::mosaic,
                                                           AnnotationTool::number,    AnnotationTool::brush};
// The tool of a raw value 0 to 5; nothing for any other integer.
std::optional<AnnotationTool> fromRawValue(int rawValue);
int rawValue(AnnotationTool tool);
// The segment label of the tool.
QString title(AnnotationTool tool);
} // namespace AnnotationTools

// One finished or in-progress annotation, in pixels of the annotated image (top-left origin, y down).
struct Annotation {
    struct Text {
        QString text;
        friend bool operator==(const Text&, const Text&) = default;
    };
    struct Number {
        int value = 1;
        friend bool operator==(const Number&, const Number&) = default;
    };
    struct Brush {
        QList<QPointF> points;
        friend bool operator==(const Brush&, const Brush&) = default;
    };
    struct Rectangle {
        friend bool operator==(const Rectangle&, const Rectangle&) = default;
    };
    struct Arrow {
        friend bool operator==(const Arrow&, const Arrow&) = default;
    };
    struct Mosaic {
        friend bool operator==(const Mosaic&, const Mosaic&) = default;
    };
    using Kind = std::variant<Text, Number, Brush, Rectangle, Arrow, Mosaic>;

    QUuid id = QUuid::createUuid();
    Kind kind;
    QPointF start;
    QPointF end;
    Ink ink = Ink::palette[0];
    double lineWidth = 0;
    double fontSize = 0;

    friend bool operator==(const Annotation&, const Annotation&) = default;

    // A new annotation with a fresh id.
    static Annotation make(Kind kind, QPointF start, QPointF end, Ink ink, double lineWidth, double fontSize);

    // The brush's points' hull, otherwise the box spanned by start and end.
    QRectF bounds() const;
    // A finished drag too small to keep.
    bool isDegenerate() const;

    template <typename T> bool is() const { return std::holds_alternative<T>(kind); }
    template <typename T> const T* as() const { return std::get_if<T>(&kind); }
};
