/*
 * Passes registrations to the grabber and brings its presses back to the callback stored under the
 * same identifier. m_references records what was registered successfully, so unregisterHotkey()
 * ungrabs only what is held. Release and loss both drop the callback, so it must be stored again
 * after each new registration.
 */
#include "Shared/HotkeyCenter.h"

#include "Platform/HotkeyGrabber.h"

HotkeyCenter& HotkeyCenter::shared() {
    // Never deleted, so the callbacks that capture it stay valid until the process ends.
    static HotkeyCenter* instance = new HotkeyCenter(HotkeyGrabber::shared());
    return *instance;
}

HotkeyCenter::HotkeyCenter(HotkeyGrabber& grabber) : m_grabber(grabber) {
    m_grabber.onPressed = [this](std::uint32_t identifier) { dispatch(identifier); };
    m_grabber.onLost = [this](std::uint32_t identifier, int status) {
        // Cleared before onLost runs, so a listener calling isRegistered() already gets false.
        m_references.remove(identifier);
        handlers.remove(identifier);
        if (onLost)
            onLost(identifier, status);
    };
}

int HotkeyCenter::registerHotkey(std::uint32_t identifier, const HotkeyBinding& binding, bool holdsInput) {
    const int status = holdsInput ? m_grabber.grabHolding(identifier, binding.keyCode, binding.modifiers)
                                  : m_grabber.grab(identifier, binding.keyCode, binding.modifiers);
    if (status == HotkeyGrabber::success)
        m_references.insert(identifier, binding);
    return status;
}

void HotkeyCenter::unregisterHotkey(std::uint32_t identifier) {
    if (m_references.remove(identifier))
        m_grabber.ungrab(identifier);
    handlers.remove(identifier);
}

int HotkeyCenter::probe(const HotkeyBinding& binding) {
    // The trial is not entered in m_references, so isRegistered() does not report it.
    const int status = m_grabber.grab(probeIdentifier, binding.keyCode, binding.modifiers);
    if (status == HotkeyGrabber::success)
        m_grabber.ungrab(probeIdentifier);
    return status;
}

void HotkeyCenter::dispatch(std::uint32_t identifier) {
    const auto it = handlers.constFind(identifier);
    if (it != handlers.constEnd() && *it) {
        // Copy: the handler may replace itself.
        const auto handler = *it;
        handler();
    }
}
