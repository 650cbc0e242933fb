/*
 * Answers questions about X11 windows and asks the window manager to act on them. Reads of window
 * properties go through property and properties, whose raw bytes are then decoded into window ids,
 * pids and application ids. Requests to the manager are client messages sent to the root window,
 * and their bool tells that the server took the message, not that the manager obeyed. After
 * startWatching the object also sits in Qt's native event stream and passes changes of the active
 * window to onActiveWindowChanged. Without a connection, shared() hands out an object that finds
 * nothing and declines requests.
 */
#include "Platform/X11/XcbWindowSystem.h"

#include "Platform/DesktopEntries.h"
#include "Platform/X11/XcbConnection.h"

#include <QCoreApplication>

#include <xcb/res.h>
#include <xcb/shape.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace {

// Without an X11 session there is no window to tell about.
class UnavailableWindowSystem final : public WindowSystem {
public:
    bool isAvailable() const override { return false; }
    std::optional<std::uint32_t> activeWindow() override { return std::nullopt; }
    std::optional<WindowOwner> owner(std::uint32_t) override { return std::nullopt; }
    std::optional<std::uint32_t> windowOfProcess(qint64) override { return std::nullopt; }
    bool activate(std::uint32_t) override { return false; }
    QStringList windowClass(std::uint32_t) override { return {}; }
    bool hasFocus(std::uint32_t) override { return false; }
    bool joinAllSpaces(std::uint32_t) override { return false; }
    bool setInputArea(std::uint32_t, const std::optional<QRect>&) override { return false; }
    void startWatching() override {}
};

} // namespace

WindowSystem& WindowSystem::shared() {
    // The first call decides for the life of the process, so it has to come once the connection
    // exists. The object is not deleted.
    static WindowSystem* instance =
        XcbConnection::get() ? static_cast<WindowSystem*>(new XcbWindowSystem) : new UnavailableWindowSystem;
    return *instance;
}

XcbWindowSystem::XcbWindowSystem() : m_connection(XcbConnection::get()), m_root(XcbConnection::root()) {}

XcbWindowSystem::~XcbWindowSystem() {
    if (m_watching && QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(this);
}

std::optional<QByteArray> XcbWindowSystem::property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
    xcb_generic_error_t* rawError = nullptr;
    // The length counts 32-bit units: 4096 of them are 16384 bytes, and a longer value is cut
    // there. The error is collected through rawError so that it gets an owner as well.
    XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        m_connection, xcb_get_property(m_connection, 0, window, name, type, 0, 4096), &rawError));
    XcbReply<xcb_generic_error_t> error(rawError);
    if (!reply)
        return std::nullopt;
    // A missing property has no type. One stored under another type than asked for reports its
    // real type with no bytes, so it ends up empty too.
    if (reply->type == XCB_ATOM_NONE)
        return QByteArray();
    const int bytes = xcb_get_property_value_length(reply.get());
    return QByteArray(static_cast<const char*>(xcb_get_property_value(reply.get())), bytes);
}

std::optional<std::uint32_t> XcbWindowSystem::activeWindow() {
    const auto value = property(m_root, XcbConnection::atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
    // An absent property is an empty array, so the size test covers it as well. The manager writes
    // 0 when no window is active, which the last test turns into nullopt.
    if (!value || value->size() < 4)
        return std::nullopt;
    std::uint32_t window = 0;
    std::memcpy(&window, value->constData(), 4);
    if (window == XCB_WINDOW_NONE)
        return std::nullopt;
    return window;
}

QList<std::optional<QByteArray>> XcbWindowSystem::properties(const QList<xcb_window_t>& windows,
                                                              xcb_atom_t name, xcb_atom_t type) {
    // Cookies and values keep the order of windows, and a failed read is appended as nullopt
    // instead of being skipped: callers pair values[i] with windows[i]. For 30 windows this waits
    // for about one round trip where property would wait for 30.
    QList<xcb_get_property_cookie_t> cookies;
    cookies.reserve(windows.size());
    for (const xcb_window_t window : windows)
        cookies.append(xcb_get_property(m_connection, 0, window, name, type, 0, 4096));
    QList<std::optional<QByteArray>> values;
    values.reserve(windows.size());
    for (const xcb_get_property_cookie_t& cookie : cookies) {
        xcb_generic_error_t* rawError = nullptr;
        XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(m_connection, cookie, &rawError));
        XcbReply<xcb_generic_error_t> error(rawError);
        if (!reply)
            values.append(std::nullopt);
        else if (reply->type == XCB_ATOM_NONE)
            values.append(QByteArray());
        else
            values.append(QByteArray(static_cast<const char*>(xcb_get_property_value(reply.get())),
                                     xcb_get_property_value_length(reply.get())));
    }
    return values;
}

QList<xcb_window_t> XcbWindowSystem::rootWindowList(const char* name) {
    QList<xcb_window_t> windows;
    const auto value = property(m_root, XcbConnection::atom(name), XCB_ATOM_WINDOW);
    if (!value)
        return windows;
    // A list of 12 bytes gives ids at offsets 0, 4 and 8. memcpy is used because the byte array
    // promises no alignment for 32-bit reads.
    for (qsizetype i = 0; i + 4 <= value->size(); i += 4) {
        std::uint32_t window = 0;
        std::memcpy(&window, value->constData() + i, 4);
        windows.append(window);
    }
    return windows;
}

namespace {

// The pid in a _NET_WM_PID value; 0 when there is none.
qint64 pidIn(const std::optional<QByteArray>& value) {
    if (!value || value->size() < 4)
        return 0;
    std::uint32_t pid = 0;
    std::memcpy(&pid, value->constData(), 4);
    return pid;
}

// Without a type a managed window counts as normal (EWMH); none means the window is gone.
bool isNormalType(const std::optional<QByteArray>& types, xcb_atom_t normal, xcb_atom_t dialog) {
    if (!types)
        return false;
    if (types->isEmpty())
        return true;
    // One match anywhere in the list is enough: utility followed by dialog passes, a lone dock
    // does not.
    for (qsizetype i = 0; i + 4 <= types->size(); i += 4) {
        xcb_atom_t type = XCB_ATOM_NONE;
        std::memcpy(&type, types->constData() + i, 4);
        if (type == normal || type == dialog)
            return true;
    }
    return false;
}

} // namespace

qint64 XcbWindowSystem::pidOf(xcb_window_t window) {
    // The client's own statement comes first; a missing property and a pid of 0 both lead to the
    // question to the server.
    if (const qint64 pid = pidIn(property(window, XcbConnection::atom("_NET_WM_PID"), XCB_ATOM_CARDINAL)))
        return pid;
    return clientPidOf(window);
}

qint64 XcbWindowSystem::clientPidOf(xcb_window_t window) { return clientPid(m_connection, window); }

qint64 XcbWindowSystem::clientPid(xcb_connection_t* connection, xcb_window_t window) {
    // Ask the server which local process owns the window's client.
    const xcb_query_extension_reply_t* res = xcb_get_extension_data(connection, &xcb_res_id);
    if (!res || !res->present)
        return 0;
    // Any resource id identifies the client that made it, so the window id is enough to ask with.
    xcb_res_client_id_spec_t wanted{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    XcbReply<xcb_res_query_client_ids_reply_t> reply(xcb_res_query_client_ids_reply(
        connection, xcb_res_query_client_ids(connection, 1, &wanted), nullptr));
    if (!reply)
        return 0;
    // A client on another machine has no local pid to report, so the loop can end without a match.
    // The length is tested before the value is read, since an entry may carry none.
    for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem;
         xcb_res_client_id_value_next(&it)) {
        if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) &&
            xcb_res_client_id_value_value_length(it.data) >= 1)
            return *xcb_res_client_id_value_value(it.data);
    }
    return 0;
}

std::optional<QString> XcbWindowSystem::applicationIdOf(xcb_window_t window) {
    const xcb_atom_t utf8 = XcbConnection::atom("UTF8_STRING");
    // The three properties are read up front, one round trip apiece, even if the first would
    // settle it.
    return applicationIdFrom(property(window, XcbConnection::atom("_GTK_APPLICATION_ID"), utf8),
                             property(window, XcbConnection::atom("_KDE_NET_WM_DESKTOP_FILE"), utf8),
                             property(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING));
}

std::optional<QString> XcbWindowSystem::applicationIdFrom(const std::optional<QByteArray>& gtkId,
                                                          const std::optional<QByteArray>& kdeDesktopFile,
                                                          const std::optional<QByteArray>& wmClass) {
    for (const auto* value : {&gtkId, &kdeDesktopFile}) {
        if (*value && !(*value)->isEmpty()) {
            const QByteArray& bytes = **value;
            // Stops at a NUL if the value carries one. "org.example.Editor.desktop" becomes
            // "org.example.Editor"; a bare ".desktop" becomes empty and the next property gets its
            // turn.
            QString id = QString::fromUtf8(bytes.constData(), qstrnlen(bytes.constData(), bytes.size()));
            if (id.endsWith(QStringLiteral(".desktop")))
                id.chop(8);
            if (!id.isEmpty())
                return id;
        }
    }
    // WM_CLASS is "instance\0class\0".
    if (!wmClass || wmClass->isEmpty())
        return std::nullopt;
    // "editor\0Editor\0" splits into "editor", "Editor" and an empty rest, so parts[1] is the
    // class. When DesktopEntries gives no id for that class, the class name itself is the id.
    const QList<QByteArray> parts = wmClass->split('\0');
    if (parts.size() < 2 || parts[1].isEmpty())
        return std::nullopt;
    const QString className = QString::fromLocal8Bit(parts[1]);
    return DesktopEntries::idForStartupWMClass(className).value_or(className);
}

QStringList XcbWindowSystem::windowClass(std::uint32_t window) {
    const auto wmClass = property(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
    QStringList names;
    if (wmClass) {
        // The closing NUL leaves an empty last part, which is dropped. An empty instance name is
        // dropped too, so a single result can be the class.
        for (const QByteArray& part : wmClass->split('\0')) {
            if (!part.isEmpty())
                names.append(QString::fromLocal8Bit(part));
        }
    }
    return names;
}

std::optional<WindowOwner> XcbWindowSystem::owner(std::uint32_t window) {
    // This request serves as a test that the window exists. Without it a closed window would be
    // reported as an owner with pid 0 and no application id.
    XcbReply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
        m_connection, xcb_get_window_attributes(m_connection, window), nullptr));
    if (!attributes)
        return std::nullopt;
    return WindowOwner{window, pidOf(window), applicationIdOf(window)};
}

std::optional<std::uint32_t> XcbWindowSystem::windowOfProcess(qint64 pid) {
    // 0 is the mark for an unknown pid, so searching for it would match a window whose process
    // cannot be found.
    if (pid <= 0)
        return std::nullopt;
    const QList<xcb_window_t> windows = rootWindowList("_NET_CLIENT_LIST_STACKING");
    const auto pids = properties(windows, XcbConnection::atom("_NET_WM_PID"), XCB_ATOM_CARDINAL);
    // Bottom to top: walk from the end for the topmost.
    for (auto i = windows.size() - 1; i >= 0; --i) {
        // The stated pids come from one batch; the server is asked separately just for windows
        // without one, and the walk stops at the first match.
        const qint64 owner = pidIn(pids[i]);
        if ((owner ? owner : clientPidOf(windows[i])) == pid)
            return windows[i];
    }
    return std::nullopt;
}

QList<WindowOwner> XcbWindowSystem::applicationWindows() {
    QList<WindowOwner> owners;
    const QList<xcb_window_t> windows = rootWindowList("_NET_CLIENT_LIST");
    const auto types = properties(windows, XcbConnection::atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM);
    const xcb_atom_t normal = XcbConnection::atom("_NET_WM_WINDOW_TYPE_NORMAL");
    const xcb_atom_t dialog = XcbConnection::atom("_NET_WM_WINDOW_TYPE_DIALOG");
    for (qsizetype i = 0; i < windows.size(); ++i) {
        if (!isNormalType(types[i], normal, dialog))
            continue;
        // The window may have closed since the list was read; owner then gives nullopt and it is
        // left out.
        if (auto found = owner(windows[i]))
            owners << *found;
    }
    return owners;
}

bool XcbWindowSystem::activate(std::uint32_t window) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = XcbConnection::atom("_NET_ACTIVE_WINDOW");
    event.data.data32[0] = 2; // source indication: a pager, so the window manager obeys
    event.data.data32[1] = XCB_CURRENT_TIME;
    event.data.data32[2] = XCB_WINDOW_NONE;
    // The message goes to the root window with the substructure masks because the window manager
    // listens there; event.window names the window that is meant. The check waits for the server's
    // answer, and a manager that ignores the request still leaves the result true.
    const xcb_void_cookie_t cookie = xcb_send_event_checked(
        m_connection, 0, m_root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
        reinterpret_cast<const char*>(&event));
    XcbReply<xcb_generic_error_t> error(xcb_request_check(m_connection, cookie));
    return !error;
}

bool XcbWindowSystem::joinAllSpaces(std::uint32_t window) {
    constexpr std::uint32_t allDesktops = 0xFFFFFFFF;
    constexpr std::uint32_t sourcePager = 2;
    constexpr std::uint32_t stateAdd = 1;
    const xcb_atom_t desktop = XcbConnection::atom("_NET_WM_DESKTOP");
    const xcb_atom_t state = XcbConnection::atom("_NET_WM_STATE");
    const xcb_atom_t sticky = XcbConnection::atom("_NET_WM_STATE_STICKY");
    XcbReply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
        m_connection, xcb_get_window_attributes(m_connection, window), nullptr));
    if (!attributes)
        return false;
    // The window manager reads these properties when it maps the window; once it has, it
    // owns them and only takes requests.
    if (attributes->map_state == XCB_MAP_STATE_UNMAPPED) {
        // On an unmapped window the desktop is replaced, but sticky is appended, so that other
        // states already set survive; the scan keeps it from being listed twice.
        xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, window, desktop, XCB_ATOM_CARDINAL, 32, 1,
                            &allDesktops);
        const auto states = property(window, state, XCB_ATOM_ATOM);
        bool present = false;
        for (qsizetype at = 0; states && at + 4 <= states->size(); at += 4)
            present |= std::memcmp(states->constData() + at, &sticky, 4) == 0;
        if (!present)
            xcb_change_property(m_connection, XCB_PROP_MODE_APPEND, window, state, XCB_ATOM_ATOM, 32, 1,
                                &sticky);
    }
    auto request = [&](xcb_atom_t type, std::array<std::uint32_t, 5> data) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = type;
        std::copy(data.begin(), data.end(), event.data.data32);
        return xcb_send_event_checked(m_connection, 0, m_root,
                                      XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT |
                                          XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                                      reinterpret_cast<const char*>(&event));
    };
    // The layouts differ: the desktop message has the source in its second slot, the state message
    // has the action, two states and then the source in its fourth. Both are sent for unmapped
    // windows too.
    const xcb_void_cookie_t cookies[] = {
        request(desktop, {allDesktops, sourcePager, 0, 0, 0}),
        request(state, {stateAdd, sticky, XCB_ATOM_NONE, sourcePager, 0}),
    };
    bool sent = true;
    for (const xcb_void_cookie_t cookie : cookies)
        sent &= !XcbReply<xcb_generic_error_t>(xcb_request_check(m_connection, cookie));
    return sent;
}

bool XcbWindowSystem::setInputArea(std::uint32_t window, const std::optional<QRect>& area) {
    // The input kind of the Shape extension. Resetting it (no mask) makes the input area the
    // window's bounding shape again, which the server keeps equal to the window's size; a
    // fixed rectangle of the whole window would stop taking clicks where the window grows.
    xcb_void_cookie_t cookie;
    // Three outcomes: no area restores the default, an empty one sends zero rectangles so that the
    // window takes no clicks, and any other limits clicks to itself. Coordinates are relative to
    // the window and must fit X's 16 bits.
    if (!area) {
        cookie = xcb_shape_mask_checked(m_connection, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, window, 0, 0,
                                        XCB_PIXMAP_NONE);
    } else {
        const QRect r = area->normalized();
        const xcb_rectangle_t rectangle{std::int16_t(r.x()), std::int16_t(r.y()), std::uint16_t(r.width()),
                                        std::uint16_t(r.height())};
        cookie = xcb_shape_rectangles_checked(m_connection, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT,
                                              XCB_CLIP_ORDERING_UNSORTED, window, 0, 0, r.isEmpty() ? 0 : 1,
                                              &rectangle);
    }
    return !XcbReply<xcb_generic_error_t>(xcb_request_check(m_connection, cookie));
}

bool XcbWindowSystem::hasFocus(std::uint32_t window) {
    XcbReply<xcb_get_input_focus_reply_t> focus(
        xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
    if (!focus)
        return false;
    // None and PointerRoot are special focus values, not windows, and end the walk. The limit of
    // 64 steps ends it even if windows are reparented between the queries.
    xcb_window_t current = focus->focus;
    // The focus may sit in a child of the window; walk up to the root.
    for (int depth = 0; depth < 64 && current != XCB_WINDOW_NONE && current != XCB_INPUT_FOCUS_POINTER_ROOT;
         ++depth) {
        // Tested before the root, so asking about the root itself can succeed. With the focus in a
        // grandchild, the third pass finds the window after two tree queries.
        if (current == window)
            return true;
        if (current == m_root)
            return false;
        XcbReply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, current), nullptr));
        if (!tree)
            return false;
        current = tree->parent;
    }
    return false;
}

void XcbWindowSystem::startWatching() {
    if (m_watching)
        return;
    m_watching = true;
    // Keep whatever Qt itself selected on the root window.
    XcbReply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
        m_connection, xcb_get_window_attributes(m_connection, m_root), nullptr));
    // Setting the mask replaces this client's earlier one, so the old bits must be part of the new
    // value.
    const std::uint32_t mask =
        (attributes ? attributes->your_event_mask : 0) | XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(m_connection, m_root, XCB_CW_EVENT_MASK, &mask);
    // No reply is awaited, so without the flush the request could stay in the output buffer.
    xcb_flush(m_connection);
    QCoreApplication::instance()->installNativeEventFilter(this);
}

bool XcbWindowSystem::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != "xcb_generic_event_t")
        return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    // The top bit marks events sent by other clients with SendEvent; it is masked off so that they
    // are matched by type as well.
    if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY)
        return false;
    auto* notify = reinterpret_cast<xcb_property_notify_event_t*>(event);
    if (notify->window != m_root || notify->atom != XcbConnection::atom("_NET_ACTIVE_WINDOW"))
        return false;
    // The notification names the property but does not carry its value, so it is read again here.
    // The callback gets 0 when no window is active.
    if (onActiveWindowChanged)
        onActiveWindowChanged(activeWindow().value_or(0));
    // Qt may want the same notification.
    return false;
}
