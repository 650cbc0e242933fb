#include "Platform/AccessibleElements.h"

AccessibleElements::~AccessibleElements() = default;

std::optional<std::size_t> AccessibleElements::frameSeenAt(const std::vector<std::optional<QRect>>& extents,
                                                           QPoint point,
                                                           const std::optional<QRect>& frontWindow) {
    const auto area = [](const QRect& r) { return r.isEmpty() ? qint64(0) : qint64(r.width()) * r.height(); };
    std::optional<std::size_t> best;
    qint64 bestScore = 0;
    for (std::size_t i = 0; i < extents.size(); ++i) {
        if (!extents[i] || !extents[i]->contains(point))
            continue;
        const QRect& e = *extents[i];
        // The area the frame and the window do not share: least for the window's own frame, a
        // larger window behind a dialog and a smaller one behind a larger window alike.
        const qint64 score =
            frontWindow ? area(e) + area(*frontWindow) - 2 * area(e.intersected(*frontWindow)) : area(e);
        if (!best || score < bestScore) {
            best = i;
            bestScore = score;
        }
    }
    return best;
}
