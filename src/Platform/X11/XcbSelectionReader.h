#pragma once

#include <xcb/xcb.h>

#include <QByteArray>
#include <QDeadlineTimer>
#include <QHash>
#include <QList>

#include <atomic>
#include <functional>
#include <optional>

// Reads the CLIPBOARD selection on a connection of its own, so that a slow or stalled owner
// never blocks Qt's connection or the main thread. Every wait is bounded by a deadline and
// can be cancelled; INCR transfers give the owner a fresh deadline for every chunk, and must
// keep up a minimum rate.
class XcbSelectionReader {
public:
    enum class Status { ok, refused, stalled, cancelled, tooLarge, tooSlow, failed };
    struct Fetch {
        Status status = Status::failed;
        QByteArray data;
    };

    // Returns true when the read must end now.
    using CancelTest = std::function<bool()>;

    // Connects to the display named by $DISPLAY (or the given name).
    explicit XcbSelectionReader(const QByteArray& display = {});
    ~XcbSelectionReader();
    XcbSelectionReader(const XcbSelectionReader&) = delete;
    XcbSelectionReader& operator=(const XcbSelectionReader&) = delete;

    // False when the connection failed, or a read left it in an unknown state.
    bool isUsable() const;

    // The targets the owner offers, the first maxTargets of them, each once; none when there is
    // no owner or it does not answer (status, when given, says why; listed, how many it listed).
    std::optional<QList<QByteArray>> targets(QDeadlineTimer& deadline, const CancelTest& cancelled,
                                             Status* status = nullptr, qsizetype* listed = nullptr);
    Fetch fetch(const QByteArray& target, QDeadlineTimer& deadline, const CancelTest& cancelled);
    // The server's current time, from one round trip on this connection; none on time-out.
    std::optional<xcb_timestamp_t> serverTime(QDeadlineTimer& deadline);

    // Largest selection accepted; bigger transfers fail so that memory stays bounded.
    static constexpr qsizetype maxBytes = qsizetype(256) << 20;
    // Targets looked at per copy; programs offer a few dozen, and each unknown one costs a name.
    static constexpr qsizetype maxTargets = 1000;
    // How long an owner may take to answer one request, or to send the next INCR chunk.
    // Slow renderers and remote clients do take seconds; the read runs off the main thread.
    static constexpr int stallMs = 5000;
    // An INCR transfer that has run for rateGraceMs must have averaged minBytesPerSecond: an
    // owner dripping a byte per chunk would otherwise hold the reader for days and a core busy.
    static constexpr qint64 minBytesPerSecond = 64 * 1024;
    static constexpr int rateGraceMs = 10000;

private:
    xcb_atom_t intern(const QByteArray& name);
    Fetch convert(xcb_atom_t target, QDeadlineTimer& deadline, const CancelTest& cancelled);
    // The chunks of an INCR transfer until the empty one that ends it; expected bytes are
    // reserved first.
    Fetch receiveIncrements(qsizetype expected, QDeadlineTimer& deadline, const CancelTest& cancelled);
    // The next event for which accept is true; none on time-out, cancel or connection error.
    xcb_generic_event_t* waitFor(const std::function<bool(xcb_generic_event_t*)>& accept,
                                 QDeadlineTimer& deadline, const CancelTest& cancelled, Status& status);

    xcb_connection_t* m_connection = nullptr;
    xcb_window_t m_window = XCB_WINDOW_NONE;
    xcb_atom_t m_clipboard = XCB_ATOM_NONE;
    xcb_atom_t m_targets = XCB_ATOM_NONE;
    xcb_atom_t m_incr = XCB_ATOM_NONE;
    xcb_atom_t m_property = XCB_ATOM_NONE;
    xcb_atom_t m_clock = XCB_ATOM_NONE;
    QHash<QByteArray, xcb_atom_t> m_atoms;
    QHash<xcb_atom_t, QByteArray> m_names;
    bool m_usable = false;
};
