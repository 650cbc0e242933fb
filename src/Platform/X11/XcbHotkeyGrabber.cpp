#include "Platform/X11/XcbHotkeyGrabber.h"

#include "Platform/KeyPositions.h"
#include "Platform/X11/XcbConnection.h"
#include "Platform/X11/XcbInputHold.h"
#include "Platform/X11/XkbKeymap.h"

#include <QCoreApplication>
#include <QTimer>

namespace {

// XKB event kinds (xcb/xkb.h itself does not compile as C++).
constexpr std::uint8_t kXkbNewKeyboardNotify = 0;
constexpr std::uint8_t kXkbMapNotify = 1;

constexpr std::uint16_t kRelevantCore = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL;

// Keysyms of the keys whose modifier bits we need.
constexpr xkb_keysym_t kSuperL = 0xffeb, kSuperR = 0xffec, kAltL = 0xffe9, kAltR = 0xffea, kNumLock = 0xff7f,
                       kScrollLock = 0xff14;

} // namespace

namespace {

// Outside an X11 session nothing can be grabbed, and saying so beats pretending.
class UnavailableHotkeyGrabber final : public HotkeyGrabber {
public:
    int grab(std::uint32_t, std::uint32_t, std::uint32_t) override { return notAvailable; }
    void ungrab(std::uint32_t) override {}
};

} // namespace

HotkeyGrabber& HotkeyGrabber::shared() {
    static HotkeyGrabber* instance = XcbConnection::get() ? static_cast<HotkeyGrabber*>(new XcbHotkeyGrabber)
                                                          : new UnavailableHotkeyGrabber;
    return *instance;
}

XcbHotkeyGrabber::XcbHotkeyGrabber() : m_connection(XcbConnection::get()), m_root(XcbConnection::root()) {
    static constexpr char xkbName[] = "XKEYBOARD";
    XcbReply<xcb_query_extension_reply_t> xkb(xcb_query_extension_reply(
        m_connection, xcb_query_extension(m_connection, sizeof(xkbName) - 1, xkbName), nullptr));
    if (xkb && xkb->present)
        m_xkbFirstEvent = xkb->first_event;
    readModifiers();
    m_hold = XcbInputHold::instance();
    updateCancelKey();
    if (m_hold) {
        m_hold->onTrigger = [this](std::uint8_t keycode, std::uint16_t state) {
            pressed(keycode, state, true);
        };
    }
    QCoreApplication::instance()->installNativeEventFilter(this);
}

XcbHotkeyGrabber::~XcbHotkeyGrabber() {
    if (QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(this);
}

void XcbHotkeyGrabber::readModifiers() {
    XcbReply<xcb_get_modifier_mapping_reply_t> reply(
        xcb_get_modifier_mapping_reply(m_connection, xcb_get_modifier_mapping(m_connection), nullptr));
    if (!reply)
        return;
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply.get());
    const int perModifier = reply->keycodes_per_modifier;
    std::uint16_t super = 0, alt = 0, numLock = 0, scrollLock = 0;
    // Mod1..Mod5 are modifier indexes 3..7.
    for (int mod = 3; mod < 8; ++mod) {
        for (int i = 0; i < perModifier; ++i) {
            const xcb_keycode_t code = codes[mod * perModifier + i];
            if (code == 0)
                continue;
            const xkb_keysym_t sym = XkbKeymap::keysym(code);
            const auto bit = std::uint16_t(1u << mod);
            if (sym == kSuperL || sym == kSuperR)
                super |= super ? 0 : bit;
            else if (sym == kAltL || sym == kAltR)
                alt |= alt ? 0 : bit;
            else if (sym == kNumLock)
                numLock |= numLock ? 0 : bit;
            else if (sym == kScrollLock)
                scrollLock |= scrollLock ? 0 : bit;
        }
    }
    m_super = super ? super : std::uint16_t(XCB_MOD_MASK_4);
    m_alt = alt ? alt : std::uint16_t(XCB_MOD_MASK_1);
    m_numLock = numLock ? numLock : std::uint16_t(XCB_MOD_MASK_2);
    m_scrollLock = scrollLock;
}

QList<std::uint16_t> XcbHotkeyGrabber::locks() const {
    QList<std::uint16_t> locks{XCB_MOD_MASK_LOCK, m_numLock};
    if (m_scrollLock)
        locks.append(m_scrollLock);
    return locks;
}

int XcbHotkeyGrabber::grab(std::uint32_t identifier, std::uint32_t keyCode, std::uint32_t modifiers) {
    return grabWanted(identifier, Wanted{keyCode, modifiers, false});
}

int XcbHotkeyGrabber::grabHolding(std::uint32_t identifier, std::uint32_t keyCode, std::uint32_t modifiers) {
    return grabWanted(identifier, Wanted{keyCode, modifiers, true});
}

int XcbHotkeyGrabber::grabWanted(std::uint32_t identifier, const Wanted& wanted) {
    if (m_wanted.contains(identifier))
        return identifierInUse;
    const int status = grabPhysical(identifier, wanted);
    if (status == success)
        m_wanted.insert(identifier, wanted);
    return status;
}

xcb_connection_t* XcbHotkeyGrabber::connectionFor(bool holds) const {
    return holds && m_hold ? m_hold->connection() : m_connection;
}

void XcbHotkeyGrabber::updateCancelKey() {
    if (const auto escape = XkbKeymap::keycode("ESC"); m_hold && escape && *escape < 256)
        m_hold->setCancelKey(std::uint8_t(*escape));
}

void XcbHotkeyGrabber::updateTriggers() {
    if (!m_hold)
        return;
    QList<KeyGrabs::Grab> triggers;
    for (const Held& held : std::as_const(m_held)) {
        if (held.holds)
            triggers += held.grabs;
    }
    m_hold->setTriggers(triggers);
}

std::optional<XcbHotkeyGrabber::Held> XcbHotkeyGrabber::physical(const Wanted& wanted) const {
    const auto name = KeyPositions::xkbKeyName(wanted.keyCode);
    const auto keycode = name ? XkbKeymap::keycode(name->toLatin1().constData()) : std::nullopt;
    if (!keycode || *keycode > 255)
        return std::nullopt;
    std::uint16_t mods = 0;
    if (wanted.modifiers & 0x100)
        mods |= m_super;
    if (wanted.modifiers & 0x200)
        mods |= XCB_MOD_MASK_SHIFT;
    if (wanted.modifiers & 0x800)
        mods |= m_alt;
    if (wanted.modifiers & 0x1000)
        mods |= XCB_MOD_MASK_CONTROL;
    const auto code = xcb_keycode_t(*keycode);
    return Held{code, mods, KeyGrabs::grabsFor(code, mods, locks()), wanted.holds};
}

int XcbHotkeyGrabber::grabPhysical(std::uint32_t identifier, const Wanted& wanted) {
    const auto held = physical(wanted);
    if (!held)
        return noSuchKey;
    // The server lets a client grab its own combination twice without an error, so what
    // Larkspan already holds is answered from its own table.
    for (const Held& other : std::as_const(m_held)) {
        if (other.keycode == held->keycode && other.mods == held->mods)
            return badAccess;
    }
    if (const int status = take(held->grabs, held->holds); status != success)
        return status;
    m_held.insert(identifier, *held);
    updateTriggers();
    return success;
}

int XcbHotkeyGrabber::take(const QList<KeyGrabs::Grab>& grabs, bool holds) {
    xcb_connection_t* c = connectionFor(holds);
    // The keyboard asynchronous: the server ends the grab at the key's release whatever Larkspan
    // does. A key that holds the input stops the pointer from the press until the hold's thread
    // has taken it, so that a press right after the key is the capture's; the server lets it
    // go at the key's release by itself at the latest, even when Larkspan is stopped.
    const std::uint8_t pointerMode = holds && m_hold ? XCB_GRAB_MODE_SYNC : XCB_GRAB_MODE_ASYNC;
    QList<xcb_void_cookie_t> cookies;
    for (const KeyGrabs::Grab& grab : grabs) {
        cookies.append(xcb_grab_key_checked(c, 0, m_root, grab.modifiers, grab.keycode, pointerMode,
                                            XCB_GRAB_MODE_ASYNC));
    }
    int status = success;
    QList<KeyGrabs::Grab> taken;
    for (qsizetype i = 0; i < cookies.size(); ++i) {
        XcbReply<xcb_generic_error_t> error(xcb_request_check(c, cookies[i]));
        if (!error)
            taken.append(grabs[i]);
        else if (status == success)
            status = error->error_code;
    }
    if (status != success)
        release(taken, holds);
    else if (holds && m_hold)
        m_hold->wake();
    return status;
}

void XcbHotkeyGrabber::release(const QList<KeyGrabs::Grab>& grabs, bool holds) {
    xcb_connection_t* c = connectionFor(holds);
    QList<xcb_void_cookie_t> cookies;
    for (const KeyGrabs::Grab& grab : grabs)
        cookies.append(xcb_ungrab_key_checked(c, grab.keycode, m_root, grab.modifiers));
    for (const xcb_void_cookie_t cookie : cookies)
        XcbReply<xcb_generic_error_t>(xcb_request_check(c, cookie));
    if (holds && m_hold)
        m_hold->wake();
}

void XcbHotkeyGrabber::ungrab(std::uint32_t identifier) {
    m_wanted.remove(identifier);
    const auto it = m_held.constFind(identifier);
    if (it == m_held.constEnd())
        return;
    const Held held = *it;
    m_held.erase(it);
    updateTriggers();
    release(held.grabs, held.holds);
}

bool XcbHotkeyGrabber::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != "xcb_generic_event_t")
        return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    // A set high bit marks an event sent by another client; only real presses count.
    const bool synthetic = event->response_type & 0x80;
    const std::uint8_t type = event->response_type & 0x7f;
    if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
        auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
        // The release of a hot key can reach one of Larkspan's own windows instead (the panel
        // the press just opened took the focus): it still ends the press, so the next one counts.
        if (type == XCB_KEY_RELEASE && !synthetic)
            m_presses.released(key->detail, key->time);
        if (key->event != m_root)
            return false;
        if (synthetic)
            return true;
        if (type == XCB_KEY_PRESS && m_presses.pressed(key->detail, key->time))
            pressed(key->detail, key->state, false);
        return true;
    }
    if (type == XCB_MAPPING_NOTIFY) {
        keymapChanged();
    } else if (m_xkbFirstEvent && type == m_xkbFirstEvent) {
        // Byte 1 of every XKB event is its own type.
        const std::uint8_t xkbType = reinterpret_cast<const std::uint8_t*>(event)[1];
        if (xkbType == kXkbNewKeyboardNotify || xkbType == kXkbMapNotify)
            keymapChanged();
    }
    return false;
}

void XcbHotkeyGrabber::pressed(xcb_keycode_t keycode, std::uint16_t state, bool holds) {
    const std::uint16_t mods = state & (kRelevantCore | m_super | m_alt);
    for (auto it = m_held.constBegin(); it != m_held.constEnd(); ++it) {
        if (it->keycode == keycode && it->mods == mods && (it->holds && m_hold) == holds) {
            if (onPressed)
                onPressed(it.key());
            break;
        }
    }
    // Whatever the press opened has kept the hold by now; otherwise it goes at once.
    if (holds && m_hold)
        m_hold->releaseUnclaimed();
}

void XcbHotkeyGrabber::keymapChanged() {
    if (m_reloadPending)
        return;
    m_reloadPending = true;
    // Several notifications arrive for one change; look the keys up again once.
    QTimer::singleShot(0, QCoreApplication::instance(), [this] {
        m_reloadPending = false;
        regrabAfterKeymapChange();
    });
}

void XcbHotkeyGrabber::regrabAfterKeymapChange() {
    XkbKeymap::reload();
    readModifiers();
    updateCancelKey();
    // Only grabs that changed are replaced, new ones taken before old ones go: most keymap
    // changes (another application remapping a spare key) touch none of them, and a hot key
    // released and grabbed again would lose a press that came in between.
    QHash<std::uint32_t, std::optional<Held>> targets;
    for (auto it = m_wanted.constBegin(); it != m_wanted.constEnd(); ++it)
        targets.insert(it.key(), physical(it.value()));
    QList<std::pair<std::uint32_t, int>> lost;
    QList<KeyGrabs::Grab> released;
    QList<KeyGrabs::Grab> releasedHolding;
    for (auto it = targets.constBegin(); it != targets.constEnd(); ++it) {
        const QList<KeyGrabs::Grab> held = m_held.value(it.key()).grabs;
        const bool holds = m_wanted.value(it.key()).holds;
        if (!it.value()) {
            (holds ? releasedHolding : released) += held;
            m_held.remove(it.key());
            lost.append({it.key(), noSuchKey});
            continue;
        }
        const KeyGrabs::Change change = KeyGrabs::change(held, it.value()->grabs);
        if (const int status = take(change.take, holds); status != success) {
            (holds ? releasedHolding : released) += held;
            m_held.remove(it.key());
            lost.append({it.key(), status});
            continue;
        }
        (holds ? releasedHolding : released) += change.release;
        m_held.insert(it.key(), *it.value());
    }
    // A grab a hot key holds now stays, even when another one held it before.
    QList<KeyGrabs::Grab> kept;
    QList<KeyGrabs::Grab> keptHolding;
    for (const Held& held : std::as_const(m_held))
        (held.holds ? keptHolding : kept) += held.grabs;
    released.removeIf([&](const KeyGrabs::Grab& grab) { return kept.contains(grab); });
    releasedHolding.removeIf([&](const KeyGrabs::Grab& grab) { return keptHolding.contains(grab); });
    release(released, false);
    release(releasedHolding, true);
    updateTriggers();
    // A key that cannot be grabbed again is no longer ours; say so rather than keep it listed.
    for (const auto& [identifier, status] : std::as_const(lost)) {
        m_wanted.remove(identifier);
        if (onLost)
            onLost(identifier, status);
    }
}
