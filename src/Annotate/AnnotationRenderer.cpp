/*
 * Paints annotations in image coordinates and produces the pixelated patches that mosaics show. A
 * drawing pass goes through the list from bottom to top: ordinary annotations are dispatched by
 * kind to the small painting helpers, while a mosaic is looked up in the patch cache and pixelated
 * only when it is missing there. Pixelating reads the 32-bit copy of the base image and, where
 * earlier annotations reach into the box, first paints them over a cut-out of it. Those nested
 * annotations go through the same dispatch, with mosaics reduced to dashed boxes, so pixelation
 * never calls itself.
 */
#include "Annotate/AnnotationRenderer.h"

#include "Annotate/AnnotationGeometry.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

QColor inkColor(const Ink& ink) {
    return QColor::fromRgbF(float(ink.red), float(ink.green), float(ink.blue), 1.0f);
}

QColor white(double alpha) {
    return QColor::fromRgbF(1, 1, 1, float(alpha));
}

// The application's font at a fractional size in pixels of the painter's user space. QFont takes
// whole pixel sizes only, so the size goes in as points for the device's resolution.
QFont systemFont(double pixelSize, QFont::Weight weight, const QPaintDevice* device) {
    QFont font = QGuiApplication::font();
    font.setWeight(weight);
    // A size of 16 pixels at 96 dpi becomes 12 points. The lower bound of 0.01 keeps the point
    // size above zero, which QFont requires.
    const int dpi = device && device->logicalDpiY() > 0 ? device->logicalDpiY() : 96;
    font.setPointSizeF(std::max(pixelSize, 0.01) * 72.0 / dpi);
    return font;
}

// One line of text laid out as a whole, so that the fallback fonts of characters the font lacks
// (Chinese in a Latin font) are part of the measurements.
struct TextLine {
    QTextLayout layout;
    double width = 0;
    double ascent = 0;
    double descent = 0;

    // Lines can only be created between beginLayout and endLayout. If no valid line results, the
    // three measurements stay 0.
    TextLine(const QString& text, const QFont& font, QPaintDevice* device) : layout(text, font, device) {
        QTextOption option;
        option.setWrapMode(QTextOption::NoWrap);
        layout.setTextOption(option);
        layout.beginLayout();
        QTextLine line = layout.createLine();
        if (line.isValid()) {
            // The line width is far larger than any real label, so nothing limits the text; that
            // is why the measured width comes from naturalTextWidth and not from the line's own
            // width.
            line.setLineWidth(1e7);
            line.setPosition(QPointF(0, 0));
            width = line.naturalTextWidth();
            ascent = line.ascent();
            descent = line.descent();
        }
        layout.endLayout();
    }

    // Draws with the baseline starting at the point.
    void draw(QPainter& painter, QPointF baseline, const QColor& color) {
        painter.setPen(color);
        // QTextLayout positions its top-left corner, not its baseline, so the ascent is taken off.
        layout.draw(&painter, QPointF(baseline.x(), baseline.y() - ascent));
    }
};

void drawText(QPainter& painter, const Annotation& a, const QString& text) {
    if (text.isEmpty())
        return;
    TextLine line(text, systemFont(a.fontSize, QFont::DemiBold, painter.device()), painter.device());
    // The start point is the top-left corner of the text itself, and the backing grows outward
    // from it. At font size 20 it begins 4.8 to the left of and above that point, with corners
    // rounded by the same 4.8.
    const double pad = AnnotationGeometry::textPadding(a.fontSize);
    QPainterPath backing;
    backing.setFillRule(Qt::WindingFill);
    backing.addRoundedRect(QRectF(a.start.x() - pad, a.start.y() - pad, line.width + 2 * pad,
                                  line.ascent + line.descent + 2 * pad),
                           pad, pad);
    painter.fillPath(backing, QColor::fromRgbF(0, 0, 0, 0.55f));
    line.draw(painter, QPointF(a.start.x(), a.start.y() + line.ascent), inkColor(a.ink));
}

void drawNumber(QPainter& painter, const Annotation& a, int number) {
    const double r = AnnotationGeometry::badgeRadius(a.fontSize, a.lineWidth);
    const QPointF c = a.start;
    QPainterPath disc;
    disc.setFillRule(Qt::WindingFill);
    disc.addEllipse(QRectF(c.x() - r, c.y() - r, 2 * r, 2 * r));
    painter.fillPath(disc, inkColor(a.ink));

    QPen ring(white(0.92), std::max(0.13 * r, 1.5));
    painter.setPen(ring);
    painter.setBrush(Qt::NoBrush);
    // For radius 18 the ring is 2.34 wide around a radius of 16.74, so its outer edge at 17.91
    // stays just within the disc.
    const double inset = 0.07 * r;
    painter.drawEllipse(QRectF(c.x() - r + inset, c.y() - r + inset, 2 * (r - inset), 2 * (r - inset)));

    TextLine label(QString::number(number), systemFont(1.15 * r, QFont::Bold, painter.device()),
                   painter.device());
    // Centres the line's ascent and descent on the badge: with ascent 16 and descent 4 the
    // baseline lies 6 below the centre, and the text spans 10 above to 10 below.
    label.draw(painter, QPointF(c.x() - label.width / 2, c.y() + (label.ascent - label.descent) / 2),
               white(1));
}

// Smooths the stroke with quadratic curves that use the recorded points as controls and meet
// halfway between neighbours. Consecutive curves share their tangent at those midpoints, so the
// line has no kinks there. For the points A, B, C it runs from A straight to the middle of AB,
// curves towards B to the middle of BC, then goes straight to C.
void drawBrush(QPainter& painter, const Annotation& a, const QList<QPointF>& points) {
    if (points.isEmpty())
        return;
    const QColor color = inkColor(a.ink);
    bool dot = true;
    // True for a single point as well as for a list that repeats one point.
    for (const QPointF& p : points)
        dot = dot && p == points.first();
    if (dot) {
        // A stroke of length zero is a round dot of diameter lw; painted directly, since the
        // stroker may leave an empty path without a caps-only outline.
        QPainterPath disc;
        disc.setFillRule(Qt::WindingFill);
        const double r = a.lineWidth / 2;
        disc.addEllipse(points.first(), r, r);
        painter.fillPath(disc, color);
        return;
    }
    QPainterPath path;
    path.moveTo(points.first());
    for (qsizetype i = 0; i + 1 < points.size(); ++i)
        path.quadTo(points[i], (points[i] + points[i + 1]) / 2);
    path.lineTo(points.last());
    painter.setPen(QPen(color, a.lineWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
}

void drawRectangle(QPainter& painter, const Annotation& a) {
    const QRectF b = a.bounds();
    const double inset = AnnotationGeometry::rectangleInset(b, a.lineWidth);
    const QRectF r = b.adjusted(inset, inset, -inset, -inset);
    QPainterPath path;
    path.moveTo(r.topLeft());
    path.lineTo(r.topRight());
    path.lineTo(r.bottomRight());
    path.lineTo(r.bottomLeft());
    // Closing the path, instead of drawing a fourth line, gives the first corner a round join like
    // the others; with flat caps it would otherwise show a notch.
    path.closeSubpath();
    painter.setPen(QPen(inkColor(a.ink), a.lineWidth, Qt::SolidLine, Qt::FlatCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
}

void drawArrow(QPainter& painter, const Annotation& a) {
    const auto shape = AnnotationGeometry::arrowShape(a.start, a.end, a.lineWidth);
    if (!shape)
        return;
    const QColor color = inkColor(a.ink);
    painter.setPen(QPen(color, a.lineWidth, Qt::SolidLine, Qt::RoundCap, Qt::MiterJoin));
    painter.setBrush(Qt::NoBrush);
    // The round cap extends half a line width past shaftEnd, and the filled head painted
    // afterwards in the same opaque colour merges with it.
    painter.drawLine(QLineF(a.start, shape->shaftEnd));
    QPainterPath head;
    head.setFillRule(Qt::WindingFill);
    head.addPolygon(shape->triangle);
    head.closeSubpath();
    painter.fillPath(head, color);
}

// A rectangle that surely holds every pixel the annotation paints (a little more for text,
// whose width is only known once laid out); lets pixelation skip what lies elsewhere.
QRectF reach(const Annotation& a) {
    const QRectF b = a.bounds();
    return std::visit(
        [&](const auto& k) -> QRectF {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, Annotation::Text>) {
                // Allows two font sizes of width for each UTF-16 unit and four of height instead
                // of laying the text out: five characters at size 20 get 200 plus padding. An
                // estimate that is too large only costs some needless painting; one that is too
                // small would leave text out of the patch.
                const double pad = AnnotationGeometry::textPadding(a.fontSize) + 2;
                return QRectF(a.start.x() - pad, a.start.y() - pad, 2 * a.fontSize * k.text.size() + 2 * pad,
                              4 * a.fontSize + 2 * pad);
            } else if constexpr (std::is_same_v<K, Annotation::Number>) {
                const double r = AnnotationGeometry::badgeRadius(a.fontSize, a.lineWidth) + 2;
                return QRectF(a.start.x() - r, a.start.y() - r, 2 * r, 2 * r);
            } else if constexpr (std::is_same_v<K, Annotation::Arrow>) {
                // Repeats the head's half width from arrowShape without its cap for short arrows,
                // so the two must be changed together. At line width 5 this grows the bounds by
                // 9.48 on each side.
                const double grow = std::max(a.lineWidth, 0.44 * std::max(3.4 * a.lineWidth, 10.0)) + 2;
                return b.adjusted(-grow, -grow, grow, grow);
            } else {
                // Covers brush strokes, rectangles and the dashed boxes of mosaics. The growth
                // also gives a perfectly straight stroke, whose bounds have no width or height, an
                // area that can intersect.
                const double grow = a.lineWidth + 2;
                return b.adjusted(-grow, -grow, grow, grow);
            }
        },
        a.kind);
}

} // namespace

// The returned pointer refers to the entry inside the hash, so it must not be kept across a later
// store or reserve, either of which may move or remove entries.
const QImage* MosaicPatchCache::patch(const QUuid& id) {
    auto it = m_storage.constFind(id);
    if (it == m_storage.constEnd())
        return nullptr;
    m_order.removeOne(id);
    m_order.append(id);
    return &it.value();
}

void MosaicPatchCache::store(QImage patch, const QUuid& id) {
    // Removing the id first keeps it in the order list only once. A duplicate would later make
    // trim delete a patch that is still listed as recent.
    m_order.removeOne(id);
    m_order.append(id);
    m_storage.insert(id, std::move(patch));
    trim();
}

void MosaicPatchCache::reserve(int count) {
    // Three mosaics leave the limit at 8 and twelve raise it to 12. The limit is set anew each
    // time, so a following pass with three brings it back to 8 and drops the four oldest of twelve
    // patches.
    m_limit = std::max(capacity, count);
    trim();
}

void MosaicPatchCache::trim() {
    // The list and the hash hold the same ids, so taking one from the front of the list and
    // removing it from the hash keeps them in step.
    while (m_order.size() > m_limit)
        m_storage.remove(m_order.takeFirst());
}

AnnotationRenderer::AnnotationRenderer(QImage image) : m_image(std::move(image)) {
    // Both accepted formats store a pixel as a 32-bit value with alpha on top, then red, green and
    // blue, which is what makePatch takes apart. Assigning the image shares its data instead of
    // copying it. A null image leaves m_pixels null, and makePatch then yields nothing.
    if (m_image.format() == QImage::Format_RGB32 || m_image.format() == QImage::Format_ARGB32_Premultiplied)
        m_pixels = m_image;
    else if (!m_image.isNull())
        m_pixels = m_image.convertToFormat(m_image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied
                                                                     : QImage::Format_RGB32);
}

void AnnotationRenderer::drawBaseImage(QPainter& painter) const {
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.drawImage(QRectF(0, 0, m_image.width(), m_image.height()), m_image);
    painter.restore();
}

void AnnotationRenderer::draw(const QList<Annotation>& annotations, QPainter& painter) {
    int mosaics = 0;
    for (const Annotation& a : annotations)
        mosaics += a.is<Annotation::Mosaic>() ? 1 : 0;
    // Must come before the loop, since store drops patches as soon as the limit is exceeded.
    m_patchCache.reserve(mosaics);
    const std::span<const Annotation> all(annotations.constData(), std::size_t(annotations.size()));
    for (std::size_t i = 0; i < all.size(); ++i) {
        // The annotations before index i are those beneath this mosaic; later ones are painted
        // over it and are not pixelated.
        if (all[i].is<Annotation::Mosaic>())
            drawMosaic(all[i], painter, all.first(i));
        else
            drawOne(all[i], painter, MosaicAs::patch);
    }
}

void AnnotationRenderer::drawPreview(const Annotation& annotation, QPainter& painter) const {
    drawOne(annotation, painter, MosaicAs::preview);
}

void AnnotationRenderer::drawOne(const Annotation& a, QPainter& painter, MosaicAs mosaic) const {
    // The helpers change pen, brush and hints freely; the save and restore around them keep those
    // changes from reaching the next annotation.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    std::visit(
        [&](const auto& k) {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, Annotation::Text>) {
                drawText(painter, a, k.text);
            } else if constexpr (std::is_same_v<K, Annotation::Number>) {
                drawNumber(painter, a, k.value);
            } else if constexpr (std::is_same_v<K, Annotation::Brush>) {
                drawBrush(painter, a, k.points);
            } else if constexpr (std::is_same_v<K, Annotation::Rectangle>) {
                drawRectangle(painter, a);
            } else if constexpr (std::is_same_v<K, Annotation::Arrow>) {
                drawArrow(painter, a);
            } else {
                // Reached for previews and for mosaics beneath another one, since draw sends its
                // own mosaics to drawMosaic. Only the preview is shaded.
                const QRect rect = AnnotationGeometry::mosaicRect(a.bounds(), m_image.size());
                if (mosaic == MosaicAs::preview && !rect.isEmpty())
                    painter.fillRect(QRectF(rect), QColor::fromRgbF(0, 0, 0, 0.32f));
                drawDashedBox(painter, rect);
            }
        },
        a.kind);
    painter.restore();
}

void AnnotationRenderer::drawMosaic(const Annotation& a, QPainter& painter,
                                    std::span<const Annotation> prior) {
    const QRect rect = AnnotationGeometry::mosaicRect(a.bounds(), m_image.size());
    // The id alone decides whether a patch is reused; the box, the block size and the annotations
    // beneath count only at the moment the patch is made.
    const QImage* patch = m_patchCache.patch(a.id);
    if (!patch) {
        auto made = makePatch(rect, AnnotationGeometry::mosaicBlock(a.lineWidth), prior);
        // No patch can be made for a box under 4 pixels on a side, or when an image cannot be
        // allocated. The outline then marks the place, and nothing is cached, so the next pass
        // tries again.
        if (!made) {
            painter.save();
            painter.setRenderHint(QPainter::Antialiasing, true);
            drawDashedBox(painter, rect);
            painter.restore();
            return;
        }
        m_patchCache.store(std::move(*made), a.id);
        // The image was moved into the cache, so it is looked up again. It cannot have been
        // dropped: it is the most recent entry and the limit is at least 8.
        patch = m_patchCache.patch(a.id);
    }
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.drawImage(QRectF(rect), *patch);
    painter.restore();
}

void AnnotationRenderer::drawDashedBox(QPainter& painter, const QRectF& rect) {
    // Written as a negation so that NaN sizes are refused along with empty ones.
    if (!(rect.width() > 0 && rect.height() > 0))
        return;
    QPen pen(white(0.95), 2, Qt::CustomDashLine, Qt::FlatCap, Qt::MiterJoin);
    // Qt counts dashes in pen widths: 7 on and 5 off pixels at width 2.
    pen.setDashPattern({3.5, 2.5});
    pen.setDashOffset(0);
    painter.save();
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(rect);
    painter.restore();
}

// Averages the pixels under each block in one pass over the rows, then writes the blocks into an
// image with one pixel per image pixel of rect. The caller must pass a rect already clipped to the
// image, as mosaicRect gives, because the rows are read by address without bounds checks.
std::optional<QImage> AnnotationRenderer::makePatch(const QRect& rect, double block,
                                                    std::span<const Annotation> prior) const {
    if (rect.width() < 4 || rect.height() < 4 || m_pixels.isNull())
        return std::nullopt;
    // A 100 x 50 box with block 13 gives 8 columns and 4 rows. The columns are then 12 or 13
    // pixels wide, with edges at 0, 12, 25, 37 and so on up to 100, so no narrow remainder is left
    // at the right.
    const QSize grid = AnnotationGeometry::mosaicGrid(QSizeF(rect.size()), block);
    const int w = rect.width(), h = rect.height();
    // Never more blocks than pixels, so that no block is empty.
    const int cols = std::min(grid.width(), w), rows = std::min(grid.height(), h);

    // What lies beneath: the base pixels, with the earlier annotations drawn over a copy.
    QList<const Annotation*> under;
    for (const Annotation& a : prior)
        if (reach(a).intersects(QRectF(rect)))
            under.append(&a);
    QImage beneath;
    const uchar* source = nullptr;
    qsizetype stride = 0;
    if (under.isEmpty()) {
        stride = m_pixels.bytesPerLine();
        // With nothing on top, the base pixels are read in place. The offset is in bytes, four to
        // a pixel.
        source = m_pixels.constBits() + rect.y() * stride + qsizetype(rect.x()) * 4;
    } else {
        // The copy starts at (0, 0), so the painter is shifted back by the rect's origin for
        // annotations in image coordinates to land correctly.
        beneath = m_pixels.copy(rect);
        if (beneath.isNull())
            return std::nullopt;
        QPainter painter(&beneath);
        painter.translate(-rect.x(), -rect.y());
        for (const Annotation* a : under)
            drawOne(*a, painter, MosaicAs::box);
        // Ends painting before the pixels are read. The image is declared outside this branch
        // because source points into it until the averaging is done.
        painter.end();
        stride = beneath.bytesPerLine();
        source = beneath.constBits();
    }
    // An RGB32 pixel's top byte carries no alpha, so opaque images get a fixed 255 below instead
    // of a mean.
    const bool opaque = !m_pixels.hasAlphaChannel();

    QImage patch(w, h, QImage::Format_ARGB32_Premultiplied);
    if (patch.isNull())
        return std::nullopt;
    // Each block is the rounded mean of exactly the source pixels it covers; the blocks are then
    // filled flat, which is the enlargement without smoothing.
    std::vector<quint64> sums(static_cast<std::size_t>(cols) * 4);
    // Both buffers span one row of blocks and are reused for the next; sums holds four totals per
    // column, for alpha, red, green and blue.
    std::vector<quint32> colours(static_cast<std::size_t>(cols));
    for (int j = 0; j < rows; ++j) {
        const int y0 = AnnotationGeometry::blockEdge(j, rows, h),
                  y1 = AnnotationGeometry::blockEdge(j + 1, rows, h);
        std::fill(sums.begin(), sums.end(), 0u);
        for (int y = y0; y < y1; ++y) {
            // The stride counts bytes, so it is added before the cast to 32-bit pixels.
            const quint32* line = reinterpret_cast<const quint32*>(source + y * stride);
            for (int i = 0; i < cols; ++i) {
                const int x0 = AnnotationGeometry::blockEdge(i, cols, w);
                const int x1 = AnnotationGeometry::blockEdge(i + 1, cols, w);
                // Subtotals cover one pixel row of one block, where 32 bits suffice for over 16
                // million pixels; totals over the whole block are kept in 64 bits.
                quint32 a = 0, r = 0, g = 0, b = 0;
                for (int x = x0; x < x1; ++x) {
                    const quint32 p = line[x];
                    a += p >> 24;
                    r += (p >> 16) & 0xff;
                    g += (p >> 8) & 0xff;
                    b += p & 0xff;
                }
                quint64* s = &sums[std::size_t(i) * 4];
                s[0] += a, s[1] += r, s[2] += g, s[3] += b;
            }
        }
        for (int i = 0; i < cols; ++i) {
            // Never zero, because there are no more columns than pixels across and no more rows
            // than pixels down.
            const quint64 n = quint64(AnnotationGeometry::blockEdge(i + 1, cols, w) -
                                      AnnotationGeometry::blockEdge(i, cols, w)) *
                              quint64(y1 - y0);
            const quint64* s = &sums[std::size_t(i) * 4];
            // Adding half the divisor rounds to the nearest value: a sum of 10 over 4 pixels gives
            // 3, and 9 gives 2.
            auto mean = [n](quint64 sum) { return quint32((sum + n / 2) / n); };
            // The channels are premultiplied, so they can be averaged separately and none ends up
            // above the alpha mean.
            const quint32 a = opaque ? 0xffu : mean(s[0]);
            colours[std::size_t(i)] = (a << 24) | (mean(s[1]) << 16) | (mean(s[2]) << 8) | mean(s[3]);
        }
        quint32* first = reinterpret_cast<quint32*>(patch.scanLine(y0));
        for (int i = 0; i < cols; ++i) {
            const int x0 = AnnotationGeometry::blockEdge(i, cols, w),
                      x1 = AnnotationGeometry::blockEdge(i + 1, cols, w);
            std::fill(first + x0, first + x1, colours[std::size_t(i)]);
        }
        // The rows of a block band are identical, so the first one is filled and the others are
        // copied from it.
        for (int y = y0 + 1; y < y1; ++y)
            std::memcpy(patch.scanLine(y), first, std::size_t(w) * 4);
    }
    // Counts finished patches only; the member is mutable because this method is const.
    ++m_patchesMade;
    return patch;
}
