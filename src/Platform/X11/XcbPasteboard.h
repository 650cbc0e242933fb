#pragma once

#include "Platform/Pasteboard.h"

#include <QObject>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class XcbSelectionReader;

// The CLIPBOARD selection: changes counted from Qt's clipboard, writes through Qt's
// clipboard (which serves requests and large transfers), reads on connections of our own.
class XcbPasteboard : public QObject, public Pasteboard {
    Q_OBJECT
public:
    XcbPasteboard();
    ~XcbPasteboard() override;

    qint64 changeCount() const override { return m_changeCount.load(); }
    std::optional<QStringList> types() override;
    std::optional<PasteboardContent> read() override;
    void write(const PasteboardItem& entries) override;
    bool mirrorToPrimary() override;
    void cancelReads() override { ++m_generation; }

private:
    void offer(const PasteboardItem& entries);
    std::uint32_t selectionOwner() const;
    // Hands Qt a current server time, so its claim on the selection is not older than the
    // last owner's. A round trip on a reader's connection: Qt's event loop does not run.
    bool refreshServerTime();
    std::unique_ptr<XcbSelectionReader> takeReader();
    void giveBack(std::unique_ptr<XcbSelectionReader> reader);
    // reading: for the data rather than the types; only then is a cut list logged.
    std::optional<QList<QByteArray>> targets(XcbSelectionReader& reader, quint64 generation, bool reading);

    std::atomic<qint64> m_changeCount{0};
    std::atomic<quint64> m_generation{0};
    std::mutex m_mutex;
    std::vector<std::unique_ptr<XcbSelectionReader>> m_idle;
    std::uint32_t m_ownWindow = 0;
    PasteboardItem m_written;
};
