/*
 * Lists the top-level windows of an X11 session, topmost first, with what a caller needs to
 * identify and place them. read() takes its candidates from the window manager's stacking list, or
 * from the root's children when no manager runs, sends the requests for them in one batch and then
 * builds entries from the replies. cardinals and bytes decode the property replies; the pid
 * fallback and the application id come from static helpers of XcbWindowSystem. A nullopt result
 * means there is no usable connection, while an empty snapshot means nothing was found to list.
 */
#include "Platform/WindowList.h"

#include "Platform/X11/XcbConnection.h"
#include "Platform/X11/XcbWindowSystem.h"

#include <QByteArray>

#include <algorithm>
#include <array>
#include <cstring>

namespace {

class NoWindowList final : public WindowList {
public:
    std::optional<Snapshot> read() override { return std::nullopt; }
};

// The 32-bit values of a property reply; empty when there is none.
std::vector<std::uint32_t> cardinals(const xcb_get_property_reply_t* reply) {
    std::vector<std::uint32_t> values;
    // An absent property has format 0 and ends here; one stored under another type than asked for
    // has length 0 and gives an empty list as well. The length is in bytes, so 12 bytes make 3
    // values.
    if (!reply || reply->format != 32)
        return values;
    const int count = xcb_get_property_value_length(reply) / 4;
    const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
    values.assign(data, data + count);
    return values;
}

// Keeps two cases apart: a failed request gives nullopt, a window without the property gives an
// empty array. The bytes are copied, so the result outlives the reply.
std::optional<QByteArray> bytes(const xcb_get_property_reply_t* reply) {
    if (!reply)
        return std::nullopt;
    if (reply->type == XCB_ATOM_NONE)
        return QByteArray();
    return QByteArray(static_cast<const char*>(xcb_get_property_value(reply)), xcb_get_property_value_length(reply));
}

class XcbWindowList final : public WindowList {
public:
    explicit XcbWindowList(xcb_connection_t* connection) : m_c(connection), m_root(XcbConnection::root()) {}

    std::optional<Snapshot> read() override {
        const xcb_atom_t stackingAtom = XcbConnection::atom("_NET_CLIENT_LIST_STACKING");
        const auto stackingCookie = xcb_get_property(m_c, 0, m_root, stackingAtom, XCB_ATOM_WINDOW, 0, 1 << 16);
        const auto desktopCookie =
            xcb_get_property(m_c, 0, m_root, XcbConnection::atom("_NET_CURRENT_DESKTOP"), XCB_ATOM_CARDINAL, 0, 1);
        XcbReply<xcb_get_property_reply_t> stacking(xcb_get_property_reply(m_c, stackingCookie, nullptr));
        XcbReply<xcb_get_property_reply_t> currentDesktop(xcb_get_property_reply(m_c, desktopCookie, nullptr));

        Snapshot snapshot;
        std::vector<xcb_window_t> candidates;
        bool managed = false;
        // The list is tested first, so the two round trips of windowManagerRuns are not spent on
        // an empty one. An empty list takes the fallback branch as well.
        if (const auto values = cardinals(stacking.get()); !values.empty() && windowManagerRuns()) {
            candidates = values;
            managed = true;
            if (const auto desktop = cardinals(currentDesktop.get()); !desktop.empty())
                snapshot.currentDesktop = desktop.front();
        } else {
            // No window manager: the root's children are the top-level windows.
            XcbReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(m_c, xcb_query_tree(m_c, m_root), nullptr));
            if (!tree)
                return xcb_connection_has_error(m_c) ? std::nullopt : std::optional<Snapshot>(snapshot);
            // The children lie inside the reply, so they are copied before tree frees it.
            const xcb_window_t* children = xcb_query_tree_children(tree.get());
            candidates.assign(children, children + xcb_query_tree_children_length(tree.get()));
        }
        // Both lists run bottom to top.
        std::reverse(candidates.begin(), candidates.end());

        // The order must match the rows of properties below, since the enumerators index both the
        // requests and the replies. count stays last and serves as the array size.
        enum Property { frameExtents, windowType, state, desktop, pid, netName, name, wmClass, gtkId, kdeFile, count };
        const xcb_atom_t utf8 = XcbConnection::atom("UTF8_STRING");
        // The second value is the type asked for; a property stored under another type yields no
        // bytes. WM_NAME accepts any type because clients store it in more than one text encoding.
        const std::array<std::pair<xcb_atom_t, xcb_atom_t>, count> properties{{
            {XcbConnection::atom("_NET_FRAME_EXTENTS"), XCB_ATOM_CARDINAL},
            {XcbConnection::atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM},
            {XcbConnection::atom("_NET_WM_STATE"), XCB_ATOM_ATOM},
            {XcbConnection::atom("_NET_WM_DESKTOP"), XCB_ATOM_CARDINAL},
            {XcbConnection::atom("_NET_WM_PID"), XCB_ATOM_CARDINAL},
            {XcbConnection::atom("_NET_WM_NAME"), utf8},
            {XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY},
            {XCB_ATOM_WM_CLASS, XCB_ATOM_STRING},
            {XcbConnection::atom("_GTK_APPLICATION_ID"), utf8},
            {XcbConnection::atom("_KDE_NET_WM_DESKTOP_FILE"), utf8},
        }};
        struct Cookies {
            xcb_get_window_attributes_cookie_t attributes;
            xcb_get_geometry_cookie_t geometry;
            xcb_translate_coordinates_cookie_t position;
            std::array<xcb_get_property_cookie_t, count> properties;
        };
        // Every request goes out before the first reply is read: one round trip for the list.
        std::vector<Cookies> cookies(candidates.size());
        // Three window queries and ten properties make 13 requests per window, so 40 windows send
        // 520 requests without waiting in between.
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            const xcb_window_t w = candidates[i];
            cookies[i].attributes = xcb_get_window_attributes(m_c, w);
            cookies[i].geometry = xcb_get_geometry(m_c, w);
            cookies[i].position = xcb_translate_coordinates(m_c, w, m_root, 0, 0);
            for (int p = 0; p < count; ++p)
                cookies[i].properties[p] = xcb_get_property(m_c, 0, w, properties[p].first, properties[p].second, 0, 1024);
        }

        const xcb_atom_t normal = XcbConnection::atom("_NET_WM_WINDOW_TYPE_NORMAL");
        const xcb_atom_t dialog = XcbConnection::atom("_NET_WM_WINDOW_TYPE_DIALOG");
        const xcb_atom_t hiddenState = XcbConnection::atom("_NET_WM_STATE_HIDDEN");
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            // The replies of a window are all taken before the first continue, because xcb holds
            // on to a reply that is not collected.
            XcbReply<xcb_get_window_attributes_reply_t> attributes(
                xcb_get_window_attributes_reply(m_c, cookies[i].attributes, nullptr));
            XcbReply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(m_c, cookies[i].geometry, nullptr));
            XcbReply<xcb_translate_coordinates_reply_t> position(
                xcb_translate_coordinates_reply(m_c, cookies[i].position, nullptr));
            std::array<XcbReply<xcb_get_property_reply_t>, count> values;
            for (int p = 0; p < count; ++p)
                values[p].reset(xcb_get_property_reply(m_c, cookies[i].properties[p], nullptr));
            // Gone since the list was read.
            if (!attributes || !geometry || !position)
                continue;
            // Without a manager the root's children include menus and tooltips, which set
            // override_redirect to stay out of a manager's control.
            if (!managed && attributes->override_redirect)
                continue;

            Entry entry;
            entry.window = candidates[i];
            // Extents come as left, right, top, bottom. A client of 800x600 at (105, 130) with
            // extents 5, 5, 30, 5 gets a frame at (100, 100) of 810x635. A value with fewer than
            // four numbers counts as no frame.
            const auto extents = cardinals(values[frameExtents].get());
            const int left = extents.size() >= 4 ? int(extents[0]) : 0;
            const int right = extents.size() >= 4 ? int(extents[1]) : 0;
            const int top = extents.size() >= 4 ? int(extents[2]) : 0;
            const int bottom = extents.size() >= 4 ? int(extents[3]) : 0;
            entry.frame = QRect(position->dst_x - left, position->dst_y - top, geometry->width + left + right,
                                geometry->height + top + bottom);

            const auto types = cardinals(values[windowType].get());
            // Without a type a window counts as normal.
            entry.type = types.empty() ? Type::normal : Type::other;
            // The list is in the client's order of preference, so the first type known here
            // decides: utility followed by dialog gives dialog, a lone dock stays other.
            for (const std::uint32_t type : types) {
                if (type == normal || type == dialog) {
                    entry.type = type == normal ? Type::normal : Type::dialog;
                    break;
                }
            }
            // Viewable needs the window and its ancestors to be mapped. The state check below adds
            // windows that the manager marks as hidden while they stay mapped.
            entry.hidden = attributes->map_state != XCB_MAP_STATE_VIEWABLE;
            for (const std::uint32_t s : cardinals(values[state].get()))
                entry.hidden |= s == hiddenState;
            if (const auto d = cardinals(values[desktop].get()); !d.empty())
                entry.desktop = d.front();
            if (const auto p = cardinals(values[pid].get()); !p.empty())
                entry.pid = p.front();
            // The replies so far came from the batch; this fallback asks the server anew and
            // waits, for windows that state no pid.
            if (entry.pid == 0)
                entry.pid = XcbWindowSystem::clientPid(m_c, entry.window);
            const auto title = bytes(values[netName].get());
            const auto legacyTitle = bytes(values[name].get());
            if (title && !title->isEmpty())
                entry.title = QString::fromUtf8(*title);
            else if (legacyTitle && !legacyTitle->isEmpty())
                entry.title = QString::fromLocal8Bit(*legacyTitle);
            entry.applicationId = XcbWindowSystem::applicationIdFrom(
                bytes(values[gtkId].get()), bytes(values[kdeFile].get()), bytes(values[wmClass].get()));
            snapshot.windows.push_back(std::move(entry));
        }
        // On a broken connection the replies are null and the loop skips windows as if they had
        // gone. This check keeps such a partial list from passing as a real one.
        if (xcb_connection_has_error(m_c))
            return std::nullopt;
        return snapshot;
    }

private:
    // A window manager that has ended leaves its lists on the root window; it runs while its
    // check window exists and names itself (EWMH).
    bool windowManagerRuns() {
        const xcb_atom_t check = XcbConnection::atom("_NET_SUPPORTING_WM_CHECK");
        XcbReply<xcb_get_property_reply_t> onRoot(
            xcb_get_property_reply(m_c, xcb_get_property(m_c, 0, m_root, check, XCB_ATOM_WINDOW, 0, 1), nullptr));
        // The root names a window, and that window must name itself: if the root holds 0x400001,
        // window 0x400001 must hold 0x400001 too. A stale id fails because its window is gone or,
        // if the id was reused, lacks the property.
        const auto named = cardinals(onRoot.get());
        if (named.empty())
            return false;
        XcbReply<xcb_get_property_reply_t> onItself(xcb_get_property_reply(
            m_c, xcb_get_property(m_c, 0, named.front(), check, XCB_ATOM_WINDOW, 0, 1), nullptr));
        const auto itself = cardinals(onItself.get());
        return !itself.empty() && itself.front() == named.front();
    }

    xcb_connection_t* m_c;
    xcb_window_t m_root;
};

} // namespace

WindowList& WindowList::shared() {
    // The choice is made once, on the first call, and lasts for the process. The object is not
    // deleted.
    static WindowList* const instance = []() -> WindowList* {
        if (xcb_connection_t* connection = XcbConnection::get())
            return new XcbWindowList(connection);
        return new NoWindowList;
    }();
    return *instance;
}
