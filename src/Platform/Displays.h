#pragma once

#include <cstdint>
#include <optional>

class QScreen;

// The displays of the session, asked on the main thread through Qt's own X connection.
namespace Displays {

// The display identifier of a screen: its RandR monitor's name atom. None off X11.
std::optional<std::uint32_t> identifier(const QScreen& screen);

// True while DPMS has put the monitors to sleep (standby, suspend or off). Never when the
// server has no DPMS or it is disabled.
bool isAsleep();

// Whether screens may be captured: in an X11 session yes. Under Wayland the X server only
// holds XWayland's windows, so the answer is no.
bool isCaptureAllowed();

// True while a compositing manager owns the screen's _NET_WM_CM selection, so that a
// translucent window shows what lies beneath it. Never off X11.
bool compositorRuns();

} // namespace Displays
