/*
 * Reads and writes the clipboard on X11, with a plain Qt version for other platforms. Writes go
 * through Qt's clipboard and are checked against the server's selection owner, with one retry
 * under a fresh time stamp. Reads borrow a reader from a pool, ask for the list of targets, fetch
 * the planned ones and assemble the content. A read remembers the generation it began with and
 * gives up once cancelReads() has moved it on.
 */
#include "Platform/X11/XcbPasteboard.h"

#include "Platform/Log.h"
#include "Platform/PasteboardTypes.h"
#include "Platform/X11/XcbConnection.h"
#include "Platform/X11/XcbSelectionReader.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QMimeData>
#include <QScreen>
#include <qpa/qplatformnativeinterface.h>

#include <atomic>

namespace {

// How long a write waits for the server's time when its first claim was refused.
constexpr int clockMs = 500;

// Without X11 there is no selection to read; writes still reach Qt's clipboard.
class QtPasteboard : public QObject, public Pasteboard {
public:
    QtPasteboard() {
        connect(QGuiApplication::clipboard(), &QClipboard::changed, this, [this](QClipboard::Mode mode) {
            if (mode == QClipboard::Clipboard)
                ++m_changeCount;
        });
    }
    // Atomic, so the count can be read from a thread other than the one that receives the
    // clipboard signal.
    qint64 changeCount() const override { return m_changeCount.load(); }
    std::optional<QStringList> types() override { return std::nullopt; }
    std::optional<PasteboardContent> read() override { return std::nullopt; }
    void write(const PasteboardItem& entries) override {
        auto* mime = new QMimeData;
        for (const auto& [format, data] : PasteboardTypes::formatsForWriting(entries))
            mime->setData(format, data);
        // The clipboard takes ownership of the mime data, so it is not deleted here.
        QGuiApplication::clipboard()->setMimeData(mime, QClipboard::Clipboard);
    }
    bool mirrorToPrimary() override { return false; }
    void cancelReads() override {}

private:
    std::atomic<qint64> m_changeCount{0};
};

} // namespace

Pasteboard& Pasteboard::general() {
    // Chosen at the first call and never deleted, so platformName() must be settled by then: the
    // application object has to exist.
    static Pasteboard* const instance = [] {
        if (QGuiApplication::platformName() == QLatin1String("xcb"))
            return static_cast<Pasteboard*>(new XcbPasteboard);
        return static_cast<Pasteboard*>(new QtPasteboard);
    }();
    return *instance;
}

XcbPasteboard::XcbPasteboard() {
    connect(QGuiApplication::clipboard(), &QClipboard::changed, this, [this](QClipboard::Mode mode) {
        if (mode == QClipboard::Clipboard)
            ++m_changeCount;
    });
}

XcbPasteboard::~XcbPasteboard() {
    cancelReads();
}

// Takes the reader given back last, or makes a new one, so overlapping reads each have their own.
// The lock covers only the list; construction happens outside it.
std::unique_ptr<XcbSelectionReader> XcbPasteboard::takeReader() {
    {
        std::lock_guard lock(m_mutex);
        if (!m_idle.empty()) {
            auto reader = std::move(m_idle.back());
            m_idle.pop_back();
            return reader;
        }
    }
    return std::make_unique<XcbSelectionReader>();
}

// A reader that is no longer usable is destroyed here instead of reaching the pool, where the next
// read would pick it up.
void XcbPasteboard::giveBack(std::unique_ptr<XcbSelectionReader> reader) {
    if (!reader->isUsable())
        return;
    std::lock_guard lock(m_mutex);
    m_idle.push_back(std::move(reader));
}

namespace {

// A copy that is not recorded must not go unexplained: one line for a read given up on.
void logAbandoned(XcbSelectionReader::Status status, const QByteArray& target) {
    using Status = XcbSelectionReader::Status;
    // Other statuses, a plain failure among them, log nothing. The shifts turn bytes into KB (10)
    // and MB (20).
    if (status == Status::stalled)
        Log::line(u"[Larkspan] 剪贴板读取放弃：所有者 %d 秒内未应答（%@）",
                  {QString::number(XcbSelectionReader::stallMs / 1000), QString::fromLatin1(target)});
    else if (status == Status::tooSlow)
        Log::line(u"[Larkspan] 剪贴板读取放弃：所有者传送过慢（%d 秒后每秒仍不足 %d KB，%@）",
                  {QString::number(XcbSelectionReader::rateGraceMs / 1000),
                   QString::number(XcbSelectionReader::minBytesPerSecond >> 10),
                   QString::fromLatin1(target)});
    else if (status == Status::tooLarge)
        Log::line(u"[Larkspan] 剪贴板读取放弃：内容超过 %d MB",
                  {QString::number(XcbSelectionReader::maxBytes >> 20)});
}

} // namespace

// Asks the owner what it offers, as the first step of both types() and read(). The caller takes
// the generation before borrowing a reader, so a cancel in between is noticed here too.
std::optional<QList<QByteArray>> XcbPasteboard::targets(XcbSelectionReader& reader, quint64 generation,
                                                        bool reading) {
    QDeadlineTimer deadline(XcbSelectionReader::stallMs);
    XcbSelectionReader::Status status = XcbSelectionReader::Status::failed;
    qsizetype listed = 0;
    auto targets = reader.targets(
        deadline, [this, generation] { return m_generation.load() != generation; }, &status, &listed);
    if (!targets)
        logAbandoned(status, QByteArrayLiteral("TARGETS"));
    else if (reading && listed > XcbSelectionReader::maxTargets) // said once per copy, not also for its types
        Log::line(u"[Larkspan] 剪贴板格式过多（%d 个），只看前 %d 个",
                  {QString::number(listed), QString::number(XcbSelectionReader::maxTargets)});
    return targets;
}

std::optional<QStringList> XcbPasteboard::types() {
    // Taken first: a cancelReads() from here on stops this call, an earlier one does not.
    const quint64 generation = m_generation.load();
    auto reader = takeReader();
    if (!reader->isUsable())
        return std::nullopt;
    const auto targets = this->targets(*reader, generation, false);
    giveBack(std::move(reader));
    if (!targets)
        return std::nullopt;
    return PasteboardTypes::typesForTargets(*targets);
}

std::optional<PasteboardContent> XcbPasteboard::read() {
    const quint64 generation = m_generation.load();
    const auto cancelled = [this, generation] { return m_generation.load() != generation; };
    auto reader = takeReader();
    if (!reader->isUsable())
        return std::nullopt;
    const auto targets = this->targets(*reader, generation, true);
    if (!targets) {
        giveBack(std::move(reader));
        return std::nullopt;
    }
    QList<QPair<PasteboardTypes::ReadStep, QByteArray>> fetched;
    qsizetype total = 0;
    for (const PasteboardTypes::ReadStep& step : PasteboardTypes::readPlan(*targets)) {
        // Each answer gets the whole wait: a slow owner is slow for every format it renders.
        QDeadlineTimer deadline(XcbSelectionReader::stallMs);
        const auto result = reader->fetch(step.target, deadline, cancelled);
        using Status = XcbSelectionReader::Status;
        // A refused target is just left out and the rest still count. Any other failure ends the
        // whole read, so no partial content is returned as if it were complete.
        if (result.status != Status::ok && result.status != Status::refused) {
            logAbandoned(result.status, step.target);
            giveBack(std::move(reader));
            return std::nullopt;
        }
        // The limit holds for the sum of all formats: with a limit of 100, answers of 60 and 50
        // fail at the second. The reader is not given back then but destroyed on return.
        total += result.data.size();
        if (total > XcbSelectionReader::maxBytes) {
            logAbandoned(Status::tooLarge, step.target);
            return std::nullopt;
        }
        if (result.status == Status::ok)
            fetched.append({step, result.data});
    }
    giveBack(std::move(reader));
    return PasteboardTypes::assemble(fetched);
}

// Success is judged by the selection's owner before and after. Say another program's window 7 owns
// it and ours is 5: still 7 after the offer means the claim was refused, while 5 means it took.
void XcbPasteboard::write(const PasteboardItem& entries) {
    const std::uint32_t before = selectionOwner();
    offer(entries);
    const std::uint32_t after = selectionOwner();
    // An unchanged owner that is our own window is the normal case of writing twice in a row and
    // needs no retry.
    if (after != 0 && after == before && after != m_ownWindow) {
        // The server refused Qt's claim: its time stamp was older than the last owner's.
        if (refreshServerTime())
            offer(entries);
    }
    const std::uint32_t owner = selectionOwner();
    // If the owner is still the foreign one, m_ownWindow keeps its old value; taking the new one
    // would make mirrorToPrimary() believe that the other program's selection is ours.
    if (owner != before || owner == m_ownWindow)
        m_ownWindow = owner;
    // Kept for mirrorToPrimary(), which builds its own mime data from it.
    m_written = entries;
}

bool XcbPasteboard::mirrorToPrimary() {
    // Mirrors only while CLIPBOARD is still ours; after another program's copy, m_written is no
    // longer what the user would paste.
    if (m_written.isEmpty() || m_ownWindow == 0 || selectionOwner() != m_ownWindow)
        return false;
    auto* mime = new QMimeData;
    for (const auto& [format, data] : PasteboardTypes::formatsForWriting(m_written))
        mime->setData(format, data);
    QGuiApplication::clipboard()->setMimeData(mime, QClipboard::Selection);
    return true;
}

void XcbPasteboard::offer(const PasteboardItem& entries) {
    auto* mime = new QMimeData;
    for (const auto& [format, data] : PasteboardTypes::formatsForWriting(entries))
        mime->setData(format, data);
    QGuiApplication::clipboard()->setMimeData(mime, QClipboard::Clipboard);
}

// Zero stands for no owner as well as for a missing connection or reply, which is why write() does
// not take zero for a refusal.
std::uint32_t XcbPasteboard::selectionOwner() const {
    xcb_connection_t* c = XcbConnection::get();
    if (!c)
        return 0;
    XcbReply<xcb_get_selection_owner_reply_t> reply(xcb_get_selection_owner_reply(
        c, xcb_get_selection_owner(c, XcbConnection::atom("CLIPBOARD")), nullptr));
    return reply ? reply->owner : 0;
}

bool XcbPasteboard::refreshServerTime() {
    QPlatformNativeInterface* native = QGuiApplication::platformNativeInterface();
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!native || !screen)
        return false;
    using SetAppTime = void (*)(QScreen*, xcb_timestamp_t);
    // Looked up by name in Qt's platform plugin, so it can be absent; the cast must match the
    // plugin's signature.
    const auto setAppTime =
        reinterpret_cast<SetAppTime>(native->nativeResourceFunctionForScreen("setapptime"));
    if (!setAppTime)
        return false;
    auto reader = takeReader();
    QDeadlineTimer deadline(clockMs);
    const auto time = reader->serverTime(deadline);
    giveBack(std::move(reader));
    if (!time)
        return false;
    // Has to come before the second offer(), which claims the selection with the time set here.
    setAppTime(screen, *time);
    return true;
}
