#pragma once

// Checks that a control shows its whole label, on a picture of the screen: where the label's
// ink lies, how wide the same text is when drawn alone, and whether a border line is there.
#include <QColor>
#include <QFont>
#include <QImage>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QWidget>

namespace LabelInk {

// Channels further apart than this count as another colour; antialiased edges of a glyph
// come closer to the background and are not ink.
constexpr int tolerance = 60;

bool differs(const QColor& a, const QColor& b, int within = tolerance);

// The widget's rectangle on the screen.
QRect onScreen(const QWidget& widget);

// The box around every pixel of the area that differs from the background; empty when none.
QRect inkBox(const QImage& shot, const QRect& area, const QColor& background);

// The box around the ink of the text drawn alone in the font, dark on light, with room all
// around: what the whole label looks like.
QRect textInk(const QString& text, const QFont& font);

// What keeps ink found on the screen from being a whole label: it must keep clearance pixels
// from the left and right sides, and, when the label is a text, be as wide and as high as the
// text drawn alone. Empty when it shows whole; name starts each fault.
QStringList inkFaults(const QRect& ink, int left, int right, int clearance, const QString& text, const QFont& font,
                      const QString& name);

// What keeps a text from showing whole inside a box on the screen: its ink against the
// background must be as wide and as high as the text drawn alone, and keep clearance pixels
// from the box's left and right sides. Empty when it shows whole; name starts each fault.
QStringList textFaults(const QImage& shot, const QRect& box, const QColor& background, const QString& text,
                       const QFont& font, int clearance, const QString& name);

// How many pixels of the column x between top and bottom (inclusive) differ from the colour.
int columnPixelsUnlike(const QImage& shot, int x, int top, int bottom, const QColor& colour);

// Saves the picture of the area for a person to look at, four times as large.
void saveEnlarged(const QImage& shot, const QRect& area, const QString& name);

} // namespace LabelInk
