#pragma once

#include "Platform/ScreenGrabber.h"

#include <QSize>

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <optional>

// The screen grabber's own connection to the X server: the root's format, the atoms it asks
// for and the extensions the server offers, learnt once per connection.
class XcbGrabConnection {
public:
    using Error = ScreenGrabber::Error;

    struct Atoms {
        xcb_atom_t clientListStacking = XCB_ATOM_NONE;
        xcb_atom_t frameExtents = XCB_ATOM_NONE;
        xcb_atom_t wmState = XCB_ATOM_NONE;
        xcb_atom_t compositorSelection = XCB_ATOM_NONE;
    };

    XcbGrabConnection() = default;
    ~XcbGrabConnection() { disconnect(); }
    XcbGrabConnection(const XcbGrabConnection&) = delete;
    XcbGrabConnection& operator=(const XcbGrabConnection&) = delete;

    // Connects to $DISPLAY and learns the rest; the error when that fails.
    std::optional<Error> connect();
    void disconnect();
    // A connection that has not broken.
    bool healthy() const { return m_c && !xcb_connection_has_error(m_c); }

    xcb_connection_t* get() const { return m_c; }
    // The connection, kept open by whoever holds this after a disconnect.
    std::shared_ptr<xcb_connection_t> share() const { return m_owner; }
    xcb_window_t root() const { return m_root; }
    std::uint8_t rootDepth() const { return m_rootDepth; }
    std::uint8_t rootBitsPerPixel() const { return m_rootBitsPerPixel; }
    const Atoms& atoms() const { return m_atoms; }
    bool hasSharedMemory() const { return m_hasSharedMemory; }
    bool hasXfixes() const { return m_hasXfixes; }
    bool hasMonitors() const { return m_hasMonitors; }
    bool hasComposite() const { return m_hasComposite; }
    bool hasShape() const { return m_hasShape; }
    bool hasDamage() const { return m_hasDamage; }
    // The event code of DamageNotify on this connection.
    std::uint8_t damageNotify() const { return m_damageNotify; }

    std::uint8_t bitsPerPixel(std::uint8_t depth) const;
    std::optional<QSize> rootSize() const;
    // The child of the root that holds the window: the window itself, or its manager's frame.
    // None when the window is embedded in another client's window (a tray icon in its tray).
    std::optional<xcb_window_t> topLevelOf(xcb_window_t window) const;
    // Events nobody waits for would pile up on this connection.
    void discardEvents() const;

private:
    std::shared_ptr<xcb_connection_t> m_owner;
    xcb_connection_t* m_c = nullptr;
    xcb_window_t m_root = XCB_WINDOW_NONE;
    std::uint8_t m_rootDepth = 0;
    std::uint8_t m_rootBitsPerPixel = 0;
    Atoms m_atoms;
    bool m_hasSharedMemory = false;
    bool m_hasXfixes = false;
    bool m_hasMonitors = false;
    bool m_hasComposite = false;
    bool m_hasShape = false;
    bool m_hasDamage = false;
    std::uint8_t m_damageNotify = 0;
};

namespace XcbGrab {

ScreenGrabber::Error brokenConnection();
ScreenGrabber::Error refused(const xcb_generic_error_t* error, const char* request);
ScreenGrabber::Error windowGone();
// The image format of pixels of this depth and size; invalid when Qt has none.
QImage::Format formatFor(std::uint8_t depth, std::uint8_t bitsPerPixel);

} // namespace XcbGrab
