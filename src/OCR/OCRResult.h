#pragma once

#include <QRectF>
#include <QString>

#include <variant>
#include <vector>

// One recognised line.
struct OCRLine {
    QString text;
    // Normalised to 0...1 of the image's width and height, origin at the bottom left.
    QRectF bounds;
};

// The lines of one recognition, in reading order.
struct OCRResult {
    std::vector<OCRLine> lines;

    // The lines' texts joined by "\n"; empty without lines.
    QString text() const;
};

// A recognition that failed; description is shown after "识别失败：".
struct OCRError {
    QString description;

    // A recognition ended early because its queue was stopped.
    static OCRError cancelled() { return {QStringLiteral("文字识别已取消")}; }
};

using OCROutcome = std::variant<OCRResult, OCRError>;
