#include "OCR/RecognitionImage.h"

#include <QPainter>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace RecognitionImage {
namespace {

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
// The strokes of a column: CJK characters are crossed by about two or more (written 1.9 and
// up from 13 px), Latin letters by one or two (1.8 at most in the fixtures, with digits).
constexpr double kCJKCrossings = 1.9;

QImage flattenedGray(const QImage& image) {
    QImage flat(image.size(), QImage::Format_RGB32);
    flat.fill(Qt::white);
    {
        QPainter painter(&flat);
        painter.drawImage(0, 0, image);
    }
    return flat.convertToFormat(QImage::Format_Grayscale8);
}

std::array<int, 256> histogram(const QImage& gray) {
    std::array<int, 256> counts{};
    for (int y = 0; y < gray.height(); ++y) {
        const uchar* row = gray.constScanLine(y);
        for (int x = 0; x < gray.width(); ++x)
            ++counts[row[x]];
    }
    return counts;
}

// The level below which the share (0-1) of the pixels lies.
int percentile(const std::array<int, 256>& counts, qint64 total, double share) {
    qint64 seen = 0;
    for (int level = 0; level < 256; ++level) {
        seen += counts[level];
        if (double(seen) >= share * double(total))
            return level;
    }
    return 255;
}

int median(const std::array<int, 256>& counts, qint64 total) {
    return percentile(counts, total, 0.5);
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

} // namespace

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

    // Rows holding ink form bands; a band's height is about the height of its text line.
    std::vector<int> bands;
    int run = 0;
    for (int y = 0; y <= gray.height(); ++y) {
        int ink = 0;
        if (y < gray.height()) {
            const uchar* row = gray.constScanLine(y);
            for (int x = 0; x < gray.width(); ++x)
                ink += row[x] < inkBelow ? 1 : 0;
        }
        // Rules and frames are long and thin; a row of text holds a few strokes at least.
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
    std::nth_element(bands.begin(), bands.begin() + bands.size() / 2, bands.end());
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
    QImage gray = flattenedGray(image);
    if (isDarkBackground(gray))
        gray.invertPixels();
    prepared.source = gray;

    prepared.scale = scaleFor(typicalLineHeight(gray), gray.size());
    if (prepared.scale != 1.0) {
        const QSize size(std::max(1, int(std::lround(gray.width() * prepared.scale))),
                         std::max(1, int(std::lround(gray.height() * prepared.scale))));
        gray = gray.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }

    prepared.padding = kPadding;
    prepared.gray = padded(gray);
    return prepared;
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

double chineseLineScale(int lineHeight) {
    if (lineHeight <= 0)
        return 1.0;
    return std::clamp(double(kChineseLineHeight) / lineHeight, 1.0, kMaxChineseLineScale);
}

QImage lineImage(const QImage& source, const QRect& line, double factor) {
    // Room for the strokes the engine's box left out, without taking in the next line.
    const int margin = std::max(2, line.height() / 4);
    const QRect cut = line.adjusted(-margin, -margin, margin, margin).intersected(source.rect());
    if (cut.isEmpty() || !line.intersects(source.rect()))
        return {};
    const QSize size(std::max(1, int(std::lround(cut.width() * factor))),
                     std::max(1, int(std::lround(cut.height() * factor))));
    return padded(source.copy(cut).scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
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
