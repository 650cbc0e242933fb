#include "Platform/Displays.h"
#include "Platform/Session.h"
#include "Platform/X11/XcbConnection.h"

#include <QScreen>

#include <xcb/dpms.h>

namespace Displays {

std::optional<std::uint32_t> identifier(const QScreen& screen) {
    // Qt names an X screen after its RandR monitor; the name's atom is the monitor's id.
    if (!XcbConnection::get() || screen.name().isEmpty())
        return std::nullopt;
    const xcb_atom_t atom = XcbConnection::atom(screen.name().toUtf8().constData());
    if (atom == XCB_ATOM_NONE)
        return std::nullopt;
    return atom;
}

bool isAsleep() {
    xcb_connection_t* c = XcbConnection::get();
    if (!c)
        return false;
    const xcb_query_extension_reply_t* dpms = xcb_get_extension_data(c, &xcb_dpms_id);
    if (!dpms || !dpms->present)
        return false;
    XcbReply<xcb_dpms_info_reply_t> info(xcb_dpms_info_reply(c, xcb_dpms_info(c), nullptr));
    return info && info->state && info->power_level != XCB_DPMS_DPMS_MODE_ON;
}

bool isCaptureAllowed() {
    return !Session::isWayland() && XcbConnection::get() != nullptr;
}

bool compositorRuns() {
    xcb_connection_t* c = XcbConnection::get();
    if (!c)
        return false;
    // The screen of root(): the first one, as everywhere else in Larkspan.
    const xcb_atom_t selection = XcbConnection::atom("_NET_WM_CM_S0");
    if (selection == XCB_ATOM_NONE)
        return false;
    XcbReply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr));
    return owner && owner->owner != XCB_WINDOW_NONE;
}

} // namespace Displays
