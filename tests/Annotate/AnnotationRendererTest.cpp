/*
 * Checks what the annotation renderer paints, mostly by exporting a small document and reading
 * pixels back. Mosaics get the closest look: their blocks are compared with means computed here
 * from the source, and their order among other annotations, patch reuse and the patch cache are
 * tested. Simple shapes are probed at a few pixels on either side of an edge. One picture per kind
 * is also compared with a stored golden image, which is why fonts are pinned before each fixture
 * test.
 */
#include "Annotate/AnnotationRenderer.h"

#include "Annotate/AnnotationExporter.h"
#include "Annotate/AnnotationGeometry.h"
#include "SamePixels.h"

#include <QDir>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QPainter>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

// Text must not depend on which fonts fontconfig picks on this machine.
void pinFonts() {
    // Fonts are registered for the whole process, so this work is done once however many tests
    // call it.
    static bool pinned = false;
    if (pinned)
        return;
    // Set before loading, so a font that fails to load is reported by the first test only; later
    // tests skip the setup and run with whatever fonts are there.
    pinned = true;
    for (const char* file : {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                             "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
                             "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc"})
        ASSERT_GE(QFontDatabase::addApplicationFont(QString::fromLatin1(file)), 0) << file;
    QFont font(QStringLiteral("DejaVu Sans"));
    // The second family supplies the Chinese characters that the first one lacks.
    font.setFamilies({QStringLiteral("DejaVu Sans"), QStringLiteral("Noto Sans CJK SC")});
    // Hinting would shift glyph outlines to the pixel grid and change the golden text.
    font.setHintingPreference(QFont::PreferNoHinting);
    QGuiApplication::setFont(font);
}

// Random colours make neighbouring blocks differ, which the run counts below rely on; the seed
// keeps the picture the same on each run.
QImage noise(int w, int h, quint32 seed = 7) {
    QImage image(w, h, QImage::Format_RGB32);
    QRandomGenerator random(seed);
    for (int y = 0; y < h; ++y) {
        // RGB32 is one 32-bit word per pixel with the top byte at 0xff, so a row can be filled
        // directly.
        auto* line = reinterpret_cast<quint32*>(image.scanLine(y));
        for (int x = 0; x < w; ++x)
            line[x] = 0xff000000u | (random.generate() & 0xffffffu);
    }
    return image;
}

// A calm backdrop for the golden images: a diagonal colour ramp with a few stripes.
QImage backdrop(int w, int h) {
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Bands 12 pixels wide alternate. In a 160-pixel image red peaks at 40 + 149 + 30 =
            // 219, so no channel overflows.
            const int stripe = ((x / 12) % 2) ? 30 : 0;
            image.setPixel(x, y, qRgb(40 + (x * 150) / w + stripe, 60 + (y * 140) / h, 170 - (x * 80) / w));
        }
    return image;
}

// The defaults suit tests in which width, font size or colour does not matter.
Annotation make(Annotation::Kind kind, QPointF start, QPointF end, double lineWidth = 6, double fontSize = 18,
                Ink ink = Ink::palette[0]) {
    return Annotation::make(std::move(kind), start, end, ink, lineWidth, fontSize);
}

// Goes through a document and the exporter, so these tests cover the same path as a real export. A
// failed render is recorded and gives a null image, not a dereferenced empty result.
QImage render(const QImage& image, const QList<Annotation>& annotations) {
    AnnotationDocument document;
    for (const Annotation& a : annotations)
        document.add(a);
    auto out = AnnotationExporter::render(document, image);
    EXPECT_TRUE(out);
    return out ? *out : QImage();
}

// Takes the worst channel and not the sum, so a tolerance means the same for grey and for coloured
// differences.
int maxChannelDelta(QRgb a, QRgb b) {
    return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                     std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
}

// Each block over rect, between the given column and row edges (worked out by hand, relative to
// rect: block i spans floor(i × length / count) up to the next one), is one colour within 1 of
// the mean of the source pixels it covers.
void expectBlocksAreMeans(const QImage& out, const QImage& source, const QRect& rect, const QList<int>& columns,
                          const QList<int>& rows) {
    // Guards the hand-written edges: a list that stops short would leave part of the rectangle
    // unchecked.
    ASSERT_EQ(columns.last(), rect.width());
    ASSERT_EQ(rows.last(), rect.height());
    for (qsizetype j = 0; j + 1 < rows.size(); ++j)
        for (qsizetype i = 0; i + 1 < columns.size(); ++i) {
            const int x0 = rect.x() + columns[i];
            const int x1 = rect.x() + columns[i + 1];
            const int y0 = rect.y() + rows[j];
            const int y1 = rect.y() + rows[j + 1];
            double r = 0, g = 0, b = 0;
            // The top-left pixel stands for the block. The others must equal it exactly, so only
            // this one needs comparing with the mean.
            const QRgb flat = out.pixel(x0, y0);
            int uneven = 0;
            for (int y = y0; y < y1; ++y)
                for (int x = x0; x < x1; ++x) {
                    const QRgb p = source.pixel(x, y);
                    r += qRed(p), g += qGreen(p), b += qBlue(p);
                    uneven += out.pixel(x, y) != flat ? 1 : 0;
                }
            const double n = double(x1 - x0) * (y1 - y0);
            EXPECT_EQ(uneven, 0) << "block " << i << "," << j << " is not flat";
            // One level of slack allows for rounding the mean to a whole channel value.
            EXPECT_LE(std::abs(qRed(flat) - r / n), 1.0) << "block " << i << "," << j;
            EXPECT_LE(std::abs(qGreen(flat) - g / n), 1.0) << "block " << i << "," << j;
            EXPECT_LE(std::abs(qBlue(flat) - b / n), 1.0) << "block " << i << "," << j;
        }
}

// Counts stretches of equal colour from x0 up to but not including x1. Two neighbouring blocks of
// the same colour would merge into one run, so this equals the block count only on varied input.
int runsAlongRow(const QImage& image, int y, int x0, int x1) {
    int runs = 1;
    for (int x = x0 + 1; x < x1; ++x)
        runs += image.pixel(x, y) != image.pixel(x - 1, y) ? 1 : 0;
    return runs;
}

int runsAlongColumn(const QImage& image, int x, int y0, int y1) {
    int runs = 1;
    for (int y = y0 + 1; y < y1; ++y)
        runs += image.pixel(x, y) != image.pixel(x, y - 1) ? 1 : 0;
    return runs;
}

int distinctColours(const QImage& image, const QRect& rect) {
    QSet<QRgb> colours;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            colours.insert(image.pixel(x, y));
    return int(colours.size());
}

// Walks the size of a, so b must be at least as large. A true result means nothing was painted
// beyond the given area.
bool sameOutside(const QImage& a, const QImage& b, const QRect& inside) {
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            if (!inside.contains(x, y) && a.pixel(x, y) != b.pixel(x, y))
                return false;
    return true;
}

// Compares with a golden image under tests/data/annotate; LARKSPAN_UPDATE_GOLDEN=1 rewrites it.
void expectMatchesGolden(const QImage& actual, const QString& name) {
    const QString golden = QStringLiteral(LARKSPAN_TEST_DATA "/annotate/%1.png").arg(name);
    const QImage rgba = actual.convertToFormat(QImage::Format_ARGB32);
    // Only the presence of the variable matters, so even the value 0 rewrites the file, and the
    // test then passes without comparing anything.
    if (qEnvironmentVariableIsSet("LARKSPAN_UPDATE_GOLDEN")) {
        ASSERT_TRUE(rgba.save(golden)) << golden.toStdString();
        return;
    }
    const QImage expected = QImage(golden).convertToFormat(QImage::Format_ARGB32);
    // A file that is missing or unreadable loads as a null image, which is caught here before the
    // sizes are compared.
    ASSERT_FALSE(expected.isNull()) << "missing golden image " << golden.toStdString();
    ASSERT_EQ(expected.size(), rgba.size()) << name.toStdString();
    QImage diff(rgba.size(), QImage::Format_RGB32);
    diff.fill(Qt::black);
    int off = 0, worst = 0;
    for (int y = 0; y < rgba.height(); ++y)
        for (int x = 0; x < rgba.width(); ++x) {
            const int delta = maxChannelDelta(rgba.pixel(x, y), expected.pixel(x, y));
            worst = std::max(worst, delta);
            // Differences above 24 count against the limit and show red in the difference picture.
            // Smaller ones show green, brighter as they grow: a delta of 5 gives 40 + 40 = 80.
            if (delta > 24) {
                ++off;
                diff.setPixel(x, y, qRgb(255, 0, 0));
            } else if (delta > 0) {
                diff.setPixel(x, y, qRgb(0, std::min(255, 40 + delta * 8), 0));
            }
        }
    // Anti-aliased edges may shift a little between rasteriser builds; shapes may not.
    const int allowed = rgba.width() * rgba.height() / 500;
    if (off > allowed) {
        // The pictures are written only on failure, into the temporary folder, so the stored
        // golden files stay untouched.
        const QString folder = QDir::temp().filePath(QStringLiteral("larkspan-golden"));
        QDir().mkpath(folder);
        const QString actualPath = folder + QStringLiteral("/%1-actual.png").arg(name);
        const QString diffPath = folder + QStringLiteral("/%1-diff.png").arg(name);
        rgba.save(actualPath);
        diff.save(diffPath);
        ADD_FAILURE() << name.toStdString() << ": " << off << " pixels differ by more than 24 (allowed "
                      << allowed << ", worst " << worst << "); actual " << actualPath.toStdString()
                      << ", difference " << diffPath.toStdString();
    }
}

class AnnotationRendererTest : public ::testing::Test {
protected:
    void SetUp() override { pinFonts(); }
};

} // namespace

TEST_F(AnnotationRendererTest, MosaicBlocksAreFlatMeansOfTheirPixels) {
    const QImage image = noise(120, 80);
    // Dividing by 2.6 cancels the factor from line width to block size and gives blocks of 16.
    const Annotation mosaic = make(Annotation::Mosaic{}, {10, 20}, {110, 50}, 16 / 2.6);
    const QImage out = render(image, {mosaic});
    const QRect rect(10, 20, 100, 30);
    // 100 / 16 = 6.25 and 30 / 16 = 1.875: 6 x 2 blocks.
    EXPECT_EQ(runsAlongRow(out, 20, 10, 110), 6);
    EXPECT_EQ(runsAlongColumn(out, 10, 20, 50), 2);
    // The column edges are i × 100 / 6 rounded down, so blocks are 16 or 17 pixels wide.
    expectBlocksAreMeans(out, image, rect, {0, 16, 33, 50, 66, 83, 100}, {0, 15, 30});
    EXPECT_TRUE(sameOutside(out, image, rect));
}

TEST_F(AnnotationRendererTest, MosaicGridFollowsTheBlockSize) {
    const QImage image = noise(300, 200, 11);
    struct Case {
        double lineWidth;
        QRect rect;
        QList<int> columns;
        QList<int> rows;
    };
    const Case cases[] = {
        // block 6, the floor: 10 × 5
        {2, QRect(0, 0, 60, 30), {0, 6, 12, 18, 24, 30, 36, 42, 48, 54, 60}, {0, 6, 12, 18, 24, 30}},
        // block 64, the cap: 4 × 3
        {30, QRect(0, 0, 256, 192), {0, 64, 128, 192, 256}, {0, 64, 128, 192}},
        // block 26: 5 × 2
        {10, QRect(17, 9, 130, 52), {0, 26, 52, 78, 104, 130}, {0, 26, 52}},
        // smaller than one block
        {6, QRect(100, 50, 7, 5), {0, 7}, {0, 5}},
    };
    for (const Case& c : cases) {
        // QRect::right() is the last column inside, while an annotation ends on the far edge. For
        // x = 17 and width 130 that is 146 + 1 = 147.
        const Annotation mosaic = make(Annotation::Mosaic{}, c.rect.topLeft(),
                                       QPointF(c.rect.right() + 1, c.rect.bottom() + 1), c.lineWidth);
        const QImage out = render(image, {mosaic});
        expectBlocksAreMeans(out, image, c.rect, c.columns, c.rows);
        EXPECT_EQ(runsAlongRow(out, c.rect.y(), c.rect.x(), c.rect.right() + 1), c.columns.size() - 1)
            << c.lineWidth;
        EXPECT_TRUE(sameOutside(out, image, c.rect)) << c.lineWidth;
    }
}

TEST_F(AnnotationRendererTest, MosaicIsClippedToTheImage) {
    const QImage image = noise(100, 60, 3);
    // The grid is laid over the visible part only. The full drag is 60 wide and would give 60 /
    // 10.4 ≈ 6 columns, starting outside the image.
    const Annotation mosaic = make(Annotation::Mosaic{}, {-20, -10}, {40, 30}, 4); // block 10.4
    const QImage out = render(image, {mosaic});
    const QRect inside(0, 0, 40, 30);
    // 40 / 10.4 ≈ 3.8 and 30 / 10.4 ≈ 2.9: 4 × 3 blocks over the part inside the image.
    expectBlocksAreMeans(out, image, inside, {0, 10, 20, 30, 40}, {0, 10, 20, 30});
    EXPECT_TRUE(sameOutside(out, image, inside));
}

TEST_F(AnnotationRendererTest, MosaicUnderFourPixelsShowsOnlyTheDashedBox) {
    QImage image(100, 60, QImage::Format_RGB32);
    image.fill(qRgb(40, 40, 40));
    AnnotationRenderer renderer(image);
    // One side under 4 pixels is enough to refuse a patch, whichever side it is; 4 × 4 is the
    // smallest accepted.
    EXPECT_FALSE(renderer.makePatch(QRect(97, 10, 3, 40), 6, {}));
    EXPECT_FALSE(renderer.makePatch(QRect(10, 10, 40, 3), 6, {}));
    EXPECT_TRUE(renderer.makePatch(QRect(10, 10, 4, 4), 6, {}));

    // The drag is 33 wide, but the image ends at x = 100 and leaves 3 columns, so the limit
    // applies after clipping.
    const Annotation mosaic = make(Annotation::Mosaic{}, {97, 10}, {130, 50}, 4);
    const QImage out = render(image, {mosaic});
    int whitish = 0;
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 100; ++x)
            whitish += qRed(out.pixel(x, y)) > 200 ? 1 : 0;
    // The backdrop is 40, so red above 200 can only come from the box; its line may reach 2 pixels
    // beyond the drag, as the next check allows.
    EXPECT_GT(whitish, 20);
    EXPECT_TRUE(sameOutside(out, image, QRect(95, 8, 5, 44)));
}

TEST_F(AnnotationRendererTest, BlocksSmallerThanAPixelNeverLeaveABlockEmpty) {
    const QImage image = noise(20, 20);
    const AnnotationRenderer renderer(image);
    // At 0.25 pixels per block this would ask for 16 × 24 blocks over 4 × 6 pixels, most with
    // nothing to average. The result must be the source itself, one block per pixel.
    const auto patch = renderer.makePatch(QRect(3, 5, 4, 6), 0.25, {});
    ASSERT_TRUE(patch);
    EXPECT_TRUE(samePixels(*patch, image.copy(3, 5, 4, 6)));
}

TEST_F(AnnotationRendererTest, DashedBoxIsSevenOnFiveOff) {
    QImage out(60, 20, QImage::Format_RGB32);
    out.fill(Qt::black);
    {
        // The inner scope ends the painter before the pixels are read.
        QPainter painter(&out);
        AnnotationRenderer::drawDashedBox(painter, QRectF(2, 5, 50, 10));
    }
    // Along the top edge (y 4 and 5 are covered by the 2-pixel line), starting at x = 2.
    QString pattern;
    // Reads 24 pixels, two full periods of 7 + 5, so the repeat is checked as well as the first
    // dash.
    for (int x = 2; x < 26; ++x)
        pattern += qRed(out.pixel(x, 4)) > 128 ? QLatin1Char('#') : QLatin1Char('.');
    EXPECT_EQ(pattern, QStringLiteral("#######.....#######....."));
    QImage empty(10, 10, QImage::Format_RGB32);
    empty.fill(Qt::black);
    {
        QPainter painter(&empty);
        AnnotationRenderer::drawDashedBox(painter, QRectF(2, 2, 0, 5));
    }
    // A box without width draws nothing, which leaves the black fill as the one colour.
    EXPECT_EQ(distinctColours(empty, empty.rect()), 1);
}

TEST_F(AnnotationRendererTest, MosaicOverTextPixelatesItAndLaterTextStaysSharp) {
    QImage image(200, 80, QImage::Format_RGB32);
    image.fill(qRgb(200, 200, 200));
    const Annotation text = make(Annotation::Text{"Hello 你好"}, {20, 20}, {20, 20}, 6, 24, Ink::palette[4]);
    const Annotation mosaic = make(Annotation::Mosaic{}, {10, 10}, {170, 66}, 4); // block 10.4

    const QImage textOnly = render(image, {text});
    // List order is drawing order. The mosaic averages what lies beneath it, text included, so the
    // expected means come from textOnly and not from the bare image.
    const QImage covered = render(image, {text, mosaic});
    const QRect rect(10, 10, 160, 56);
    // 160 / 10.4 ≈ 15.4 and 56 / 10.4 ≈ 5.4: 15 × 5 blocks.
    expectBlocksAreMeans(covered, textOnly, rect,
                         {0, 10, 21, 32, 42, 53, 64, 74, 85, 96, 106, 117, 128, 138, 149, 160},
                         {0, 11, 22, 33, 44, 56});
    EXPECT_GT(distinctColours(covered, rect), 10); // the text's colours survive as blocks

    const QImage onTop = render(image, {mosaic, text});
    // Under the text the mosaic sees only flat grey and averages it to one colour, so the extra
    // colours in onTop belong to the glyphs.
    EXPECT_EQ(distinctColours(render(image, {mosaic}), rect), 1);
    EXPECT_GT(distinctColours(onTop, QRect(20, 20, 40, 20)), 30); // anti-aliased glyphs, not blocks
}

TEST_F(AnnotationRendererTest, LaterMosaicPixelatesTheEarlierOnesOutline) {
    QImage image(200, 120, QImage::Format_RGB32);
    image.fill(qRgb(30, 30, 30));
    const Annotation first = make(Annotation::Mosaic{}, {10, 10}, {110, 90}, 2);
    const Annotation second = make(Annotation::Mosaic{}, {60, 40}, {180, 110}, 2);
    const QImage out = render(image, {first, second});
    // The overlap holds blocks brighter than the flat base: the first one's white outline, averaged.
    bool brighter = false;
    // Probes row 89 and column 109, just inside the first mosaic's bottom edge at 90 and right
    // edge at 110.
    for (int x = 60; x < 112; ++x)
        brighter = brighter || qRed(out.pixel(x, 89)) > 40 || qRed(out.pixel(109, 40 + (x - 60))) > 40;
    EXPECT_TRUE(brighter);
    const QImage alone = render(image, {second});
    // Alone on the flat backdrop the second mosaic yields a single colour, so the bright blocks
    // above must come from what the first one drew.
    EXPECT_EQ(distinctColours(alone, QRect(60, 40, 120, 70)), 1);
}

TEST_F(AnnotationRendererTest, CacheKeepsEveryPatchOfAPassWithNineMosaics) {
    const QImage image = noise(400, 300);
    AnnotationDocument document;
    // Each box is 30 wide at a spacing of 40, so they do not overlap; the ninth runs from 330 to
    // 360, inside the 400-pixel image.
    for (int i = 0; i < 9; ++i)
        document.add(make(Annotation::Mosaic{}, QPointF(10 + 40 * i, 10), QPointF(40 + 40 * i, 60), 3));
    AnnotationRenderer renderer(image);
    // An image built from a size starts with undefined pixels, so the base image has to cover all
    // of it for the comparisons to hold.
    QImage first(image.size(), QImage::Format_RGB32), second(image.size(), QImage::Format_RGB32);
    for (QImage* target : {&first, &second}) {
        QPainter painter(target);
        renderer.drawBaseImage(painter);
        renderer.draw(document.annotations(), painter);
    }
    // Two passes make only nine patches, so the second is served from the cache. With the usual
    // limit of 8, nine boxes drawn in turn would push each other out before reuse and 18 would be
    // made.
    EXPECT_EQ(renderer.patchesMade(), 9);
    EXPECT_EQ(first, second);
    EXPECT_TRUE(samePixels(first, *AnnotationExporter::render(document, image)));
}

TEST(MosaicPatchCache, DropsTheLeastRecentlyUsed) {
    MosaicPatchCache cache;
    QList<QUuid> ids;
    for (int i = 0; i < 10; ++i)
        ids.append(QUuid::createUuid());
    for (int i = 0; i < 8; ++i)
        cache.store(QImage(1, 1, QImage::Format_RGB32), ids[i]);
    // A lookup counts as use and moves the entry to the recent end, so it changes what the next
    // store drops.
    ASSERT_NE(cache.patch(ids[0]), nullptr); // used, so ids[1] is now the oldest
    cache.store(QImage(1, 1, QImage::Format_RGB32), ids[8]);
    EXPECT_EQ(cache.size(), 8);
    EXPECT_TRUE(cache.contains(ids[0]));
    EXPECT_FALSE(cache.contains(ids[1]));
    cache.store(QImage(2, 2, QImage::Format_RGB32), ids[0]); // replacing keeps one entry
    EXPECT_EQ(cache.size(), 8);
    EXPECT_EQ(cache.patch(ids[0])->width(), 2);
    // Raising the limit to 9 lets the next store add an entry without dropping one.
    cache.reserve(9);
    cache.store(QImage(1, 1, QImage::Format_RGB32), ids[9]);
    EXPECT_EQ(cache.size(), 9);
    // The limit does not go below 8: asking for 0 restores it and drops the one surplus entry at
    // once.
    cache.reserve(0);
    EXPECT_EQ(cache.size(), 8);
}

TEST_F(AnnotationRendererTest, ShortArrowDrawsNothing) {
    QImage image(40, 40, QImage::Format_RGB32);
    image.fill(Qt::white);
    // The length here is exactly 1, which still counts as too short; the slanted one below is
    // about 0.78 long.
    EXPECT_TRUE(samePixels(render(image, {make(Annotation::Arrow{}, {10, 10}, {11, 10}, 4)}), image));
    EXPECT_TRUE(samePixels(render(image, {make(Annotation::Arrow{}, {10, 10}, {10.6, 10.5}, 4)}), image));
}

TEST_F(AnnotationRendererTest, OnePointBrushIsARoundDot) {
    QImage image(40, 40, QImage::Format_RGB32);
    image.fill(Qt::white);
    // A single point has no segment to stroke, so the dot must come from the brush width alone: 10
    // wide, radius 5.
    const QImage out = render(image, {make(Annotation::Brush{{{20, 20}}}, {20, 20}, {20, 20}, 10)});
    const QRgb ink = QColor::fromRgbF(0.95f, 0.21f, 0.19f).rgb();
    EXPECT_LE(maxChannelDelta(out.pixel(20, 20), ink), 2);
    EXPECT_LE(maxChannelDelta(out.pixel(23, 20), ink), 2);
    EXPECT_EQ(out.pixel(27, 20), qRgb(255, 255, 255));
    // The middle of this pixel is 4.5 away on each axis, about 6.4 in all. That is outside the
    // circle of radius 5 but inside a square of the same width.
    EXPECT_EQ(out.pixel(24, 24), qRgb(255, 255, 255)); // round, not square
}

TEST_F(AnnotationRendererTest, ThinRectangleIsABarCentredOnTheDrag) {
    QImage image(100, 40, QImage::Format_RGB32);
    image.fill(Qt::white);
    // 2 pixels high with lw 12: inset 1, so a 12-pixel bar centred on y = 21.
    const QImage out = render(image, {make(Annotation::Rectangle{}, {20, 20}, {80, 22}, 12)});
    const QRgb ink = QColor::fromRgbF(0.95f, 0.21f, 0.19f).rgb();
    // The bar spans y from 15 to 27; the probed rows keep clear of its edges, where anti-aliasing
    // could blend the colour.
    for (int y = 16; y <= 25; ++y)
        EXPECT_LE(maxChannelDelta(out.pixel(50, y), ink), 2) << y;
    EXPECT_EQ(out.pixel(50, 13), qRgb(255, 255, 255));
    EXPECT_EQ(out.pixel(50, 28), qRgb(255, 255, 255));
}

TEST_F(AnnotationRendererTest, RectangleStrokeLiesInsideTheBox) {
    QImage image(100, 100, QImage::Format_RGB32);
    image.fill(Qt::white);
    const QImage out = render(image, {make(Annotation::Rectangle{}, {20, 20}, {80, 70}, 6)});
    const QRgb ink = QColor::fromRgbF(0.95f, 0.21f, 0.19f).rgb();
    EXPECT_LE(maxChannelDelta(out.pixel(50, 20), ink), 2);
    // The stroke fills rows 20 to 25, six in all. Row 19 is outside the box, row 27 is its
    // unfilled interior, and column 80 is the first one past the right edge.
    EXPECT_LE(maxChannelDelta(out.pixel(50, 25), ink), 2);
    EXPECT_EQ(out.pixel(50, 19), qRgb(255, 255, 255));
    EXPECT_EQ(out.pixel(50, 27), qRgb(255, 255, 255));
    EXPECT_EQ(out.pixel(80, 50), qRgb(255, 255, 255));
}

TEST_F(AnnotationRendererTest, PreviewOfAMosaicIsAShadedBoxNotPixels) {
    const QImage image = noise(100, 100);
    AnnotationRenderer renderer(image);
    QImage out = image.copy();
    {
        QPainter painter(&out);
        renderer.drawPreview(make(Annotation::Mosaic{}, {10, 10}, {90, 90}, 4), painter);
    }
    // The preview must not build a patch, so dragging does not pay for averaging pixels.
    EXPECT_EQ(renderer.patchesMade(), 0);
    const QRgb before = image.pixel(50, 50), after = out.pixel(50, 50);
    // The shade keeps 68% of each channel, so 200 becomes 136; the slack covers rounding.
    EXPECT_NEAR(qRed(after), qRed(before) * 0.68, 1.5);
    EXPECT_NEAR(qBlue(after), qBlue(before) * 0.68, 1.5);
}

TEST_F(AnnotationRendererTest, GoldenImagePerKind) {
    // Stored images have this size, and the comparison stops on a size mismatch, so a change here
    // means rewriting them.
    const QImage image = backdrop(160, 100);
    struct Case {
        QString name;
        QList<Annotation> annotations;
    };
    // Each name is also the golden file's name. Several cases pair a plain shape with an edge
    // case: a one-point brush, a rectangle 2 pixels high that becomes a bar, an arrow of length 20
    // whose head is cut from 10.2 to 9, and a mosaic running past the image corner.
    const QList<Case> cases = {
        {"text", {make(Annotation::Text{"Larkspan 标注"}, {10, 36}, {10, 36}, 6, 16, Ink::palette[2])}},
        {"number",
         {make(Annotation::Number{1}, {40, 50}, {40, 50}, 3, 18, Ink::palette[0]),
          make(Annotation::Number{12}, {110, 50}, {110, 50}, 11, 18, Ink::palette[4])}},
        {"brush",
         {make(Annotation::Brush{{{15, 80}, {40, 20}, {70, 70}, {100, 25}, {140, 60}}}, {15, 80}, {140, 60},
               5, 18, Ink::palette[3]),
          make(Annotation::Brush{{{130, 85}}}, {130, 85}, {130, 85}, 9, 18, Ink::palette[5])}},
        {"rectangle",
         {make(Annotation::Rectangle{}, {20, 15}, {140, 85}, 6, 18, Ink::palette[0]),
          make(Annotation::Rectangle{}, {40, 50}, {120, 52}, 12, 18, Ink::palette[1])}},
        {"arrow",
         {make(Annotation::Arrow{}, {20, 80}, {140, 20}, 5, 18, Ink::palette[0]),
          make(Annotation::Arrow{}, {30, 30}, {50, 30}, 3, 18, Ink::palette[6])}},
        {"mosaic",
         {make(Annotation::Text{"secret"}, {30, 30}, {30, 30}, 6, 22, Ink::palette[5]),
          make(Annotation::Mosaic{}, {20, 20}, {120, 70}, 3, 18),
          make(Annotation::Mosaic{}, {100, 50}, {170, 110}, 4, 18)}},
    };
    for (const Case& c : cases)
        expectMatchesGolden(render(image, c.annotations), c.name);
}
