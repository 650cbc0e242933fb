/*
 * Groups touching dark pixels into shapes and reads levels from a gray histogram. shapesBelow()
 * first unites neighbouring dark pixels in a PixelSets, then extents() scans once more to number
 * the sets and grow their boxes. Both use the index y * width + x and the same membership test, so
 * setOf matches the image pixel for pixel.
 */
#include "OCR/InkShapes.h"

namespace InkShapes {

std::vector<Extent> extents(PixelSets& sets, int width, int height, std::vector<int>& setOf,
                            const std::function<bool(int)>& member) {
    std::vector<Extent> found;
    setOf.assign(std::size_t(width) * height, -1);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int i = y * width + x;
            if (!member(i))
                continue;
            // A set's root is its first pixel in reading order, so it has been seen already.
            const int root = sets.find(i);
            if (root == i) {
                setOf[std::size_t(i)] = int(found.size());
                found.emplace_back();
            } else {
                setOf[std::size_t(i)] = setOf[std::size_t(root)];
            }
            found[std::size_t(setOf[std::size_t(i)])].add(x, y);
        }
    }
    return found;
}

std::vector<Extent> shapesBelow(const QImage& image, int below, std::vector<int>& setOf) {
    const int width = image.width();
    const int height = image.height();
    // Reads one byte per pixel, so the image has to be 8-bit gray.
    const auto drawn = [&](int i) { return image.constScanLine(i / width)[i % width] < below; };
    PixelSets sets(std::size_t(width) * height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int i = y * width + x;
            if (!drawn(i))
                continue;
            // Looking right and at the three pixels below is enough: the left and upper neighbours
            // made the same link when they were visited.
            if (x + 1 < width && drawn(i + 1))
                sets.unite(i, i + 1);
            if (y + 1 < height) {
                for (int dx = -1; dx <= 1; ++dx)
                    if (x + dx >= 0 && x + dx < width && drawn(i + width + dx))
                        sets.unite(i, i + width + dx);
            }
        }
    }
    return extents(sets, width, height, setOf, drawn);
}

std::vector<Extent> drawnShapes(const QImage& paper, std::vector<int>& setOf) {
    return shapesBelow(paper, kDrawnBelow, setOf);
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

// Adds up counts from dark to light until the share is reached. With 10 pixels at level 0 and 30
// at level 200, a share of 0.5 needs 20 of 40, so the result is 200. A total of 0 gives level 0.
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

} // namespace InkShapes
