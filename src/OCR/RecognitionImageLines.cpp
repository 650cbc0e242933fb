#include "OCR/RecognitionImage.h"

#include "OCR/InkShapes.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <vector>

// The lines of a prepared image: joined, cut, ordered and judged.
namespace RecognitionImage {
namespace {

using namespace InkShapes;

// Pieces of one surface far apart in one band are the cells of a table row or a form: their
// backgrounds differ less than this all the way between them.
constexpr int kSameSurface = 24;
// Pieces of a line share this much of the lower one's height, and stand at most kJoinGap line
// heights apart: a letter-spaced word gap is about two, the gap between columns or windows more.
constexpr double kJoinOverlap = 0.6;
constexpr double kJoinGap = 2.5;
// A line follows the one above it in its column when no more than this many line heights apart;
// further down, the next window or column that begins higher up comes first.
constexpr double kFollowingLines = 2.0;
// The strokes of a column: CJK characters are crossed by about two or more (written 1.9 and
// up from 13 px), Latin letters by one or two (1.8 at most in the fixtures, with digits).
constexpr double kCJKCrossings = 1.9;
// A button's frame: about square, its sides inked along most of their length, mostly hollow;
// the frames of one bar are of one size.
constexpr int kMinButtonSide = 6;
constexpr double kButtonSquare = 0.75;
constexpr double kButtonSide = 0.7;
constexpr double kButtonHollow = 0.6;
constexpr double kButtonGap = 0.25; // of a frame's width, between two buttons

// Cells of a row stand further apart than this many line heights; letter-spaced words less.
constexpr double kCellGap = 2.0;

} // namespace

std::vector<QRect> cellsOf(const QImage& paper, const QRect& line) {
    const QRect box = line.intersected(paper.rect());
    if (box.isEmpty())
        return {line};
    const int widest = std::max(8, int(kCellGap * line.height()));
    std::vector<QRect> cells;
    int start = box.left();
    int blankFrom = -1;
    for (int x = box.left(); x <= box.right() + 1; ++x) {
        bool blank = true;
        for (int y = box.top(); y <= box.bottom() && blank && x <= box.right(); ++y)
            blank = paper.constScanLine(y)[x] >= kDrawnBelow;
        if (x <= box.right() && blank) {
            blankFrom = blankFrom < 0 ? x : blankFrom;
            continue;
        }
        if (blankFrom >= 0 && x <= box.right() && x - blankFrom > widest && blankFrom > start) {
            cells.emplace_back(start, line.top(), blankFrom - start, line.height());
            start = x;
        }
        blankFrom = -1;
    }
    cells.emplace_back(start, line.top(), line.right() + 1 - start, line.height());
    return cells;
}

std::vector<QRect> joinedLines(const std::vector<QRect>& boxes, const SameSurface& oneSurface) {
    const auto besides = [&](const QRect& a, const QRect& b) {
        const int overlap = std::min(a.bottom(), b.bottom()) - std::max(a.top(), b.top()) + 1;
        const int gap = std::max(a.left(), b.left()) - std::min(a.right(), b.right()) - 1;
        const QRect& lower = a.height() <= b.height() ? a : b;
        const int low = lower.height();
        const int high = std::max(a.height(), b.height());
        // Most of both heights, so that a box of several lines joins none of them; or a mark
        // (a comma, a dash: small both ways) in the band of the other.
        const bool mark = 2 * low <= high && lower.width() <= high;
        const bool sameBand = overlap >= kJoinOverlap * low && (2 * overlap >= high || mark);
        return sameBand && (gap <= kJoinGap * high || (oneSurface && oneSurface(a, b)));
    };
    std::vector<QRect> lines = boxes;
    // Joined until nothing more joins: a line that grows may reach one it missed before.
    for (bool joined = true; joined;) {
        joined = false;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            for (std::size_t j = i + 1; j < lines.size(); ++j) {
                if (!besides(lines[i], lines[j]))
                    continue;
                lines[i] = lines[i].united(lines[j]);
                lines.erase(lines.begin() + std::ptrdiff_t(j));
                j = i;
                joined = true;
            }
        }
    }
    return lines;
}

bool oneSurface(const QImage& background, const QRect& a, const QRect& b) {
    if (background.isNull())
        return false;
    const QRect& left = a.left() <= b.left() ? a : b;
    const QRect& right = a.left() <= b.left() ? b : a;
    const int top = std::max(a.top(), b.top());
    const int bottom = std::min(a.bottom(), b.bottom());
    if (top > bottom)
        return false;
    const QRect bounds = background.rect();
    const QPoint from(left.right(), (top + bottom) / 2);
    const QPoint to(right.left(), (top + bottom) / 2);
    if (!bounds.contains(from) || !bounds.contains(to))
        return false;
    const uchar* row = background.constScanLine(from.y());
    const int level = row[from.x()];
    for (int x = from.x(); x <= to.x(); ++x)
        if (std::abs(row[x] - level) >= kSameSurface)
            return false;
    return true;
}

std::vector<QRect> textLines(const QImage& paper, const std::vector<QRect>& pieces, const QImage& background,
                             int lineHeight) {
    if (pieces.empty())
        return {};
    std::vector<int> heights;
    for (const QRect& piece : pieces)
        heights.push_back(piece.height());
    std::nth_element(heights.begin(), heights.begin() + std::ptrdiff_t(heights.size() / 2), heights.end());
    // The layout may take a whole table for one word: the lines measured in the image tell.
    const int usual =
        lineHeight > 0 ? std::min(heights[heights.size() / 2], lineHeight) : heights[heights.size() / 2];
    std::vector<QRect> cut;
    for (const QRect& piece : pieces) {
        const QRect box = piece.intersected(paper.rect());
        if (2 * box.height() <= 3 * usual) {
            cut.push_back(piece);
            continue;
        }
        int top = -1;
        for (int y = box.top(); y <= box.bottom() + 1; ++y) {
            bool ink = false;
            if (y <= box.bottom()) {
                const uchar* row = paper.constScanLine(y);
                for (int x = box.left(); x <= box.right() && !ink; ++x)
                    ink = row[x] < kDrawnBelow;
            }
            if (ink && top < 0)
                top = y;
            if (!ink && top >= 0) {
                cut.emplace_back(box.left(), top, box.width(), y - top);
                top = -1;
            }
        }
    }
    // Text the layout analysis passed over (it may leave out a column of letter-spaced text, or
    // the dots of a wide colon between two pieces): shapes no taller than a line that no piece
    // holds. After the pieces, so that the lines keep the layout's reading order.
    std::vector<int> shapeOf;
    for (const Extent& shape : drawnShapes(paper, shapeOf)) {
        const QRect box(shape.left, shape.top, shape.width(), shape.height());
        const bool held = std::any_of(pieces.begin(), pieces.end(),
                                      [&](const QRect& piece) { return piece.contains(box.center()); });
        if (!held && box.height() <= 2 * usual)
            cut.push_back(box);
    }
    // A title and its bar's buttons stand on one surface too, but are no one line.
    std::vector<QRect> lines = joinedLines(cut, [&](const QRect& a, const QRect& b) {
        return oneSurface(background, a, b) && !looksLikeButtons(paper, a) && !looksLikeButtons(paper, b);
    });
    // Specks that joined no line are no text.
    std::erase_if(lines, [&](const QRect& line) { return 3 * line.height() < usual; });
    return inReadingOrder(lines);
}

std::vector<QRect> inReadingOrder(const std::vector<QRect>& lines) {
    const std::size_t n = lines.size();
    const auto sharesColumns = [&](const QRect& a, const QRect& b) {
        return a.left() <= b.right() && b.left() <= a.right();
    };
    // a before b: a stands above b (its middle above b's top) in columns they share.
    const auto above = [&](std::size_t a, std::size_t b) {
        return sharesColumns(lines[a], lines[b]) && lines[a].center().y() < lines[b].top();
    };
    std::vector<int> waiting(n, 0);
    for (std::size_t a = 0; a < n; ++a)
        for (std::size_t b = 0; b < n; ++b)
            waiting[b] += a != b && above(a, b) ? 1 : 0;
    std::vector<QRect> out;
    std::vector<char> taken(n, 0);
    std::optional<std::size_t> last;
    while (out.size() < n) {
        // The next line of the same column, if it follows closely; otherwise the topmost line
        // free to go (of two about level, the left one): the next window or column.
        std::optional<std::size_t> next;
        for (std::size_t i = 0; i < n; ++i) {
            if (taken[i] || waiting[i] > 0 || !last)
                continue;
            const QRect& previous = lines[*last];
            const int gap = lines[i].top() - previous.bottom();
            if (sharesColumns(previous, lines[i]) && lines[i].top() > previous.center().y() &&
                gap <= kFollowingLines * std::max(previous.height(), lines[i].height()) &&
                (!next || lines[i].top() < lines[*next].top()))
                next = i;
        }
        for (std::size_t i = 0; i < n && !next; ++i) {
            if (taken[i] || waiting[i] > 0)
                continue;
            std::size_t best = i;
            for (std::size_t j = i + 1; j < n; ++j) {
                if (taken[j] || waiting[j] > 0)
                    continue;
                const QRect& a = lines[j];
                const QRect& b = lines[best];
                const bool level = 2 * std::abs(a.top() - b.top()) < std::min(a.height(), b.height());
                if (level ? a.left() < b.left() : a.top() < b.top())
                    best = j;
            }
            next = best;
        }
        taken[*next] = 1;
        out.push_back(lines[*next]);
        last = next;
        for (std::size_t b = 0; b < n; ++b)
            waiting[b] -= !taken[b] && above(*next, b) ? 1 : 0;
    }
    return out;
}

bool looksCJK(const QImage& gray, const QRect& line) {
    const QRect box = line.intersected(gray.rect());
    if (box.width() < 4 || box.height() < 4)
        return false;
    std::array<int, 256> counts{};
    for (int y = box.top(); y <= box.bottom(); ++y) {
        const uchar* row = gray.constScanLine(y);
        for (int x = box.left(); x <= box.right(); ++x)
            ++counts[row[x]];
    }
    // A tight box around dense characters can be half ink, so the paper is taken from the
    // lighter part of the levels rather than the median.
    const int background = percentile(counts, qint64(box.width()) * box.height(), 0.8);
    const int darkest =
        int(std::find_if(counts.begin(), counts.end(), [](int n) { return n > 0; }) - counts.begin());
    if (background - darkest < 40)
        return false;
    const int inkBelow = (background + darkest + 1) / 2;

    // Vertical runs of ink per column: each begins where the column above it was paper.
    qint64 runs = 0;
    qint64 inkColumns = 0;
    std::vector<uchar> above(std::size_t(box.width()), 0);
    std::vector<uchar> seen(std::size_t(box.width()), 0);
    for (int y = box.top(); y <= box.bottom(); ++y) {
        const uchar* row = gray.constScanLine(y) + box.left();
        for (int x = 0; x < box.width(); ++x) {
            const uchar ink = row[x] < inkBelow ? 1 : 0;
            runs += ink && !above[std::size_t(x)] ? 1 : 0;
            above[std::size_t(x)] = ink;
            seen[std::size_t(x)] |= ink;
        }
    }
    for (const uchar column : seen)
        inkColumns += column;
    return inkColumns > 0 && double(runs) / double(inkColumns) >= kCJKCrossings;
}

bool looksLikeButtons(const QImage& gray, const QRect& line) {
    // The layout may cut a frame's bottom off.
    const int reach = line.height() / 2;
    const QRect box = line.adjusted(-1, -reach, 1, reach).intersected(gray.rect());
    if (box.isEmpty())
        return false;
    const auto ink = [&](int x, int y) { return gray.constScanLine(y)[x] < kDrawnBelow; };
    const auto columnInked = [&](int x) {
        for (int y = box.top(); y <= box.bottom(); ++y)
            if (ink(x, y))
                return true;
        return false;
    };
    // Whether the piece of ink between columns left and right is a frame, and its size.
    const auto frame = [&](int left, int right) -> std::optional<QSize> {
        int top = -1, bottom = -1;
        for (int y = box.top(); y <= box.bottom(); ++y) {
            for (int x = left; x <= right; ++x) {
                if (ink(x, y)) {
                    top = top < 0 ? y : top;
                    bottom = y;
                    break;
                }
            }
        }
        const int width = right - left + 1;
        const int height = bottom - top + 1;
        if (top < 0 || std::min(width, height) < kMinButtonSide ||
            std::min(width, height) < kButtonSquare * std::max(width, height))
            return std::nullopt;
        // The share of the positions along a side with ink within two pixels of it.
        const auto along = [&](bool horizontal, int edge, int inward) {
            const int from = horizontal ? left : top;
            const int to = horizontal ? right : bottom;
            int inked = 0;
            for (int i = from; i <= to; ++i) {
                const bool hit = horizontal ? ink(i, edge) || ink(i, edge + inward)
                                            : ink(edge, i) || ink(edge + inward, i);
                inked += hit ? 1 : 0;
            }
            return double(inked) / (to - from + 1);
        };
        if (along(true, top, 1) < kButtonSide || along(true, bottom, -1) < kButtonSide ||
            along(false, left, 1) < kButtonSide || along(false, right, -1) < kButtonSide)
            return std::nullopt;
        int inside = 0;
        for (int y = top + 2; y <= bottom - 2; ++y)
            for (int x = left + 2; x <= right - 2; ++x)
                inside += ink(x, y) ? 1 : 0;
        if (inside > kButtonHollow * (width - 4) * (height - 4))
            return std::nullopt;
        return QSize(width, height);
    };
    std::vector<QSize> frames;
    int lastRight = -1;
    for (int x = box.left(); x <= box.right(); ++x) {
        if (!columnInked(x))
            continue;
        const int left = x;
        while (x + 1 <= box.right() && columnInked(x + 1))
            ++x;
        // A column of a window's border beside them.
        if (x - left + 1 <= 2)
            continue;
        const std::optional<QSize> size = frame(left, x);
        if (!size)
            return false;
        // Buttons stand apart; the framed characters of a word (回国, 田园) close together.
        if (lastRight >= 0 && left - lastRight - 1 < kButtonGap * size->width())
            return false;
        lastRight = x;
        frames.push_back(*size);
    }
    return !frames.empty() && std::all_of(frames.begin(), frames.end(), [&](const QSize& size) {
        return std::abs(size.width() - frames.front().width()) <= 2 &&
               std::abs(size.height() - frames.front().height()) <= 2;
    });
}

} // namespace RecognitionImage
