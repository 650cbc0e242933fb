#include "Platform/X11/XcbSelectionReader.h"

#include "Platform/X11/XcbConnection.h"

#include <QElapsedTimer>
#include <QSet>

#include <poll.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

constexpr int cancelCheckMs = 50;

// Asked of the server per request: a large value comes in slices, so that it is never held twice.
constexpr uint32_t sliceWords = 1u << 16;

// A property read and deleted (which asks an INCR owner for the next chunk).
struct Property {
    XcbSelectionReader::Status status = XcbSelectionReader::Status::failed;
    xcb_atom_t type = XCB_ATOM_NONE;
    uint8_t format = 0;
    qsizetype length = 0;
};

// Appends the property's value to `into`, each slice copied once, straight to its place; the
// first slice tells the size, and a value that would take `into` past limit bytes is refused
// unread (and left on the window).
Property takeProperty(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property,
                      QByteArray& into, qsizetype limit) {
    using Status = XcbSelectionReader::Status;
    Property taken;
    const auto slice = [&](uint32_t offsetWords) {
        return XcbReply<xcb_get_property_reply_t>(
            xcb_get_property_reply(connection,
                                   xcb_get_property(connection, 1, window, property,
                                                    XCB_GET_PROPERTY_TYPE_ANY, offsetWords, sliceWords),
                                   nullptr));
    };
    XcbReply<xcb_get_property_reply_t> reply = slice(0);
    if (!reply)
        return taken;
    taken.type = reply->type;
    taken.format = reply->format;
    const qsizetype first = xcb_get_property_value_length(reply.get());
    const qsizetype total = first + qsizetype(reply->bytes_after);
    if (total > limit - into.size()) {
        taken.status = Status::tooLarge;
        return taken;
    }
    const qsizetype start = into.size();
    // Grown by half at a time: chunk after chunk of an INCR transfer is not copied over and over.
    if (into.capacity() < start + total)
        into.reserve(std::max(start + total, into.capacity() + into.capacity() / 2));
    into.resize(start + total);
    std::memcpy(into.data() + start, xcb_get_property_value(reply.get()), std::size_t(first));
    // The server deletes the property with the request that reads its last byte.
    for (qsizetype at = first; at < total;) {
        reply = slice(uint32_t(at / 4));
        const qsizetype length = reply ? xcb_get_property_value_length(reply.get()) : 0;
        if (!reply || length == 0 || reply->type != taken.type || at + length > total) {
            into.truncate(start);
            return taken; // changed under us
        }
        std::memcpy(into.data() + start + at, xcb_get_property_value(reply.get()), std::size_t(length));
        at += length;
    }
    taken.status = Status::ok;
    taken.length = total;
    return taken;
}

} // namespace

XcbSelectionReader::XcbSelectionReader(const QByteArray& display) {
    m_connection = xcb_connect(display.isEmpty() ? nullptr : display.constData(), nullptr);
    if (!m_connection || xcb_connection_has_error(m_connection))
        return;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
    if (!screen)
        return;
    m_window = xcb_generate_id(m_connection);
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, m_window, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    // All requests first, then the replies: one round trip instead of five.
    const QByteArray names[] = {"CLIPBOARD", "TARGETS", "INCR", "LARKSPAN_SELECTION", "LARKSPAN_CLOCK"};
    xcb_intern_atom_cookie_t cookies[std::size(names)];
    for (std::size_t i = 0; i < std::size(names); ++i)
        cookies[i] = xcb_intern_atom(m_connection, 0, uint16_t(names[i].size()), names[i].constData());
    xcb_atom_t atoms[std::size(names)] = {};
    for (std::size_t i = 0; i < std::size(names); ++i) {
        XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(m_connection, cookies[i], nullptr));
        if (!reply)
            continue;
        atoms[i] = reply->atom;
        m_atoms.insert(names[i], reply->atom);
        m_names.insert(reply->atom, names[i]);
    }
    m_clipboard = atoms[0];
    m_targets = atoms[1];
    m_incr = atoms[2];
    m_property = atoms[3];
    m_clock = atoms[4];
    m_usable = m_clipboard && m_targets && m_incr && m_property && m_clock &&
               !xcb_connection_has_error(m_connection);
}

XcbSelectionReader::~XcbSelectionReader() {
    if (m_connection)
        xcb_disconnect(m_connection);
}

bool XcbSelectionReader::isUsable() const {
    return m_usable && !xcb_connection_has_error(m_connection);
}

xcb_atom_t XcbSelectionReader::intern(const QByteArray& name) {
    if (const auto it = m_atoms.constFind(name); it != m_atoms.constEnd())
        return *it;
    XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        m_connection, xcb_intern_atom(m_connection, 0, uint16_t(name.size()), name.constData()), nullptr));
    if (!reply)
        return XCB_ATOM_NONE;
    m_atoms.insert(name, reply->atom);
    m_names.insert(reply->atom, name);
    return reply->atom;
}

xcb_generic_event_t* XcbSelectionReader::waitFor(const std::function<bool(xcb_generic_event_t*)>& accept,
                                                 QDeadlineTimer& deadline, const CancelTest& cancelled,
                                                 Status& status) {
    for (;;) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) {
            if (accept(event))
                return event;
            std::free(event);
        }
        if (xcb_connection_has_error(m_connection)) {
            status = Status::failed;
            return nullptr;
        }
        if (cancelled && cancelled()) {
            status = Status::cancelled;
            return nullptr;
        }
        if (deadline.hasExpired()) {
            status = Status::stalled;
            return nullptr;
        }
        pollfd fd{xcb_get_file_descriptor(m_connection), POLLIN, 0};
        const int wait = int(std::min<qint64>(deadline.remainingTime(), cancelCheckMs));
        ::poll(&fd, 1, std::max(wait, 1));
    }
}

XcbSelectionReader::Fetch XcbSelectionReader::convert(xcb_atom_t target, QDeadlineTimer& deadline,
                                                      const CancelTest& cancelled) {
    Fetch result;
    if (!isUsable() || target == XCB_ATOM_NONE)
        return result;
    xcb_delete_property(m_connection, m_window, m_property);
    xcb_convert_selection(m_connection, m_window, m_clipboard, target, m_property, XCB_CURRENT_TIME);
    xcb_flush(m_connection);

    const auto notify = [&](xcb_generic_event_t* event) {
        if ((event->response_type & 0x7f) != XCB_SELECTION_NOTIFY)
            return false;
        const auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(event);
        return n->requestor == m_window && n->selection == m_clipboard && n->target == target;
    };
    XcbReply<xcb_generic_event_t> event(waitFor(notify, deadline, cancelled, result.status));
    if (!event) {
        // Whatever the owner still sends would confuse the next read on this connection.
        m_usable = false;
        return result;
    }
    if (reinterpret_cast<xcb_selection_notify_event_t*>(event.get())->property == XCB_ATOM_NONE) {
        result.status = Status::refused;
        return result;
    }

    const Property value = takeProperty(m_connection, m_window, m_property, result.data, maxBytes);
    if (value.status != Status::ok) {
        result.status = value.status;
        // A value left unread stays on our window; the connection starts afresh.
        m_usable = false;
        return result;
    }
    if (value.type == m_incr) {
        // The INCR value is the owner's lower bound of the size: room for it up front spares
        // the copies of a buffer grown chunk by chunk.
        qsizetype expected = 0;
        if (value.format == 32 && value.length >= 4)
            expected = qsizetype(*reinterpret_cast<const quint32*>(result.data.constData()));
        return receiveIncrements(std::min(expected, maxBytes), deadline, cancelled);
    }
    result.status = Status::ok;
    return result;
}

XcbSelectionReader::Fetch XcbSelectionReader::receiveIncrements(qsizetype expected, QDeadlineTimer& deadline,
                                                                const CancelTest& cancelled) {
    // Deleting the INCR property asked for the first chunk; each deletion asks for the next
    // one, and an empty chunk ends the transfer.
    Fetch result;
    const auto newValue = [&](xcb_generic_event_t* e) {
        if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY)
            return false;
        const auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
        return p->window == m_window && p->atom == m_property && p->state == XCB_PROPERTY_NEW_VALUE;
    };
    QByteArray data;
    data.reserve(expected);
    QElapsedTimer running;
    running.start();
    for (;;) {
        deadline.setRemainingTime(stallMs);
        XcbReply<xcb_generic_event_t> chunkReady(waitFor(newValue, deadline, cancelled, result.status));
        if (!chunkReady) {
            m_usable = false;
            return result;
        }
        const Property chunk = takeProperty(m_connection, m_window, m_property, data, maxBytes);
        if (chunk.status != Status::ok) {
            result.status = chunk.status;
            m_usable = false;
            return result;
        }
        if (chunk.length == 0)
            break;
        const qint64 ms = running.elapsed();
        if (ms > rateGraceMs && qint64(data.size()) < minBytesPerSecond * ms / 1000) {
            result.status = Status::tooSlow;
            m_usable = false; // the owner may still send the next chunk here
            return result;
        }
    }
    // An owner that promised far more than it sent leaves no idle room behind.
    if (data.capacity() > data.size() + data.size() / 4)
        data.squeeze();
    result.data = std::move(data);
    result.status = Status::ok;
    return result;
}

std::optional<QList<QByteArray>> XcbSelectionReader::targets(QDeadlineTimer& deadline,
                                                             const CancelTest& cancelled, Status* status,
                                                             qsizetype* listed) {
    const Fetch fetched = convert(m_targets, deadline, cancelled);
    if (status)
        *status = fetched.status;
    if (fetched.status != Status::ok)
        return std::nullopt;
    const auto* atoms = reinterpret_cast<const xcb_atom_t*>(fetched.data.constData());
    const qsizetype offered = fetched.data.size() / qsizetype(sizeof(xcb_atom_t));
    if (listed)
        *listed = offered;
    const qsizetype count = std::min(offered, maxTargets);

    // Names learnt from owners that offer new ones on every copy would pile up: start afresh.
    if (m_names.size() > 4 * maxTargets) {
        m_names.clear();
        m_atoms.clear();
        for (const auto& [name, atom] : {std::pair{"CLIPBOARD", m_clipboard},
                                         {"TARGETS", m_targets},
                                         {"INCR", m_incr},
                                         {"LARKSPAN_SELECTION", m_property},
                                         {"LARKSPAN_CLOCK", m_clock}}) {
            m_names.insert(atom, name);
            m_atoms.insert(name, atom);
        }
    }
    // Ask for every unknown name first, then collect the replies.
    QList<QPair<xcb_atom_t, xcb_get_atom_name_cookie_t>> pending;
    QSet<xcb_atom_t> asked;
    for (qsizetype i = 0; i < count; ++i) {
        if (atoms[i] != XCB_ATOM_NONE && !m_names.contains(atoms[i]) && !asked.contains(atoms[i])) {
            asked.insert(atoms[i]);
            pending.append({atoms[i], xcb_get_atom_name(m_connection, atoms[i])});
        }
    }
    for (const auto& [atom, cookie] : pending) {
        XcbReply<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(m_connection, cookie, nullptr));
        if (!reply)
            continue;
        const QByteArray name(xcb_get_atom_name_name(reply.get()),
                              xcb_get_atom_name_name_length(reply.get()));
        m_names.insert(atom, name);
        m_atoms.insert(name, atom);
    }
    QList<QByteArray> names;
    QSet<xcb_atom_t> seen;
    for (qsizetype i = 0; i < count; ++i) {
        if (seen.contains(atoms[i]))
            continue;
        seen.insert(atoms[i]);
        const QByteArray name = m_names.value(atoms[i]);
        if (!name.isEmpty())
            names.append(name);
    }
    return names;
}

std::optional<xcb_timestamp_t> XcbSelectionReader::serverTime(QDeadlineTimer& deadline) {
    if (!isUsable())
        return std::nullopt;
    // Appending nothing to a property still changes it, and the notice carries the server's time.
    xcb_change_property(m_connection, XCB_PROP_MODE_APPEND, m_window, m_clock, XCB_ATOM_STRING, 8, 0,
                        nullptr);
    xcb_flush(m_connection);
    const auto changed = [&](xcb_generic_event_t* event) {
        if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY)
            return false;
        const auto* p = reinterpret_cast<xcb_property_notify_event_t*>(event);
        return p->window == m_window && p->atom == m_clock;
    };
    Status status = Status::failed;
    XcbReply<xcb_generic_event_t> event(waitFor(changed, deadline, {}, status));
    if (!event) {
        m_usable = false;
        return std::nullopt;
    }
    return reinterpret_cast<xcb_property_notify_event_t*>(event.get())->time;
}

XcbSelectionReader::Fetch XcbSelectionReader::fetch(const QByteArray& target, QDeadlineTimer& deadline,
                                                    const CancelTest& cancelled) {
    if (!isUsable())
        return {};
    return convert(intern(target), deadline, cancelled);
}
