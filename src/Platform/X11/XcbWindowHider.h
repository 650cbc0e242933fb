#pragma once

#include <QRect>
#include <QRegion>

#include <xcb/xcb.h>

#include <cstdint>
#include <vector>

class XcbGrabConnection;

// Keeps windows out of the picture by giving their top-level window (the window manager's
// frame, if any) an empty bounding shape while it lives. Unlike unmapping, this goes past the
// window manager without a round trip through it, and the frame keeps its place in the
// stacking order. Once made, what lay below the windows in the area has been repainted.
class XcbWindowHider {
public:
    XcbWindowHider(const XcbGrabConnection& connection, const std::vector<std::uint32_t>& windows,
                   const QRect& area);
    ~XcbWindowHider();
    XcbWindowHider(const XcbWindowHider&) = delete;
    XcbWindowHider& operator=(const XcbWindowHider&) = delete;

private:
    struct Saved {
        xcb_window_t window;
        std::vector<xcb_rectangle_t> rectangles;
        bool shaped;
        std::uint8_t ordering;
    };

    void awaitRedraw(const QRegion& region);

    const XcbGrabConnection& m_connection;
    std::vector<Saved> m_hidden;
};
