#pragma once

#include "Capture/HoverRect.h"
#include "Capture/ScreenSpace.h"
#include "Platform/AccessibleElements.h"

#include <QPointF>

#include <chrono>
#include <functional>
#include <optional>

// Finds the interface element under a point and climbs towards a rectangle of useful size.
// The question goes to the application of the window under the point, over the accessibility
// bus, and is answered later on the main thread; it never blocks the overlay.
class ElementProbe {
public:
    // At most this many elements are looked at: the element and 7 ancestors.
    static constexpr int walkLimit = 8;
    // A probe that gets no answer in this time gives none.
    static constexpr std::chrono::milliseconds timeout{100};

    using Reply = std::function<void(std::optional<HoverRect>)>;

    explicit ElementProbe(AccessibleElements& elements = AccessibleElements::shared(),
                          std::chrono::milliseconds timeLimit = timeout);

    // Starts looking early for what the first probe needs.
    void prepare();
    // The element under a global point inside the window; none for Larkspan's own process,
    // without a window, or without an element. The reply comes once; a new probe or cancel()
    // drops the one pending.
    void elementHover(QPointF point, const std::optional<WindowTarget>& window, Reply reply);
    void cancel();

    // The walk over an element and its ancestors (the element first): the first frame of at
    // least 24 × 24, else the first larger than 1 × 1; none when a window is reached first.
    static std::optional<HoverRect> hover(const AccessibleElements::Chain& chain, const QString& applicationName,
                                          const ScreenSpace& space);
    // The record with its label; none for a rectangle under 8 points either way.
    static std::optional<HoverRect> makeHover(const QRectF& rect, const AccessibleElements::Element& element,
                                              const QString& applicationName);

private:
    AccessibleElements& m_elements;
    std::chrono::milliseconds m_timeLimit;
};
