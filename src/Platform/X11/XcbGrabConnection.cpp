/*
 * Opens a separate X connection and learns from it what a grab needs: the root window and its
 * pixel format, a few atoms and the usable extensions. connect() either leaves a working
 * connection or disconnects and returns an error. The size, window tree and event methods use that
 * connection without checking it, so they need a successful connect() first. The XcbGrab functions
 * build errors and map pixel layouts to Qt formats, which connect() uses to turn down a root it
 * cannot handle.
 */
#include "Platform/X11/XcbGrabConnection.h"
#include "Platform/X11/XcbConnection.h"

#include <QByteArray>

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shape.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <utility>
#include <vector>

using Kind = ScreenGrabber::Error::Kind;

namespace XcbGrab {

ScreenGrabber::Error brokenConnection() {
    return {Kind::unavailable, QStringLiteral("与 X 服务器的连接已断开")};
}

ScreenGrabber::Error refused(const xcb_generic_error_t* error, const char* request) {
    return {Kind::failed, QStringLiteral("X 服务器拒绝了 %1 请求（错误 %2）")
                              .arg(QLatin1String(request))
                              .arg(error ? int(error->error_code) : 0)};
}

ScreenGrabber::Error windowGone() {
    return {Kind::windowGone, QStringLiteral("窗口已经关闭了")};
}

// Depth counts the meaningful bits, bitsPerPixel the storage. Depth 24 in 32 bits leaves a byte
// unused, hence RGB32; depth 32 has alpha.
QImage::Format formatFor(std::uint8_t depth, std::uint8_t bitsPerPixel) {
    if (bitsPerPixel == 32 && depth == 24)
        return QImage::Format_RGB32;
    if (bitsPerPixel == 32 && depth == 32)
        return QImage::Format_ARGB32_Premultiplied;
    if (bitsPerPixel == 16 && depth == 16)
        return QImage::Format_RGB16;
    if (bitsPerPixel == 16 && depth == 15)
        return QImage::Format_RGB555;
    return QImage::Format_Invalid;
}

} // namespace XcbGrab

std::optional<ScreenGrabber::Error> XcbGrabConnection::connect() {
    // Also clears the extension flags, which matters because the code below sets most of them only
    // when the extension is present.
    disconnect();
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
    if (!c || xcb_connection_has_error(c)) {
        // xcb returns an object even when connecting fails, and it still has to be freed.
        if (c)
            xcb_disconnect(c);
        return Error{Kind::unavailable, QStringLiteral("无法连接 X 服务器")};
    }
    m_owner = std::shared_ptr<xcb_connection_t>(c, &xcb_disconnect);
    m_c = c;
    const xcb_setup_t* setup = xcb_get_setup(c);
    auto roots = xcb_setup_roots_iterator(setup);
    // With a display of :0.1, screenNumber is 1 and one step reaches the second screen. Running
    // out of screens leaves rem at 0.
    for (int i = 0; i < screenNumber && roots.rem; ++i)
        xcb_screen_next(&roots);
    if (!roots.rem) {
        disconnect();
        return Error{Kind::unavailable, QStringLiteral("无法连接 X 服务器")};
    }
    m_root = roots.data->root;
    m_rootDepth = roots.data->root_depth;
    // Reads the setup through m_c, so m_c has to be set by now.
    m_rootBitsPerPixel = bitsPerPixel(m_rootDepth);
    // formatFor() sees only depth and size, so byte order needs its own test.
    if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST ||
        XcbGrab::formatFor(m_rootDepth, m_rootBitsPerPixel) == QImage::Format_Invalid) {
        disconnect();
        return Error{Kind::unavailable, QStringLiteral("不支持这块屏幕的像素格式")};
    }

    // Ask for everything first, then collect the answers.
    xcb_prefetch_extension_data(c, &xcb_shm_id);
    xcb_prefetch_extension_data(c, &xcb_xfixes_id);
    xcb_prefetch_extension_data(c, &xcb_randr_id);
    xcb_prefetch_extension_data(c, &xcb_composite_id);
    xcb_prefetch_extension_data(c, &xcb_shape_id);
    xcb_prefetch_extension_data(c, &xcb_damage_id);
    // Each screen has its own compositor selection: screen 1 gives _NET_WM_CM_S1.
    const QByteArray selection = "_NET_WM_CM_S" + QByteArray::number(screenNumber);
    const std::pair<xcb_atom_t*, QByteArray> names[] = {
        {&m_atoms.clientListStacking, "_NET_CLIENT_LIST_STACKING"},
        {&m_atoms.frameExtents, "_NET_FRAME_EXTENTS"},
        {&m_atoms.wmState, "WM_STATE"},
        {&m_atoms.compositorSelection, selection}};
    std::vector<xcb_intern_atom_cookie_t> atomCookies;
    // Cookies follow the order of names, so the replies are matched by index below.
    for (const auto& [atom, name] : names)
        atomCookies.push_back(xcb_intern_atom(c, 0, std::uint16_t(name.size()), name.constData()));
    // xcb owns this cached reply, so it must not go into an XcbReply.
    const auto present = [c](xcb_extension_t* extension) {
        const xcb_query_extension_reply_t* data = xcb_get_extension_data(c, extension);
        return data && data->present;
    };
    const bool shm = present(&xcb_shm_id), xfixes = present(&xcb_xfixes_id), randr = present(&xcb_randr_id),
               composite = present(&xcb_composite_id);
    m_hasShape = present(&xcb_shape_id);
    const bool damage = present(&xcb_damage_id);
    xcb_shm_query_version_cookie_t shmCookie{};
    xcb_xfixes_query_version_cookie_t xfixesCookie{};
    xcb_randr_query_version_cookie_t randrCookie{};
    xcb_composite_query_version_cookie_t compositeCookie{};
    xcb_damage_query_version_cookie_t damageCookie{};
    // Sending a request for an absent extension makes xcb shut the connection down, so the same
    // flag guards each query and its reply.
    if (shm)
        shmCookie = xcb_shm_query_version(c);
    if (xfixes)
        xfixesCookie = xcb_xfixes_query_version(c, 4, 0);
    if (randr)
        randrCookie = xcb_randr_query_version(c, 1, 5);
    if (composite)
        compositeCookie = xcb_composite_query_version(c, 0, 4);
    if (damage)
        damageCookie = xcb_damage_query_version(c, 1, 1);
    for (std::size_t i = 0; i < atomCookies.size(); ++i) {
        XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, atomCookies[i], nullptr));
        *names[i].first = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    }
    if (shm) {
        XcbReply<xcb_shm_query_version_reply_t> reply(xcb_shm_query_version_reply(c, shmCookie, nullptr));
        m_hasSharedMemory = reply != nullptr;
    }
    if (xfixes) {
        XcbReply<xcb_xfixes_query_version_reply_t> reply(
            xcb_xfixes_query_version_reply(c, xfixesCookie, nullptr));
        m_hasXfixes = reply && reply->major_version >= 1;
    }
    if (randr) {
        XcbReply<xcb_randr_query_version_reply_t> reply(
            xcb_randr_query_version_reply(c, randrCookie, nullptr));
        // Monitors came with RandR 1.5: 1.4 fails here, 1.5 and 2.0 pass.
        m_hasMonitors = reply && (reply->major_version > 1 || reply->minor_version >= 5);
    }
    if (composite) {
        XcbReply<xcb_composite_query_version_reply_t> reply(
            xcb_composite_query_version_reply(c, compositeCookie, nullptr));
        // Version 0.2 is the first that can name a window's pixmap.
        m_hasComposite = reply && (reply->major_version > 0 || reply->minor_version >= 2);
    }
    if (damage) {
        XcbReply<xcb_damage_query_version_reply_t> reply(
            xcb_damage_query_version_reply(c, damageCookie, nullptr));
        m_hasDamage = reply && reply->major_version >= 1;
        // The server assigns event codes at run time, so the offset is added to this connection's
        // first event.
        m_damageNotify = xcb_get_extension_data(c, &xcb_damage_id)->first_event + XCB_DAMAGE_NOTIFY;
    }
    // A connection lost midway only yields null replies above, which look like missing features;
    // this tells the two apart.
    if (xcb_connection_has_error(c)) {
        disconnect();
        return XcbGrab::brokenConnection();
    }
    return std::nullopt;
}

// Root, format and atoms keep their old values, so healthy() is what tells whether they still
// apply.
void XcbGrabConnection::disconnect() {
    m_owner.reset();
    m_c = nullptr;
    m_hasSharedMemory = m_hasXfixes = m_hasMonitors = m_hasComposite = m_hasShape = m_hasDamage = false;
}

// Gives 0 for a depth the server does not list, which formatFor() turns into an invalid format.
std::uint8_t XcbGrabConnection::bitsPerPixel(std::uint8_t depth) const {
    for (auto it = xcb_setup_pixmap_formats_iterator(xcb_get_setup(m_c)); it.rem; xcb_format_next(&it))
        if (it.data->depth == depth)
            return it.data->bits_per_pixel;
    return 0;
}

// Asks the server each time, since the size in the setup data dates from connecting.
std::optional<QSize> XcbGrabConnection::rootSize() const {
    XcbReply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(m_c, xcb_get_geometry(m_c, m_root), nullptr));
    if (!geometry)
        return std::nullopt;
    return QSize(geometry->width, geometry->height);
}

// Climbs parent by parent until the next one is the root. For a client inside a frame, the first
// step moves to the frame and the second returns it. A window destroyed on the way, or nesting
// beyond 16 levels, gives none.
std::optional<xcb_window_t> XcbGrabConnection::topLevelOf(xcb_window_t window) const {
    xcb_window_t current = window;
    for (int depth = 0; depth < 16; ++depth) {
        XcbReply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(m_c, xcb_query_tree(m_c, current), nullptr));
        if (!tree)
            return std::nullopt;
        if (tree->parent == m_root || tree->parent == XCB_WINDOW_NONE)
            return current;
        current = tree->parent;
        // Length 0 fetches no data; the type alone shows whether the property exists.
        XcbReply<xcb_get_property_reply_t> state(xcb_get_property_reply(
            m_c, xcb_get_property(m_c, 0, current, m_atoms.wmState, XCB_GET_PROPERTY_TYPE_ANY, 0, 0),
            nullptr));
        if (state && state->type != XCB_ATOM_NONE)
            return std::nullopt; // a client's own top-level window holds ours
    }
    return std::nullopt;
}

void XcbGrabConnection::discardEvents() const {
    // The focus itself is unused. Waiting for this reply ensures that events the server sent
    // before it are already queued for the loop, which frees each one.
    XcbReply<xcb_get_input_focus_reply_t> sync(
        xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr));
    while (XcbReply<xcb_generic_event_t> event{xcb_poll_for_event(m_c)})
        ;
}
