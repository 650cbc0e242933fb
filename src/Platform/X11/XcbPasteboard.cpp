#include "Platform/X11/XcbPasteboard.h"

#include "Platform/PasteboardTypes.h"
#include "Platform/X11/XcbSelectionReader.h"

#include <QClipboard>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QMimeData>

XcbPasteboard::XcbPasteboard() {
    connect(QGuiApplication::clipboard(), &QClipboard::changed, this, [this](QClipboard::Mode mode) {
        if (mode == QClipboard::Clipboard)
            ++m_changeCount;
    });
}

XcbPasteboard::~XcbPasteboard() {
    cancelReads();
}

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

void XcbPasteboard::giveBack(std::unique_ptr<XcbSelectionReader> reader) {
    if (!reader->isUsable())
        return;
    std::lock_guard lock(m_mutex);
    m_idle.push_back(std::move(reader));
}

std::optional<QList<QByteArray>> XcbPasteboard::targets(XcbSelectionReader& reader, quint64 generation) {
    QDeadlineTimer deadline(XcbSelectionReader::stallMs);
    return reader.targets(deadline, [this, generation] { return m_generation.load() != generation; });
}

std::optional<QStringList> XcbPasteboard::types() {
    const quint64 generation = m_generation.load();
    auto reader = takeReader();
    if (!reader->isUsable())
        return std::nullopt;
    const auto targets = this->targets(*reader, generation);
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
    const auto targets = this->targets(*reader, generation);
    if (!targets) {
        giveBack(std::move(reader));
        return std::nullopt;
    }
    // One budget for the whole read: a stalled owner costs about one second per change.
    QDeadlineTimer deadline(XcbSelectionReader::stallMs);
    QList<QPair<PasteboardTypes::ReadStep, QByteArray>> fetched;
    qsizetype total = 0;
    for (const PasteboardTypes::ReadStep& step : PasteboardTypes::readPlan(*targets)) {
        const auto result = reader->fetch(step.target, deadline, cancelled);
        using Status = XcbSelectionReader::Status;
        if (result.status == Status::stalled || result.status == Status::cancelled ||
            result.status == Status::failed) {
            giveBack(std::move(reader));
            return std::nullopt;
        }
        total += result.data.size();
        if (total > XcbSelectionReader::maxBytes)
            return std::nullopt;
        if (result.status == Status::ok)
            fetched.append({step, result.data});
    }
    giveBack(std::move(reader));
    return PasteboardTypes::assemble(fetched);
}

void XcbPasteboard::write(const PasteboardItem& entries) {
    auto* mime = new QMimeData;
    for (const auto& [format, data] : PasteboardTypes::formatsForWriting(entries))
        mime->setData(format, data);
    QGuiApplication::clipboard()->setMimeData(mime, QClipboard::Clipboard);
}
