/*
 * Looks up the X connection Qt already holds on each call and answers root window and atom queries
 * over it, giving null or the protocol's none value when a query cannot be answered.
 */
#include "Platform/X11/XcbConnection.h"

#include <QGuiApplication>
#include <QHash>

namespace XcbConnection {

xcb_connection_t* get() {
    auto* app = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return app ? app->connection() : nullptr;
}

xcb_window_t root() {
    xcb_connection_t* c = get();
    if (!c)
        return XCB_WINDOW_NONE;
    return xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
}

xcb_atom_t atom(const char* name) {
    static QHash<QByteArray, xcb_atom_t> cache;
    const QByteArray key(name);
    if (const auto it = cache.constFind(key); it != cache.constEnd())
        return *it;
    xcb_connection_t* c = get();
    if (!c)
        return XCB_ATOM_NONE;
    XcbReply<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(key.size()), key.constData()), nullptr));
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    // A failed lookup is left out of the cache, so a later call can still succeed.
    if (value != XCB_ATOM_NONE)
        cache.insert(key, value);
    return value;
}

} // namespace XcbConnection
