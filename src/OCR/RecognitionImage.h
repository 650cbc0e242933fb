#pragma once

#include <QImage>
#include <QRect>
#include <QString>

#include <functional>
#include <vector>

// Preparation of an image for the recogniser and clean-up of what it reads. Plain functions,
// so the choices can be tested without an engine.
namespace RecognitionImage {

struct Prepared {
    QImage gray;        // Format_Grayscale8, dark text on a light background
    double scale = 1.0; // prepared pixels per source pixel
    int padding = 0;    // background border added on every side, in prepared pixels
    QImage source;      // the same gray image before scaling and padding, to cut lines from
    // The gray level of the background nearest to every pixel of source; null for a photo.
    QImage background;
    int lineHeight = 0; // typical height of source's text lines, 0 when none is found
};

// Flattens alpha onto white, turns every region's text dark on light (inkOnPaper), erases marks
// that are no text (eraseMarks, with the colours of the picture), scales so that text lines are
// about 16-26 px high, and pads the border (text touching the edge reads badly).
Prepared prepare(const QImage& image);

// The picture as the engine alone reads it: alpha flattened onto white, Format_RGB888.
QImage plainPicture(const QImage& image);

// Dark ink on white paper wherever the backgrounds of a picture lie: each pixel is measured
// against the nearest flat background, by its gray level and by its colour, so a light window
// on a dark desktop and a dark one beside it both read dark on light, and red on a gray of the
// same lightness is ink. Null when the picture has no flat background at all (a photo).
QImage inkOnPaper(const QImage& image);

// Whitens what is drawn but is no text on a dark-on-light gray image: window borders, rules and
// cut edges (long and thin), frames, arrows and strokes (large and hollow), long and large in
// line heights of its text. With colourful (how far apart the channels of each pixel of the
// picture are), a mark in colour that touches gray text loses its colour only, never the text,
// and solid discs of colour a line high (numbered badges) go too.
void eraseMarks(QImage& paper, const QImage& colourful = {});

// Whether two boxes in one band stand on one surface: a cell of a table, a field of a form.
using SameSurface = std::function<bool(const QRect&, const QRect&)>;

// Pieces of one line joined: boxes side by side (overlapping most of their height) with a gap of
// at most a few line heights, as the layout analysis leaves letter-spaced terminal text, or at
// any distance on one surface, as the cells of a row are. The joined line takes the place of its
// first piece.
std::vector<QRect> joinedLines(const std::vector<QRect>& boxes, const SameSurface& oneSurface = {});

// Whether the background (see Prepared) between two boxes of one band stays within a few levels
// of one gray all the way: no other window, desktop or panel lies between them.
bool oneSurface(const QImage& background, const QRect& a, const QRect& b);

// The text lines of a dark-on-light gray image from the pieces its layout analysis found there:
// a piece much taller than most (a column of letter-spaced text taken as one word) is cut at the
// blank rows between its lines, shapes of a line's height that it passed over are taken in, and
// then the pieces of each line are joined (on one surface of background, at any distance), in
// reading order. lineHeight, the typical height measured in paper, bounds what counts as tall.
std::vector<QRect> textLines(const QImage& paper, const std::vector<QRect>& pieces,
                             const QImage& background = {}, int lineHeight = 0);

// The cells of a line of a dark-on-light gray image: its parts between blank stretches wider than
// two line heights (a row of a table, a form), each read on its own; the line itself when it has
// none.
std::vector<QRect> cellsOf(const QImage& paper, const QRect& line);

// Lines in reading order: each line after those above it in the columns they share; a column
// read down while its lines follow closely, then the topmost line left (of two about level, the
// left one) begins the next.
std::vector<QRect> inReadingOrder(const std::vector<QRect>& lines);

// Whether a line of a dark-on-light gray image (its rectangle in that image) looks like CJK
// rather than Latin script: a guess from the shape of its ink, to choose the engine that
// reads it first.
bool looksCJK(const QImage& gray, const QRect& line);

// Whether a line of a dark-on-light gray image (its rectangle in that image) holds nothing but
// square frames of one size, as the buttons of a title bar are: each piece of ink between blank
// columns is framed on all four sides, whatever it holds inside.
bool looksLikeButtons(const QImage& gray, const QRect& line);

// The factor for reading one line of Chinese again: small text gains more from enlarging than
// the whole image can afford.
double chineseLineScale(int lineHeight);

// The factor for reading one line of English on a page prepared at pageScale: an enlargement
// in half steps, as between them the dot of a dotted zero runs into its ring and reads as 6.
double englishLineScale(double pageScale);

// A line of a source image (its rectangle in source pixels), with a margin, scaled by factor
// and padded like prepare(); null when the rectangle misses the image.
QImage lineImage(const QImage& source, const QRect& line, double factor);

// Typical height of the text lines of a dark-on-light gray image, 0 when none is found; rules,
// borders, frames and grids are left out, so they cannot make it larger.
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
