#include "OCR/RecognitionImage.h"

#include "OCR/InkShapes.h"

#include <QPainter>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <optional>
#include <vector>

namespace RecognitionImage {
namespace {

using namespace InkShapes;

// UI text is read unscaled when its lines are 16-26 px high and brought to 20 px otherwise.
// Enlarging 15-16 px text to a 28 px line lost English word spaces ("foxjumps") without
// reading Chinese any better; see the OCR benchmark.
constexpr int kTargetLineHeight = 20;
constexpr int kReadableMin = 16;
constexpr int kReadableMax = 26;
// Keeps the prepared image (and the engine's memory) bounded on very large screenshots.
constexpr double kMaxPreparedPixels = 24e6;
constexpr int kPadding = 12;
// Chinese lines are read again at about three times the size of ordinary 14-16 px screen text:
// the strokes of small characters survive the engine's thresholding only when enlarged.
constexpr int kChineseLineHeight = 30;
constexpr double kMaxChineseLineScale = 4.0;
// Neighbouring pixels closer than this are one flat area (a gradient of a title bar too).
constexpr int kFlatStep = 3;
// Flat areas this big are backgrounds: a window, a desktop, a bar, the inside of a letter's
// loop, a block of a mosaic. A letter's own strokes are thinner than kMinBackgroundSide.
constexpr int kMinBackgroundArea = 48;
constexpr int kMinBackgroundSide = 6;
constexpr int kLargeBackgroundArea = 1024;
constexpr int kMinBackgroundThickness = 5;
constexpr double kSolidBackground = 0.6; // share of its box a smaller background fills
// Marks: long and thin (a border or a rule: kThinRatio times as long as it is thick), or large
// and hollow (a frame, an arrow: less than kHollowFill of its box). Long and large are measured
// in line heights of the text, so that the strokes of a heading are no rule: no stroke of a
// character is longer than its line, and a heading twice the height of the text is rare.
constexpr double kRuleLines = 2.0;
constexpr int kMinRuleLength = 16;
// Straight runs of ink are rules from this many line heights on: a frame drawn round a word is
// about as long as the word.
constexpr double kRunLines = 2.5;
constexpr int kMinRunLength = 24;
constexpr int kMinFrameSide = 4; // the shortest side of a frame joined to a rule at a corner
// Solid ink, the core of a stroke rather than its soft edge; and any ink that shows.
constexpr int kSolidInkBelow = 128;
constexpr int kFaintInkBelow = 240;
constexpr int kFaintRunSolid = 10; // a faint rule has less than a tenth of solid ink
constexpr int kThinRatio = 8;
constexpr int kMaxRuleWidth = 4; // thicker, only a solid strip (a cut edge of a desktop) is one
constexpr double kSolidRule = 0.8;
constexpr double kHollowFill = 0.2;
// A line height assumed when no text is found to measure.
constexpr int kFallbackLineHeight = 16;
// Ink of a colour (its channels this far apart) is an annotation's when it draws a mark: the
// editor's inks are bright, text is mostly grey.
constexpr int kColourfulFrom = 60;
// Colours count beside the gray level: red notes on the editor's dark backing are as light as it.
constexpr double kColourWeight = 0.75;

QImage flattened(const QImage& image) {
    QImage flat(image.size(), QImage::Format_RGB32);
    flat.fill(Qt::white);
    {
        QPainter painter(&flat);
        painter.drawImage(0, 0, image);
    }
    return flat;
}

// How far apart the channels of each pixel of an RGB32 image are: 0 for grey.
QImage colourfulness(const QImage& rgb) {
    QImage out(rgb.size(), QImage::Format_Grayscale8);
    for (int y = 0; y < rgb.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
        uchar* to = out.scanLine(y);
        for (int x = 0; x < rgb.width(); ++x) {
            const int r = qRed(row[x]), g = qGreen(row[x]), b = qBlue(row[x]);
            to[x] = uchar(std::max({r, g, b}) - std::min({r, g, b}));
        }
    }
    return out;
}

// The image on a border of its own background colour (text touching the edge reads badly).
QImage padded(const QImage& gray) {
    const int background = median(histogram(gray), qint64(gray.width()) * gray.height());
    QImage out(gray.width() + 2 * kPadding, gray.height() + 2 * kPadding, QImage::Format_Grayscale8);
    out.fill(QColor(background, background, background));
    QPainter painter(&out);
    painter.drawImage(kPadding, kPadding, gray);
    return out;
}

// A shape that may be text: neither long and thin (a rule, a border) nor large and hollow (a
// frame, a grid), whatever its size.
bool mayBeText(const Extent& e) {
    const int longSide = std::max(e.width(), e.height());
    const int shortSide = std::min(e.width(), e.height());
    const bool thin = longSide >= 12 && shortSide * kThinRatio <= longSide;
    const bool hollow = longSide >= 24 && e.fill() < kHollowFill;
    return !thin && !hollow;
}

// Whitens straight runs of ink (darker than inkBelow) at least minLength long and at most kMaxRuleWidth
// thick, with the soft edge beside them: rules, borders and the sides of a frame drawn so close to the text
// that it touches a letter, which makes it one shape with the text. The runs of both directions are found
// before any is erased: erasing the rows first would cut the columns of a grid into pieces of a row's height.
void eraseStraightRuns(QImage& paper, int minLength, int inkBelow) {
    const int width = paper.width();
    const int height = paper.height();
    const auto solid = [&](int x, int y) { return paper.constScanLine(y)[x] < inkBelow; };
    // A run inside a shape that may be text (no frame, no grid) is a stroke unless it runs along
    // a row much longer than the shape is high (an underline, a tight frame): the bars of a
    // heading's large characters, even where they touch, are no rule.
    std::vector<int> shapeOf;
    const std::vector<Extent> shapes = drawnShapes(paper, shapeOf);
    const auto isRule = [&](int x, int y, int length, bool rows) {
        // The shape of its first drawn pixel: a faint run may begin in a letter's soft edge.
        int shape = -1;
        int solidInk = 0;
        for (int i = 0; i < length; ++i) {
            const int at = rows ? y * width + x + i : (y + i) * width + x;
            if (shape < 0)
                shape = shapeOf[std::size_t(at)];
            solidInk += paper.constScanLine(at / width)[at % width] < kSolidInkBelow ? 1 : 0;
        }
        // A faint run through solid ink is the soft edges of a line of small letters that touch.
        if (inkBelow > kSolidInkBelow && solidInk * kFaintRunSolid > length)
            return false;
        if (shape < 0 || !mayBeText(shapes[std::size_t(shape)]))
            return true;
        // Along a column, within the height of the text: the long stroke of a narrow radical.
        return rows && length >= kRunLines * shapes[std::size_t(shape)].height();
    };
    // Bit 1: in a run along a row; bit 2: along a column.
    std::vector<uchar> runs(std::size_t(width) * height, 0);
    for (const bool rows : {true, false}) {
        const int lines = rows ? height : width;
        const int length = rows ? width : height;
        const uchar bit = rows ? 1 : 2;
        for (int line = 0; line < lines; ++line) {
            int start = -1;
            for (int i = 0; i <= length; ++i) {
                const bool ink = i < length && (rows ? solid(i, line) : solid(line, i));
                if (ink && start < 0)
                    start = i;
                if (ink || start < 0)
                    continue;
                if (i - start >= minLength &&
                    isRule(rows ? start : line, rows ? line : start, i - start, rows))
                    for (int j = start; j < i; ++j)
                        runs[rows ? std::size_t(line * width + j) : std::size_t(j * width + line)] |= bit;
                start = -1;
            }
        }
    }
    // The sides of a frame shorter than a rule (a text field's ends): runs of any length that
    // begin or end at an end of a long run across them, as a corner joins two sides.
    std::vector<uchar> corner(std::size_t(width) * height, 0);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const uchar bits = runs[std::size_t(y * width + x)];
            const bool rowEnd = (bits & 1) && (x == 0 || !(runs[std::size_t(y * width + x - 1)] & 1) ||
                                               x + 1 == width || !(runs[std::size_t(y * width + x + 1)] & 1));
            const bool columnEnd =
                (bits & 2) && (y == 0 || !(runs[std::size_t((y - 1) * width + x)] & 2) || y + 1 == height ||
                               !(runs[std::size_t((y + 1) * width + x)] & 2));
            corner[std::size_t(y * width + x)] = uchar((rowEnd ? 1 : 0) | (columnEnd ? 2 : 0));
        }
    }
    const auto nearCorner = [&](int x, int y, uchar of) {
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                if (x + dx >= 0 && x + dx < width && y + dy >= 0 && y + dy < height &&
                    (corner[std::size_t((y + dy) * width + x + dx)] & of))
                    return true;
        return false;
    };
    for (const bool rows : {true, false}) {
        const int lines = rows ? height : width;
        const int length = rows ? width : height;
        const uchar bit = rows ? 1 : 2;
        const uchar across = rows ? 2 : 1;
        const auto at = [&](int line, int i) { return rows ? QPoint(i, line) : QPoint(line, i); };
        for (int line = 0; line < lines; ++line) {
            int start = -1;
            for (int i = 0; i <= length; ++i) {
                const QPoint p = at(line, std::min(i, length - 1));
                const bool ink = i < length && solid(p.x(), p.y());
                if (ink && start < 0)
                    start = i;
                if (ink || start < 0)
                    continue;
                const QPoint first = at(line, start);
                const QPoint last = at(line, i - 1);
                if (i - start >= kMinFrameSide && i - start < minLength &&
                    (nearCorner(first.x(), first.y(), across) || nearCorner(last.x(), last.y(), across)))
                    for (int j = start; j < i; ++j)
                        runs[std::size_t(at(line, j).y() * width + at(line, j).x())] |= bit;
                start = -1;
            }
        }
    }
    // Runs of one direction side by side make a band: thin, it is a rule; thick, the stroke of a
    // large letter or a solid bar (whose shape eraseMarks judges). The band's thickness is taken
    // across each run, where it lies.
    for (const bool rows : {true, false}) {
        const uchar bit = rows ? 1 : 2;
        const int lines = rows ? width : height; // across the runs
        const int length = rows ? height : width;
        const auto index = [&](int line, int i) { return rows ? i * width + line : line * width + i; };
        for (int line = 0; line < lines; ++line) {
            for (int i = 0; i < length;) {
                if (!(runs[std::size_t(index(line, i))] & bit)) {
                    ++i;
                    continue;
                }
                int end = i;
                while (end < length && (runs[std::size_t(index(line, end))] & bit))
                    ++end;
                if (end - i <= kMaxRuleWidth) {
                    // The band and the soft edge on both sides.
                    for (int j = i - 1; j <= end; ++j) {
                        if (j < 0 || j >= length)
                            continue;
                        const int at = index(line, j);
                        uchar& pixel = paper.scanLine(at / width)[at % width];
                        if ((j >= i && j < end) || pixel >= kSolidInkBelow)
                            pixel = 255;
                    }
                }
                i = end;
            }
        }
    }
}

} // namespace

namespace {

struct Paper {
    QImage ink;        // dark on light
    QImage background; // the gray level of the nearest flat background of every pixel
};

// See inkOnPaper(); rgb is Format_RGB32.
Paper paperOf(const QImage& rgb) {
    const int width = rgb.width();
    const int height = rgb.height();
    if (width == 0 || height == 0)
        return {};
    const auto colour = [&](int i) {
        return reinterpret_cast<const QRgb*>(rgb.constScanLine(i / width))[i % width];
    };
    const auto near = [](QRgb a, QRgb b) {
        return std::abs(qRed(a) - qRed(b)) <= kFlatStep && std::abs(qGreen(a) - qGreen(b)) <= kFlatStep &&
               std::abs(qBlue(a) - qBlue(b)) <= kFlatStep;
    };

    // Flat areas: neighbours of nearly the same colour.
    PixelSets sets(std::size_t(width) * height);
    for (int y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
        const auto* below =
            y + 1 < height ? reinterpret_cast<const QRgb*>(rgb.constScanLine(y + 1)) : nullptr;
        for (int x = 0; x < width; ++x) {
            if (x + 1 < width && near(row[x], row[x + 1]))
                sets.unite(y * width + x, y * width + x + 1);
            if (below && near(row[x], below[x]))
                sets.unite(y * width + x, (y + 1) * width + x);
        }
    }
    std::vector<int> area;
    const std::vector<Extent> flats = extents(sets, width, height, area, [](int) { return true; });
    // The pixels of each flat area that touch another: its edge, outside and round its holes.
    std::vector<int> edge(flats.size(), 0);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int own = area[std::size_t(y * width + x)];
            const bool inner = (x == 0 || area[std::size_t(y * width + x - 1)] == own) &&
                               (x + 1 == width || area[std::size_t(y * width + x + 1)] == own) &&
                               (y == 0 || area[std::size_t((y - 1) * width + x)] == own) &&
                               (y + 1 == height || area[std::size_t((y + 1) * width + x)] == own);
            edge[std::size_t(own)] += inner ? 0 : 1;
        }
    }
    std::vector<char> backgrounds(flats.size(), 0);
    for (std::size_t flat = 0; flat < flats.size(); ++flat) {
        const Extent& e = flats[flat];
        // A large one is thick on average: a frame drawn round the text, or the rules of a
        // table, all one area, are no background. Its mean thickness is twice its area over
        // its edge.
        const bool thick = 2 * e.area >= kMinBackgroundThickness * edge[flat];
        backgrounds[flat] = e.area >= kMinBackgroundArea &&
                            std::min(e.width(), e.height()) >= kMinBackgroundSide &&
                            ((e.area >= kLargeBackgroundArea && thick) || e.fill() >= kSolidBackground);
    }

    // Every other pixel takes the colour of the nearest background pixel, found breadth first.
    std::vector<QRgb> background(std::size_t(width) * height, 0);
    std::vector<uchar> known(std::size_t(width) * height, 0);
    std::vector<int> queue = sets.release();
    std::size_t tail = 0;
    for (int i = 0; i < width * height; ++i) {
        if (backgrounds[std::size_t(area[std::size_t(i)])]) {
            background[std::size_t(i)] = colour(i);
            known[std::size_t(i)] = 1;
            queue[tail++] = i;
        }
    }
    if (tail == 0)
        return {};
    for (std::size_t head = 0; head < tail; ++head) {
        const int i = queue[head];
        const int x = i % width;
        const int neighbours[] = {x > 0 ? i - 1 : -1, x + 1 < width ? i + 1 : -1, i - width,
                                  i + width < width * height ? i + width : -1};
        for (const int n : neighbours) {
            if (n < 0 || known[std::size_t(n)])
                continue;
            known[std::size_t(n)] = 1;
            background[std::size_t(n)] = background[std::size_t(i)];
            queue[tail++] = n;
        }
    }

    Paper paper{QImage(width, height, QImage::Format_Grayscale8),
                QImage(width, height, QImage::Format_Grayscale8)};
    for (int y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
        uchar* out = paper.ink.scanLine(y);
        uchar* level = paper.background.scanLine(y);
        for (int x = 0; x < width; ++x) {
            const QRgb behind = background[std::size_t(y * width + x)];
            const int gray = std::abs(qGray(row[x]) - qGray(behind));
            const int channels =
                std::max({std::abs(qRed(row[x]) - qRed(behind)), std::abs(qGreen(row[x]) - qGreen(behind)),
                          std::abs(qBlue(row[x]) - qBlue(behind))});
            const int difference = std::max(gray, int(kColourWeight * channels));
            out[x] = uchar(255 - std::min(255, difference));
            level[x] = uchar(qGray(behind));
        }
    }
    return paper;
}

} // namespace

QImage plainPicture(const QImage& image) {
    return flattened(image).convertToFormat(QImage::Format_RGB888);
}

QImage inkOnPaper(const QImage& image) {
    return paperOf(image.convertToFormat(QImage::Format_RGB32)).ink;
}

void eraseMarks(QImage& paper, const QImage& colourful) {
    const int width = paper.width();
    const int height = paper.height();
    if (width == 0 || height == 0)
        return;
    const int measured = typicalLineHeight(paper);
    const int lineHeight = measured > 0 ? measured : kFallbackLineHeight;
    // Straight runs first: a frame that touches a letter would otherwise go with it.
    const int runLength = std::max(kMinRunLength, int(kRunLines * lineHeight));
    eraseStraightRuns(paper, runLength, kSolidInkBelow);
    // Then faint ones, the light gray grid of a spreadsheet, once the soft edges of the solid
    // ones are gone.
    eraseStraightRuns(paper, runLength, kFaintInkBelow);
    std::vector<int> shapeOf;
    const std::vector<Extent> shapes = drawnShapes(paper, shapeOf);
    const int minLength = std::max(kMinRuleLength, int(kRuleLines * lineHeight));
    const bool withColour = colourful.size() == paper.size();
    const auto colourAt = [&](int x, int y) {
        return withColour && colourful.constScanLine(y)[x] >= kColourfulFrom;
    };

    // The solid ink of every shape, coloured and grey: a shape holding much of both is a mark in
    // colour touching text, and only its colour goes.
    std::vector<int> colouredInk(shapes.size(), 0), greyInk(shapes.size(), 0);
    if (withColour) {
        for (int y = 0; y < height; ++y) {
            const uchar* row = paper.constScanLine(y);
            for (int x = 0; x < width; ++x) {
                const int shape = shapeOf[std::size_t(y * width + x)];
                if (shape >= 0 && row[x] < kSolidInkBelow)
                    ++(colourAt(x, y) ? colouredInk : greyInk)[std::size_t(shape)];
            }
        }
    }
    enum class Erase { none, colour, all };
    std::vector<Erase> erase(shapes.size(), Erase::none);
    for (std::size_t i = 0; i < shapes.size(); ++i) {
        const Extent& e = shapes[i];
        const int longSide = std::max(e.width(), e.height());
        const int shortSide = std::min(e.width(), e.height());
        // A line of small text whose letters touch is long and thin too, but neither this thin
        // nor this solid.
        // A thick one is a solid strip (a cut edge of a desktop) longer than any stroke: the
        // bar of a bold "一" in a heading is as thick.
        const bool rule =
            longSide >= minLength && shortSide * kThinRatio <= longSide &&
            (shortSide <= kMaxRuleWidth || (e.fill() >= kSolidRule && longSide >= 2 * minLength));
        const int solid = colouredInk[i] + greyInk[i];
        const bool coloured = solid > 0 && colouredInk[i] * 2 >= solid;
        // The parts of a large character (广 of a heading's 度) are hollow too: in gray, only a
        // frame larger than any of them is a mark; the editor's marks are in colour.
        const bool hollow = longSide >= (coloured ? 1 : 2) * minLength && e.fill() < kHollowFill;
        const bool mixed = solid > 0 && colouredInk[i] * 6 >= solid && greyInk[i] * 6 >= solid;
        // A numbered badge: a solid disc of colour about a line high.
        const bool badge =
            coloured && e.fill() >= 0.6 && shortSide * 4 >= longSide * 3 && shortSide * 5 >= lineHeight * 4;
        if (mixed)
            erase[i] = Erase::colour;
        else if (rule || hollow || badge)
            erase[i] = Erase::all;
    }
    for (int y = 0; y < height; ++y) {
        uchar* row = paper.scanLine(y);
        for (int x = 0; x < width; ++x) {
            const int shape = shapeOf[std::size_t(y * width + x)];
            if (shape < 0)
                continue;
            const Erase how = erase[std::size_t(shape)];
            if (how == Erase::all || (how == Erase::colour && colourAt(x, y)))
                row[x] = 255;
        }
    }
}

bool isDarkBackground(const QImage& gray) {
    const qint64 total = qint64(gray.width()) * gray.height();
    if (total == 0)
        return false;
    return median(histogram(gray), total) < 110;
}

int typicalLineHeight(const QImage& gray) {
    const qint64 total = qint64(gray.width()) * gray.height();
    if (total == 0)
        return 0;
    const int background = median(histogram(gray), total);
    const int inkBelow = std::max(0, background - 60);

    // Rules, borders, frames and grids are no text, at any size: left out before measuring, they
    // can neither ink every row of a table nor make one band of it.
    std::vector<int> shapeOf;
    const std::vector<Extent> shapes = shapesBelow(gray, inkBelow, shapeOf);
    std::vector<uchar> text(shapes.size());
    for (std::size_t i = 0; i < shapes.size(); ++i)
        text[i] = mayBeText(shapes[i]) ? 1 : 0;

    // Rows holding ink form bands; a band's height is about the height of its text line.
    std::vector<int> bands;
    int run = 0;
    for (int y = 0; y <= gray.height(); ++y) {
        int ink = 0;
        if (y < gray.height()) {
            for (int x = 0; x < gray.width(); ++x) {
                const int shape = shapeOf[std::size_t(y * gray.width() + x)];
                ink += shape >= 0 && text[std::size_t(shape)] ? 1 : 0;
            }
        }
        if (ink >= 2) {
            ++run;
        } else if (run > 0) {
            if (run >= 4 && run <= 400)
                bands.push_back(run);
            run = 0;
        }
    }
    if (bands.empty())
        return 0;
    std::nth_element(bands.begin(), bands.begin() + std::ptrdiff_t(bands.size() / 2), bands.end());
    return bands[bands.size() / 2];
}

double scaleFor(int lineHeight, QSize size) {
    if (lineHeight <= 0 || (lineHeight >= kReadableMin && lineHeight <= kReadableMax))
        return 1.0;
    double factor = std::clamp(double(kTargetLineHeight) / lineHeight, 0.5, 4.0);
    const double pixels = double(size.width()) * size.height();
    if (pixels > 0 && pixels * factor * factor > kMaxPreparedPixels)
        factor = std::max(std::min(1.0, factor), std::sqrt(kMaxPreparedPixels / pixels));
    return factor;
}

Prepared prepare(const QImage& image) {
    Prepared prepared;
    const QImage flat = flattened(image);
    Paper paper = paperOf(flat);
    QImage gray = paper.ink;
    if (gray.isNull()) {
        // No background to measure against: one decision for the whole picture.
        gray = flat.convertToFormat(QImage::Format_Grayscale8);
        if (isDarkBackground(gray))
            gray.invertPixels();
    }
    eraseMarks(gray, colourfulness(flat));
    prepared.source = gray;
    prepared.background = paper.background;

    // Measured again on the erased paper: a mark touching text shifts the rows' bands, and the
    // measure taken before the erasing reads annotated pictures worse.
    prepared.lineHeight = typicalLineHeight(gray);
    prepared.scale = scaleFor(prepared.lineHeight, gray.size());
    if (prepared.scale != 1.0) {
        const QSize size(std::max(1, int(std::lround(gray.width() * prepared.scale))),
                         std::max(1, int(std::lround(gray.height() * prepared.scale))));
        gray = gray.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }

    prepared.padding = kPadding;
    prepared.gray = padded(gray);
    return prepared;
}

double chineseLineScale(int lineHeight) {
    if (lineHeight <= 0)
        return 1.0;
    return std::clamp(double(kChineseLineHeight) / lineHeight, 1.0, kMaxChineseLineScale);
}

double englishLineScale(double pageScale) {
    return pageScale > 1.0 ? std::round(pageScale * 2) / 2 : pageScale;
}

QImage lineImage(const QImage& source, const QRect& line, double factor) {
    // Room for the strokes the engine's box left out, without taking in the next line.
    const int margin = std::max(2, line.height() / 4);
    const QRect cut = line.adjusted(-margin, -margin, margin, margin).intersected(source.rect());
    if (cut.isEmpty() || !line.intersects(source.rect()))
        return {};
    const QImage piece = source.copy(cut);
    const QSize size(std::max(1, int(std::lround(piece.width() * factor))),
                     std::max(1, int(std::lround(piece.height() * factor))));
    return padded(piece.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
}

bool isCJK(char32_t c) {
    return (c >= 0x2E80 && c <= 0x2FDF)    // radicals
           || (c >= 0x3000 && c <= 0x303F) // CJK punctuation
           || (c >= 0x3040 && c <= 0x30FF) // kana
           || (c >= 0x3400 && c <= 0x4DBF) // extension A
           || (c >= 0x4E00 && c <= 0x9FFF) // unified ideographs
           || (c >= 0xF900 && c <= 0xFAFF) // compatibility ideographs
           || (c >= 0xFE30 && c <= 0xFE4F) // compatibility forms
           || (c >= 0xFF00 && c <= 0xFFEF) // full-width forms
           || (c >= 0x20000 && c <= 0x3FFFF);
}

QString fullWidthPunctuation(const QString& line) {
    static constexpr struct {
        uint ascii;
        uint full;
    } kForms[] = {{',', 0xFF0C}, {':', 0xFF1A}, {';', 0xFF1B}, {'?', 0xFF1F},
                  {'!', 0xFF01}, {'(', 0xFF08}, {')', 0xFF09}};
    const auto formOf = [](uint c) {
        return std::find_if(std::begin(kForms), std::end(kForms),
                            [&](const auto& f) { return f.ascii == c; });
    };
    QList<uint> points = line.toUcs4();
    for (qsizetype i = 0; i < points.size(); ++i) {
        const auto form = formOf(points[i]);
        if (form == std::end(kForms))
            continue;
        // The nearest characters on both sides, past any spaces; the left one may already be
        // a widened mark, so "你好(世界)" chains, and the right one past other marks, so the
        // ") :" of "重要) : 请" widens as a whole.
        qsizetype before = i - 1;
        while (before >= 0 && QChar::isSpace(points[before]))
            --before;
        qsizetype after = i + 1;
        while (after < points.size() &&
               (QChar::isSpace(points[after]) || formOf(points[after]) != std::end(kForms)))
            ++after;
        if (before < 0 || !isCJK(points[before]))
            continue;
        // A Chinese sentence ends in a full-width mark; a colon at the end may lead to anything.
        const bool endsSentence = after == points.size() && (form->ascii == '!' || form->ascii == '?');
        if (endsSentence || (after < points.size() && isCJK(points[after])))
            points[i] = form->full;
    }
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()), points.size());
}

QString joinCJK(const QString& line) {
    const QList<uint> points = fullWidthPunctuation(line.trimmed()).toUcs4();
    QList<uint> out;
    out.reserve(points.size());
    for (qsizetype i = 0; i < points.size(); ++i) {
        const uint c = points[i];
        if (QChar::isSpace(c) && !out.isEmpty() && isCJK(out.last())) {
            qsizetype next = i;
            while (next < points.size() && QChar::isSpace(points[next]))
                ++next;
            if (next < points.size() && isCJK(points[next])) {
                i = next - 1;
                continue;
            }
        }
        out.append(c);
    }
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(out.constData()), out.size());
}

} // namespace RecognitionImage
