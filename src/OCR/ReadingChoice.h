#pragma once

#include <QRect>
#include <QString>

#include <vector>

// The choice between two readings of one picture: Larkspan's, from the prepared image line by
// line, and the engine's own on the plain picture. The preparation is a means, not the result:
// wherever the plain reading is surer, it is taken. Plain functions, so the choice can be tested
// without an engine.
namespace ReadingChoice {

struct Line {
    QRect box;       // in pixels of the picture
    QString text;    // empty when nothing was read (or it was dropped)
    double sure = 0; // the engine's confidence in the text, 0-100
};

// A line of the plain reading without the rules it read as "|": the engine alone reads the
// rules of a table and the ends of a text field as bars at the ends of words.
QString withoutRules(const QString& line);

// Where the plain reading is worth its time: round the prepared lines read with less than a sure
// confidence, a line height of margin on every side, overlapping ones merged, within the
// picture. Lines read sure and lines dropped (empty) need none.
std::vector<QRect> unsureRegions(const std::vector<Line>& prepared, const QRect& picture);

// Whether a prepared line is a mark read as text: nothing but strokes and bars (一, ~, _, |),
// read unsure. Such lines are dropped.
bool isMarkReading(const Line& line);

// The lines of both readings grouped where their boxes overlap; in each group the plain lines
// replace the prepared ones when they are surer by more than a few points (characters weigh,
// not lines). Plain lines where the prepared reading found nothing are taken only when quite
// sure, in their place from the top: the preparation drops marks on purpose. Lines come back in
// the prepared reading's order, without empty ones.
std::vector<Line> surer(const std::vector<Line>& prepared, const std::vector<Line>& plain);

} // namespace ReadingChoice
