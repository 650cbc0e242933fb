#pragma once

#include <QRect>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

// The top-level windows of the session in stacking order, as the window manager lists them,
// with what is needed to tell an application's window from a panel, a dock or a hidden one.
// Read on the main thread through Qt's own connection.
class WindowList {
public:
    enum class Type { normal, dialog, other };

    struct Entry {
        std::uint32_t window = 0;
        // 0 when unknown.
        qint64 pid = 0;
        // The desktop-file id (or WM_CLASS class); none when the window carries no identity.
        std::optional<QString> applicationId;
        // _NET_WM_NAME, else WM_NAME; empty when it has neither.
        QString title;
        // In root-window pixels: the window with the frame its window manager draws.
        QRect frame;
        Type type = Type::normal;
        // Minimised, or not viewable.
        bool hidden = false;
        // _NET_WM_DESKTOP; 0xFFFFFFFF for every desktop; none when not set.
        std::optional<std::uint32_t> desktop;
    };

    struct Snapshot {
        // The current desktop; none without a window manager that tells.
        std::optional<std::uint32_t> currentDesktop;
        // Front first.
        std::vector<Entry> windows;
    };

    virtual ~WindowList();

    // The X11 list when the session is X11, otherwise one that reads nothing.
    static WindowList& shared();

    // _NET_CLIENT_LIST_STACKING, or the root's children without a window manager (override-
    // redirect windows left out). None when it cannot be read.
    virtual std::optional<Snapshot> read() = 0;
};
