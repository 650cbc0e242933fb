/*
 * Presents the X server's keyboard layouts as input sources, switches between them and reports
 * changes. create opens an X connection of its own, selects XKB and root property events on it and
 * builds the first list; from then on a socket notifier runs readEvents, which calls refresh when
 * the keymap changed and reports new selections. m_group holds the last locked group seen and
 * tells a real switch from other state events. Waiting for a reply can move events into xcb's
 * queue without the socket becoming readable again, so refresh and the state queries also schedule
 * readEvents.
 */
#include "Platform/X11/XkbInputSources.h"

#include "Platform/KeyboardLayouts.h"
#include "Platform/X11/XcbConnection.h"

#include <QSocketNotifier>

// The header uses explicit as a field name, which is a keyword in C++; the macro renames it just
// for this include.
#define explicit xkb_explicit
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-x11.h>

namespace {

struct ContextFree {
    void operator()(xkb_context* c) const { xkb_context_unref(c); }
};
struct KeymapFree {
    void operator()(xkb_keymap* k) const { xkb_keymap_unref(k); }
};
using Keymap = std::unique_ptr<xkb_keymap, KeymapFree>;

// "us,de" and ",nodeadkeys" of the rules names give "xkb:us" and "xkb:de(nodeadkeys)".
QStringList layoutIDs(const QByteArray& rulesNames) {
    // The value holds rules, model, layouts, variants and options, separated by NULs, so layouts
    // are fields[2] and variants fields[3]. The variant list may be shorter than the layouts; a
    // layout beyond its end gets no variant.
    const QList<QByteArray> fields = rulesNames.split('\0');
    if (fields.size() < 3 || fields[2].isEmpty())
        return {};
    const QStringList layouts = QString::fromUtf8(fields[2]).split(QLatin1Char(','));
    const QStringList variants =
        fields.size() > 3 ? QString::fromUtf8(fields[3]).split(QLatin1Char(',')) : QStringList{};
    QStringList ids;
    for (qsizetype i = 0; i < layouts.size(); ++i) {
        QString id = QStringLiteral("xkb:") + layouts[i].trimmed();
        const QString variant = i < variants.size() ? variants[i].trimmed() : QString();
        if (!variant.isEmpty())
            id += QLatin1Char('(') + variant + QLatin1Char(')');
        ids << id;
    }
    return ids;
}

XcbReply<xcb_xkb_get_state_reply_t> keyboardState(xcb_connection_t* c, int32_t device) {
    return XcbReply<xcb_xkb_get_state_reply_t>(
        xcb_xkb_get_state_reply(c, xcb_xkb_get_state(c, uint16_t(device)), nullptr));
}

} // namespace

struct XkbInputSources::Connection {
    ~Connection() {
        if (c)
            xcb_disconnect(c);
    }
    xcb_connection_t* c = nullptr;
    xcb_window_t root = XCB_WINDOW_NONE;
    xcb_atom_t rulesNames = XCB_ATOM_NONE;
    uint8_t firstEvent = 0;
    int32_t device = -1;
    std::unique_ptr<xkb_context, ContextFree> context;
};

std::unique_ptr<XkbInputSources> XkbInputSources::create() {
    // xcb_connect takes the display from the environment and could succeed even when Qt does not
    // run on X11, hence this test first.
    if (!XcbConnection::get())
        return nullptr;
    auto connection = std::make_unique<Connection>();
    connection->c = xcb_connect(nullptr, nullptr);
    xcb_connection_t* c = connection->c;
    // xcb_connect returns an object even when it fails, so the error must be asked for;
    // ~Connection releases it on this and the later early returns.
    if (!c || xcb_connection_has_error(c))
        return nullptr;
    uint8_t firstEvent = 0;
    // XKB events share a single event code, which the server assigns; readEvents compares against
    // it.
    if (!xkb_x11_setup_xkb_extension(c, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                     XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, &firstEvent,
                                     nullptr))
        return nullptr;
    connection->firstEvent = firstEvent;
    connection->device = xkb_x11_get_core_keyboard_device_id(c);
    connection->context.reset(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
    if (connection->device < 0 || !connection->context)
        return nullptr;
    connection->root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const char name[] = "_XKB_RULES_NAMES";
    // The 0 makes the server create the atom if it does not exist yet, so a property set later is
    // still recognised.
    XcbReply<xcb_intern_atom_reply_t> atom(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr));
    if (!atom)
        return nullptr;
    connection->rulesNames = atom->atom;

    // Group changes, new keymaps and renamed groups; setxkbmap also rewrites the root's rules names.
    const uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY |
                            XCB_XKB_EVENT_TYPE_STATE_NOTIFY | XCB_XKB_EVENT_TYPE_NAMES_NOTIFY;
    const uint16_t mapParts = XCB_XKB_MAP_PART_KEY_SYMS;
    xcb_xkb_select_events_details_t details{};
    xcb_xkb_select_events_aux(c, uint16_t(connection->device), events, 0, events, mapParts, mapParts,
                              &details);
    const uint32_t rootEvents = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // Event masks are kept per client, and this connection is a client of its own, so the mask Qt
    // selected on the root stays as it is.
    xcb_change_window_attributes(c, connection->root, XCB_CW_EVENT_MASK, &rootEvents);
    xcb_flush(c);

    std::unique_ptr<XkbInputSources> sources(new XkbInputSources(std::move(connection)));
    sources->refresh();
    // Gives m_group its start value, so that a later event for the same group is not taken for a
    // switch.
    sources->m_group = sources->currentGroup();
    return sources;
}

XkbInputSources::XkbInputSources(std::unique_ptr<Connection> connection)
    : m_connection(std::move(connection)) {
    m_notifier = new QSocketNotifier(xcb_get_file_descriptor(m_connection->c), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &XkbInputSources::readEvents);
}

XkbInputSources::~XkbInputSources() = default;

void XkbInputSources::readEvents() {
    xcb_connection_t* c = m_connection->c;
    if (xcb_connection_has_error(c)) {
        // The X server went away: nothing more to offer.
        m_notifier->setEnabled(false);
        if (!m_sources.isEmpty()) {
            m_sources.clear();
            emit sourcesChanged();
        }
        return;
    }
    bool keymapChanged = false;
    // Every group the events pass through counts, so that a switch away and our own switch
    // back, read together, are still a change.
    bool groupChanged = false;
    // Draining the queue gathers the events of one layout change, so they lead to a single
    // refresh. raw stays valid inside the loop body, as event owns it.
    while (xcb_generic_event_t* raw = xcb_poll_for_event(c)) {
        XcbReply<xcb_generic_event_t> event(raw);
        const uint8_t type = event->response_type & 0x7f;
        if (type == XCB_PROPERTY_NOTIFY) {
            const auto* property = reinterpret_cast<xcb_property_notify_event_t*>(raw);
            keymapChanged |= property->atom == m_connection->rulesNames;
        } else if (type == m_connection->firstEvent) {
            // Every XKB event carries its kind in the second byte.
            const uint8_t kind = reinterpret_cast<const uint8_t*>(raw)[1];
            if (kind == XCB_XKB_STATE_NOTIFY) {
                // Caps Lock and other modifier changes arrive here too; only a new group is a switch.
                const int group = reinterpret_cast<const xcb_xkb_state_notify_event_t*>(raw)->lockedGroup;
                // With m_group at 0, events for groups 1 and 0 both differ from the value before
                // them, so groupChanged ends true though the group is 0 again.
                if (group != m_group) {
                    m_group = group;
                    groupChanged = true;
                }
            } else {
                keymapChanged = true;
            }
        }
    }
    if (keymapChanged) {
        refresh();
        // A new keymap may start at another group without a state event of its own.
        const auto group = currentGroup();
        groupChanged |= group != m_group;
        m_group = group;
    }
    if (groupChanged)
        emit selectionChanged();
}

void XkbInputSources::refresh() {
    xcb_connection_t* c = m_connection->c;
    const auto propertyCookie =
        xcb_get_property(c, 0, m_connection->root, m_connection->rulesNames, XCB_ATOM_STRING, 0, 1024);
    XcbReply<xcb_get_property_reply_t> property(xcb_get_property_reply(c, propertyCookie, nullptr));
    const QByteArray rulesNames =
        property ? QByteArray(static_cast<const char*>(xcb_get_property_value(property.get())),
                              xcb_get_property_value_length(property.get()))
                 : QByteArray();
    Keymap keymap(xkb_x11_keymap_new_from_device(m_connection->context.get(), c, m_connection->device,
                                                 XKB_KEYMAP_COMPILE_NO_FLAGS));
    QList<InputSource> sources;
    if (keymap) {
        const QStringList ids = layoutIDs(rulesNames);
        const xkb_layout_index_t count = xkb_keymap_num_layouts(keymap.get());
        // Groups and ids are matched by index. With two ids and three groups in the keymap, the
        // third source gets the id "xkb:group3".
        for (xkb_layout_index_t layout = 0; layout < count; ++layout) {
            const char* name = xkb_keymap_layout_get_name(keymap.get(), layout);
            InputSource source;
            // Without rules names (a keymap loaded by other means) the group's number stands in.
            source.id = layout < xkb_layout_index_t(ids.size())
                            ? ids[int(layout)]
                            : QStringLiteral("xkb:group%1").arg(layout + 1);
            source.name = name ? QString::fromUtf8(name) : QString();
            source.isASCII = KeyboardLayouts::typesASCII(keymap.get(), layout);
            source.isLayout = true;
            sources << source;
        }
    }
    readQueuedEvents();
    // Keymap events that leave the list the same emit nothing.
    if (sources != m_sources) {
        m_sources = sources;
        emit sourcesChanged();
    }
}

// The call is queued because refresh and currentGroup also run inside readEvents, and so that a
// getter does not emit signals before it returns. It does not go on forever: a readEvents that
// finds no keymap event does not itself schedule another.
void XkbInputSources::readQueuedEvents() const {
    QMetaObject::invokeMethod(const_cast<XkbInputSources*>(this), &XkbInputSources::readEvents,
                              Qt::QueuedConnection);
}

std::optional<int> XkbInputSources::currentGroup() const {
    const auto reply = keyboardState(m_connection->c, m_connection->device);
    readQueuedEvents();
    if (!reply)
        return std::nullopt;
    return int(reply->lockedGroup);
}

std::optional<QString> XkbInputSources::currentID() const {
    const auto group = currentGroup();
    // The empty test also keeps the modulo below from dividing by zero. Locked group 3 with two
    // sources gives 3 % 2 = 1, the second source.
    if (!group || *group < 0 || m_sources.isEmpty())
        return std::nullopt;
    // After a keymap with fewer groups (setxkbmap us) the locked group can lie beyond them; keys
    // then type in the group it wraps to, XKB's default for out-of-range groups.
    return m_sources[*group % m_sources.size()].id;
}

void XkbInputSources::select(const QString& id) {
    for (qsizetype group = 0; group < m_sources.size(); ++group) {
        if (m_sources[group].id != id)
            continue;
        // The 1 marks the group lock as wanted, and the zeros leave modifiers and latches alone.
        // m_group is not touched here: the state event that comes back makes readEvents report the
        // switch. If two entries share an id the first is chosen, and an unknown id does nothing.
        xcb_xkb_latch_lock_state(m_connection->c, uint16_t(m_connection->device), 0, 0, 1,
                                 xcb_xkb_group_t(group), 0, 0, 0);
        xcb_flush(m_connection->c);
        return;
    }
}

bool XkbInputSources::isCapsLockOn() const {
    const auto reply = keyboardState(m_connection->c, m_connection->device);
    readQueuedEvents();
    // Looks at the locked modifiers, so a key that is merely held does not count. A failed query
    // gives false.
    return reply && (reply->lockedMods & XCB_MOD_MASK_LOCK);
}
