#include "Platform/X11/XcbWindowHider.h"
#include "Platform/X11/XcbConnection.h"
#include "Platform/X11/XcbGrabConnection.h"

#include <xcb/damage.h>
#include <xcb/shape.h>

#include <algorithm>
#include <chrono>
#include <poll.h>
#include <thread>

namespace {

// After hiding our windows, the clients below (and a compositor) get this long to repaint
// what they uncovered before the pixels are read, when the server cannot tell us they did.
constexpr std::chrono::milliseconds kSettleAfterHiding{40};
// Where it can: we wait until drawing has covered all that was uncovered and then paused this
// long (a client may draw a background first and its content after), but never longer than
// the limit (a client that does not draw).
constexpr std::chrono::milliseconds kRedrawQuiet{20};
constexpr std::chrono::milliseconds kRedrawLimit{600};

} // namespace

XcbWindowHider::XcbWindowHider(const XcbGrabConnection& connection, const std::vector<std::uint32_t>& windows,
                               const QRect& area)
    : m_connection(connection) {
    if (windows.empty() || !connection.hasShape())
        return;
    xcb_connection_t* c = connection.get();
    QRegion uncovered;
    for (std::uint32_t window : windows) {
        const auto top = connection.topLevelOf(window);
        if (!top || std::find_if(m_hidden.begin(), m_hidden.end(),
                                 [&](const Saved& s) { return s.window == *top; }) != m_hidden.end())
            continue;
        XcbReply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, *top), nullptr));
        if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE)
            continue;
        XcbReply<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(c, xcb_get_geometry(c, *top), nullptr));
        uncovered += geometry ? QRect(geometry->x, geometry->y, geometry->width + 2 * geometry->border_width,
                                      geometry->height + 2 * geometry->border_width)
                              : area;
        Saved saved{*top, {}, false, 0};
        XcbReply<xcb_shape_query_extents_reply_t> extents(
            xcb_shape_query_extents_reply(c, xcb_shape_query_extents(c, *top), nullptr));
        if (extents && extents->bounding_shaped) {
            XcbReply<xcb_shape_get_rectangles_reply_t> rectangles(xcb_shape_get_rectangles_reply(
                c, xcb_shape_get_rectangles(c, *top, XCB_SHAPE_SK_BOUNDING), nullptr));
            if (!rectangles)
                continue;
            const xcb_rectangle_t* first = xcb_shape_get_rectangles_rectangles(rectangles.get());
            saved.rectangles.assign(first,
                                    first + xcb_shape_get_rectangles_rectangles_length(rectangles.get()));
            saved.shaped = true;
            saved.ordering = rectangles->ordering;
        }
        m_hidden.push_back(std::move(saved));
    }
    if (m_hidden.empty())
        return;
    uncovered &= area;
    // Reported drawing tells when the windows below have repainted what they uncovered;
    // nothing of the grab uncovered, nothing to wait for.
    const xcb_damage_damage_t damage =
        connection.hasDamage() && !uncovered.isEmpty() ? xcb_generate_id(c) : 0;
    if (damage) {
        xcb_damage_create(c, damage, connection.root(), XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
        // A new damage object first reports the whole root: that says nothing yet.
        connection.discardEvents();
    }
    for (const Saved& saved : m_hidden)
        xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, XCB_CLIP_ORDERING_UNSORTED,
                             saved.window, 0, 0, 0, nullptr);
    // A round trip: the server has applied the shapes once it answers.
    XcbReply<xcb_get_input_focus_reply_t> sync(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    if (uncovered.isEmpty())
        return;
    if (!damage) {
        std::this_thread::sleep_for(kSettleAfterHiding);
        return;
    }
    awaitRedraw(uncovered);
    xcb_damage_destroy(c, damage);
    connection.discardEvents();
}

XcbWindowHider::~XcbWindowHider() {
    xcb_connection_t* c = m_connection.get();
    if (m_hidden.empty() || !c || xcb_connection_has_error(c))
        return;
    for (const Saved& saved : m_hidden) {
        if (saved.shaped)
            xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, saved.ordering, saved.window, 0,
                                 0, std::uint32_t(saved.rectangles.size()), saved.rectangles.data());
        else
            xcb_shape_mask(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, saved.window, 0, 0, XCB_PIXMAP_NONE);
    }
    xcb_flush(c);
}

// Reads the drawing the server reports until it has covered the region and then paused, or
// until the limit.
void XcbWindowHider::awaitRedraw(const QRegion& region) {
    using Clock = std::chrono::steady_clock;
    xcb_connection_t* c = m_connection.get();
    const auto start = Clock::now();
    const auto limit = start + kRedrawLimit;
    QRegion missing = region;
    auto lastInside = start;
    for (;;) {
        const auto now = Clock::now();
        const auto quietUntil = lastInside + kRedrawQuiet;
        if ((missing.isEmpty() && now >= quietUntil) || now >= limit || xcb_connection_has_error(c))
            return;
        XcbReply<xcb_generic_event_t> event(xcb_poll_for_event(c));
        if (!event) {
            const auto until = missing.isEmpty() ? std::min(quietUntil, limit) : limit;
            pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
            ::poll(&fd, 1, int(std::max<std::int64_t>(wait.count(), 1)));
            continue;
        }
        if ((event->response_type & 0x7f) != m_connection.damageNotify())
            continue;
        const auto* notify = reinterpret_cast<const xcb_damage_notify_event_t*>(event.get());
        const QRect drawn(notify->area.x, notify->area.y, notify->area.width, notify->area.height);
        if (region.intersects(drawn)) {
            missing -= drawn;
            lastInside = Clock::now();
        }
    }
}
