#pragma once

#include "Capture/WindowTarget.h"

#include <QRectF>
#include <QString>

#include <optional>

// What the overlay highlights under the pointer: an interface element or a whole window.
struct HoverRect {
    // Global coordinates.
    QRectF rect;
    QString label;
    // The window, when the highlight is a whole window; none for an element.
    std::optional<WindowTarget> window;

    friend bool operator==(const HoverRect&, const HoverRect&) = default;
};
