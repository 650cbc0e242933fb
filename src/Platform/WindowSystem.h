#pragma once

#include <QList>
#include <QRect>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QWindow;

// A top-level window of some application, with what the desktop tells about its owner.
struct WindowOwner {
    std::uint32_t window = 0;
    // 0 when unknown.
    qint64 pid = 0;
    // The desktop-file id (or WM_CLASS class); none when the window carries no identity.
    std::optional<QString> applicationId;
};

// The window system as Larkspan needs it: which window is active, who owns it, giving the
// focus to a window, and a notification when the active window changes.
class WindowSystem {
public:
    virtual ~WindowSystem();

    // The X11 implementation when the session is X11, otherwise one that knows nothing.
    static WindowSystem& shared();

    virtual bool isAvailable() const = 0;

    // The window named by _NET_ACTIVE_WINDOW; none when there is none.
    virtual std::optional<std::uint32_t> activeWindow() = 0;
    // pid and identity of a window; none when the window no longer exists.
    virtual std::optional<WindowOwner> owner(std::uint32_t window) = 0;
    // The topmost managed window whose owner has the pid, none when it has none left.
    virtual std::optional<std::uint32_t> windowOfProcess(qint64 pid) = 0;
    // Asks the window manager to activate the window (_NET_ACTIVE_WINDOW, source 2).
    virtual bool activate(std::uint32_t window) = 0;
    // WM_CLASS of a window: its instance and class names; empty when it has none.
    virtual QStringList windowClass(std::uint32_t window) = 0;
    // True when the keyboard focus is in the window or one of its descendants.
    virtual bool hasFocus(std::uint32_t window) = 0;
    // The managed top-level windows of ordinary applications (normal windows, not docks,
    // panels or desktops), in the window manager's client-list order, with their owners.
    virtual QList<WindowOwner> applicationWindows() { return {}; }
    // Asks for the window to show on every workspace (sticky); a window manager reads the
    // request of a window it does not manage yet only as the properties it finds at mapping.
    virtual bool joinAllSpaces(std::uint32_t window) = 0;
    // Keeps a window of ours on every workspace: asks now, and again once it is on screen.
    void keepOnAllSpaces(QWindow* window);
    // Sets which part of a window of ours takes the pointer: none for the whole window, which
    // then follows every change of its size; else only the rectangle (in the window's device
    // pixels; empty lets every click through to what lies below).
    virtual bool setInputArea(std::uint32_t window, const std::optional<QRect>& area) = 0;

    // Called on the main thread with the new active window (0 for none) after each change.
    // Watching starts with the first startWatching() call.
    std::function<void(std::uint32_t window)> onActiveWindowChanged;
    virtual void startWatching() = 0;
};

// Whether a process is alive and is the same process that had the pid at a given moment:
// the kernel's start time of a pid guards against reuse of the number.
namespace ProcessInfo {
// Start time of the process in clock ticks after boot; none when it does not exist.
std::optional<quint64> startTime(qint64 pid);
bool isAlive(qint64 pid, std::optional<quint64> startTime);
} // namespace ProcessInfo
