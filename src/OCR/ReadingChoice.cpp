#include "OCR/ReadingChoice.h"

#include "OCR/RecognitionImage.h"

#include <QStringList>

#include <algorithm>
#include <numeric>

namespace ReadingChoice {
namespace {

// The plain reading must be this much surer to replace the prepared one: on a tie the
// preparation, which keeps word spaces and full-width marks, wins.
constexpr double kSurerBy = 3.0;
// Text found only by the plain reading: what the preparation erased as no text (a mark, a
// title bar's buttons) comes back read unsure, or as a single letter (a close box's "x").
constexpr double kSureAlone = 80.0;
constexpr int kFewestAlone = 2;
// Below this, a line of strokes and bars is a mark read as text (a mosaic, a brush stroke).
constexpr double kUnsureOfMarks = 70.0;
// A line read at least this sure by the preparation is not read again.
constexpr double kSureEnough = 85.0;
// A plain line is in the region of a prepared one when their intersection covers this much of
// it; one box covers another when it covers this much of the smaller.
constexpr double kOverlap = 0.5;

int characters(const QString& text) {
    return int(std::count_if(text.begin(), text.end(), [](QChar c) { return !c.isSpace(); }));
}

double area(const QRect& r) {
    return double(r.width()) * r.height();
}

// A line of the plain reading may span two windows side by side, or a table's row where the
// preparation has its cells: such a line is no one region with any of them, and neither reading
// replaces the other there. A plain line within a prepared one is (the preparation may take in
// too much round a line).
bool oneRegion(const QRect& prepared, const QRect& plain) {
    const QRect common = prepared.intersected(plain);
    return !common.isEmpty() && area(common) >= kOverlap * area(plain);
}

bool covers(const QRect& a, const QRect& b) {
    const QRect common = a.intersected(b);
    return !common.isEmpty() && area(common) >= kOverlap * std::min(area(a), area(b));
}

struct Sureness {
    double mean = 0;     // confidence weighted by characters; 0 without any
    double expected = 0; // characters read right, as far as the confidence tells
};

Sureness sureness(const std::vector<const Line*>& lines) {
    double weighted = 0;
    int count = 0;
    for (const Line* line : lines) {
        const int n = characters(line->text);
        weighted += n * line->sure;
        count += n;
    }
    return {count ? weighted / count : 0, weighted / 100};
}

// Plain lines side by side in one band joined left to right: the engine alone may read the cells
// of a row as lines of their own, where the preparation has the row.
std::vector<Line> inBands(std::vector<const Line*> lines) {
    std::stable_sort(lines.begin(), lines.end(),
                     [](const Line* a, const Line* b) { return a->box.left() < b->box.left(); });
    std::vector<Line> bands;
    for (const Line* line : lines) {
        const auto band = std::find_if(bands.begin(), bands.end(), [&](const Line& b) {
            const int overlap =
                std::min(b.box.bottom(), line->box.bottom()) - std::max(b.box.top(), line->box.top()) + 1;
            return 2 * overlap >= std::min(b.box.height(), line->box.height());
        });
        if (band == bands.end()) {
            bands.push_back(*line);
            continue;
        }
        const int before = characters(band->text);
        const int added = characters(line->text);
        band->text = RecognitionImage::joinCJK(band->text + u' ' + line->text);
        band->sure = before + added > 0 ? (band->sure * before + line->sure * added) / (before + added) : 0;
        band->box = band->box.united(line->box);
    }
    std::stable_sort(bands.begin(), bands.end(),
                     [](const Line& a, const Line& b) { return a.box.top() < b.box.top(); });
    return bands;
}

} // namespace

bool isMarkReading(const Line& line) {
    // What the engine makes of strokes, bars and blocks.
    static const QString kStrokes = QStringLiteral("一二~-_—=|'\".,·:;°1lI");
    return line.sure < kUnsureOfMarks && std::all_of(line.text.begin(), line.text.end(), [](QChar c) {
               return c.isSpace() || kStrokes.contains(c);
           });
}

QString withoutRules(const QString& line) {
    QStringList words;
    for (QString word : line.split(u' ', Qt::SkipEmptyParts)) {
        while (word.startsWith(u'|'))
            word.remove(0, 1);
        while (word.endsWith(u'|'))
            word.chop(1);
        if (!word.isEmpty())
            words << word;
    }
    return words.join(u' ');
}

std::vector<QRect> unsureRegions(const std::vector<Line>& prepared, const QRect& picture) {
    std::vector<QRect> regions;
    for (const Line& line : prepared) {
        if (line.text.isEmpty() || line.sure >= kSureEnough)
            continue;
        const int margin = line.box.height();
        regions.push_back(line.box.adjusted(-margin, -margin, margin, margin).intersected(picture));
    }
    // Merged until none overlaps another: a region that grows may reach one it missed.
    for (bool merged = true; merged;) {
        merged = false;
        for (std::size_t i = 0; i < regions.size(); ++i) {
            for (std::size_t j = i + 1; j < regions.size(); ++j) {
                if (!regions[i].intersects(regions[j]))
                    continue;
                regions[i] = regions[i].united(regions[j]);
                regions.erase(regions.begin() + std::ptrdiff_t(j));
                j = i;
                merged = true;
            }
        }
    }
    std::erase_if(regions, [](const QRect& r) { return r.isEmpty(); });
    return regions;
}

std::vector<Line> surer(const std::vector<Line>& prepared, const std::vector<Line>& plain) {
    // Groups: connected through overlapping boxes across the two readings. Indices 0..n-1 are
    // the prepared lines, n.. the plain ones.
    const std::size_t n = prepared.size();
    std::vector<std::size_t> group(n + plain.size());
    std::iota(group.begin(), group.end(), 0);
    const auto find = [&](std::size_t i) {
        while (group[i] != i)
            i = group[i] = group[group[i]];
        return i;
    };
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < plain.size(); ++j)
            if (oneRegion(prepared[i].box, plain[j].box))
                group[std::max(find(i), find(n + j))] = std::min(find(i), find(n + j));

    std::vector<Line> out;
    std::vector<char> done(group.size(), 0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t root = find(i);
        if (done[root])
            continue;
        done[root] = 1;
        std::vector<const Line*> ours, theirs;
        for (std::size_t k = 0; k < n; ++k)
            if (find(k) == root && !prepared[k].text.isEmpty() && !isMarkReading(prepared[k]))
                ours.push_back(&prepared[k]);
        for (std::size_t j = 0; j < plain.size(); ++j)
            if (find(n + j) == root && characters(plain[j].text) > 0)
                theirs.push_back(&plain[j]);
        const Sureness ourSure = sureness(ours);
        const Sureness theirSure = sureness(theirs);
        // Surer, and not by reading less: text the plain reading misses counts as unsure.
        const bool plainWins = !theirs.empty() && theirSure.mean > ourSure.mean + kSurerBy &&
                               theirSure.expected >= ourSure.expected &&
                               (!ours.empty() || theirSure.mean >= kSureAlone);
        if (!plainWins) {
            for (const Line* line : ours)
                out.push_back(*line);
            continue;
        }
        for (Line& line : inBands(theirs))
            out.push_back(std::move(line));
    }
    // Plain lines that overlap none of the prepared ones (every group holding one is done), in
    // their place from the top.
    for (std::size_t j = 0; j < plain.size(); ++j) {
        const std::size_t root = find(n + j);
        if (done[root] || characters(plain[j].text) < kFewestAlone || plain[j].sure < kSureAlone)
            continue;
        const bool covered = std::any_of(prepared.begin(), prepared.end(),
                                         [&](const Line& line) { return covers(line.box, plain[j].box); });
        if (covered)
            continue;
        const int middle = plain[j].box.center().y();
        const auto before =
            std::find_if(out.begin(), out.end(), [&](const Line& line) { return line.box.top() > middle; });
        out.insert(before, plain[j]);
    }
    return out;
}

} // namespace ReadingChoice
