#pragma once

#include <QImage>
#include <QString>

// Preparation of an image for the recogniser and clean-up of what it reads. Plain functions,
// so the choices can be tested without an engine.
namespace RecognitionImage {

struct Prepared {
    QImage gray;        // Format_Grayscale8, dark text on a light background
    double scale = 1.0; // prepared pixels per source pixel
    int padding = 0;    // background border added on every side, in prepared pixels
    QImage source;      // the same gray image before scaling and padding, to cut lines from
};

// Flattens alpha onto white, turns light-on-dark into dark-on-light, scales so that text lines
// are about 16-26 px high, and pads the border (text touching the edge reads badly).
Prepared prepare(const QImage& image);

// Whether a line of a dark-on-light gray image (its rectangle in that image) looks like CJK
// rather than Latin script: a guess from the shape of its ink, to choose the engine that
// reads it first.
bool looksCJK(const QImage& gray, const QRect& line);

// The factor for reading one line of Chinese again: small text gains more from enlarging than
// the whole image can afford.
double chineseLineScale(int lineHeight);

// A line of a source image (its rectangle in source pixels), with a margin, scaled by factor
// and padded like prepare(); null when the rectangle misses the image.
QImage lineImage(const QImage& source, const QRect& line, double factor);

// Typical height of the text lines of a dark-on-light gray image, 0 when none is found.
int typicalLineHeight(const QImage& gray);

// True when the image is mostly dark, i.e. light text on a dark theme.
bool isDarkBackground(const QImage& gray);

// The factor that brings a line height into the range the recogniser reads best.
double scaleFor(int lineHeight, QSize size);

// Writes , : ; ? ! ( ) that stand between two CJK characters (past spaces and other such marks)
// in their full-width forms, and ! ? that end a line after a CJK character too; removes
// whitespace between two CJK characters and trims the line.
QString joinCJK(const QString& line);

// Only the full-width punctuation: the recogniser reads "输出：编译" as "输出 : 编译".
QString fullWidthPunctuation(const QString& line);

bool isCJK(char32_t codePoint);

} // namespace RecognitionImage
