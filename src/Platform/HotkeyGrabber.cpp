#include "Platform/HotkeyGrabber.h"

#include "Platform/X11/XcbConnection.h"
#include "Platform/X11/XcbHotkeyGrabber.h"

namespace {

// Outside an X11 session nothing can be grabbed, and saying so beats pretending.
class UnavailableHotkeyGrabber final : public HotkeyGrabber {
public:
    int grab(std::uint32_t, std::uint32_t, std::uint32_t) override { return notAvailable; }
    void ungrab(std::uint32_t) override {}
};

} // namespace

HotkeyGrabber::~HotkeyGrabber() = default;

HotkeyGrabber& HotkeyGrabber::shared() {
    static HotkeyGrabber* instance = XcbConnection::get() ? static_cast<HotkeyGrabber*>(new XcbHotkeyGrabber)
                                                          : new UnavailableHotkeyGrabber;
    return *instance;
}
