#pragma once

#include <QImage>

#include <array>
#include <functional>
#include <vector>

// Pixels of a picture taken together: sets of touching pixels and their extents, and the levels
// of a gray image. Shared by the preparation of an image and the finding of its lines.
namespace InkShapes {

// Darker than this on paper is drawn (ink or a mark).
constexpr int kDrawnBelow = 200;

// Disjoint sets of pixels, by index.
class PixelSets {
public:
    explicit PixelSets(std::size_t count) : m_parent(count) {
        for (std::size_t i = 0; i < count; ++i)
            m_parent[i] = int(i);
    }
    int find(int i) {
        while (m_parent[std::size_t(i)] != i) {
            m_parent[std::size_t(i)] = m_parent[std::size_t(m_parent[std::size_t(i)])];
            i = m_parent[std::size_t(i)];
        }
        return i;
    }
    void unite(int a, int b) {
        a = find(a);
        b = find(b);
        if (a != b)
            m_parent[std::size_t(std::max(a, b))] = std::min(a, b);
    }
    // Gives up the storage, for reuse.
    std::vector<int> release() { return std::move(m_parent); }

private:
    std::vector<int> m_parent;
};

struct Extent {
    int area = 0;
    int left = 0, top = 0, right = -1, bottom = -1;
    void add(int x, int y) {
        if (area++ == 0) {
            left = right = x;
            top = bottom = y;
            return;
        }
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
    }
    int width() const { return right - left + 1; }
    int height() const { return bottom - top + 1; }
    double fill() const { return double(area) / (double(width()) * height()); }
};

// The extent of every set that holds a pixel for which member is true; setOf[i] becomes the
// index of pixel i's set in the result, -1 for pixels that are no member.
std::vector<Extent> extents(PixelSets& sets, int width, int height, std::vector<int>& setOf,
                            const std::function<bool(int)>& member);

// The shapes of an image: sets of touching pixels darker than below, eight neighbours each (a
// diagonal line is one shape). setOf as for extents().
std::vector<Extent> shapesBelow(const QImage& image, int below, std::vector<int>& setOf);

// The shapes drawn on a dark-on-light image: darker than kDrawnBelow.
std::vector<Extent> drawnShapes(const QImage& paper, std::vector<int>& setOf);

std::array<int, 256> histogram(const QImage& gray);
// The level below which the share (0-1) of the pixels lies.
int percentile(const std::array<int, 256>& counts, qint64 total, double share);
int median(const std::array<int, 256>& counts, qint64 total);

} // namespace InkShapes
