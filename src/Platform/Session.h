#pragma once

#include <QString>

// What kind of desktop session Larkspan runs in. One answer for every caller: the status
// menu, the capture service, the permission guide and the synthesised keys.
namespace Session {

// Wayland when the session says so or a Wayland display is set; Larkspan then runs through
// XWayland, which gives an X11 client neither the screen nor other applications' keys.
bool isWayland(const QString& sessionType, const QString& waylandDisplay);
// The same for this process's environment.
bool isWayland();

// Reaches the session bus on a worker thread. Qt's accessibility bridge and the tray icon ask for
// it on the main thread, and starting the bus when the session has none takes long.
void connectBusInBackground();

} // namespace Session
