#pragma once

#include "Platform/WindowSystem.h"

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QList>

#include <xcb/xcb.h>

// The window system through EWMH properties on Qt's connection.
class XcbWindowSystem final : public WindowSystem, private QAbstractNativeEventFilter {
public:
    XcbWindowSystem();
    ~XcbWindowSystem() override;

    bool isAvailable() const override { return true; }
    std::optional<std::uint32_t> activeWindow() override;
    std::optional<WindowOwner> owner(std::uint32_t window) override;
    std::optional<std::uint32_t> windowOfProcess(qint64 pid) override;
    bool activate(std::uint32_t window) override;
    QStringList windowClass(std::uint32_t window) override;
    bool hasFocus(std::uint32_t window) override;
    QList<WindowOwner> applicationWindows() override;
    bool joinAllSpaces(std::uint32_t window) override;
    bool setInputArea(std::uint32_t window, const std::optional<QRect>& area) override;
    void startWatching() override;

    // The desktop-file id from a window's _GTK_APPLICATION_ID, _KDE_NET_WM_DESKTOP_FILE and
    // WM_CLASS values, in this order of preference.
    static std::optional<QString> applicationIdFrom(const std::optional<QByteArray>& gtkId,
                                                    const std::optional<QByteArray>& kdeDesktopFile,
                                                    const std::optional<QByteArray>& wmClass);
    // The local process behind a window's client, by the X-Resource extension; 0 when unknown.
    static qint64 clientPid(xcb_connection_t* connection, xcb_window_t window);

private:
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;
    // The property's bytes; none when the window is gone. Empty when it has no such property.
    std::optional<QByteArray> property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type);
    // The same for many windows: every request is sent before the first reply is read.
    QList<std::optional<QByteArray>> properties(const QList<xcb_window_t>& windows, xcb_atom_t name,
                                                xcb_atom_t type);
    // The windows of a list property of the root window (_NET_CLIENT_LIST …), in its order.
    QList<xcb_window_t> rootWindowList(const char* name);
    qint64 pidOf(xcb_window_t window);
    // The process behind a window that lacks _NET_WM_PID, by the X-Resource extension.
    qint64 clientPidOf(xcb_window_t window);
    std::optional<QString> applicationIdOf(xcb_window_t window);

    xcb_connection_t* m_connection;
    xcb_window_t m_root;
    bool m_watching = false;
};
