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
    void startWatching() override;

private:
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;
    // The property's bytes; none when the window is gone. Empty when it has no such property.
    std::optional<QByteArray> property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type);
    qint64 pidOf(xcb_window_t window);
    std::optional<QString> applicationIdOf(xcb_window_t window);
    bool isNormalWindow(xcb_window_t window);

    xcb_connection_t* m_connection;
    xcb_window_t m_root;
    bool m_watching = false;
};
