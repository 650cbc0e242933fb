#pragma once

#include <QRectF>
#include <QString>

#include <cstdint>

// One on-screen window of another application.
struct WindowTarget {
    // The X window id of the client window; the capture engine looks windows up by it.
    std::uint32_t id = 0;
    // The owning application's name; empty when the window tells none.
    QString owner;
    // The window's name; empty when it has none.
    QString title;
    // The window with its frame, in global coordinates.
    QRectF appKitRect;
    // The owning process, which the accessibility bus knows the application by; 0 unknown.
    qint64 pid = 0;

    // The owner, and " — " with the title when there is one that differs from it.
    QString label() const;

    friend bool operator==(const WindowTarget&, const WindowTarget&) = default;
};
