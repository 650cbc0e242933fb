#pragma once

#include "Platform/Pasteboard.h"

#include <QAbstractNativeEventFilter>
#include <QObject>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class QWindow;
class XcbSelectionReader;

// The CLIPBOARD selection: changes counted from Qt's clipboard, writes through Qt's
// clipboard (which serves requests and large transfers), reads on connections of our own.
class XcbPasteboard : public QObject, public Pasteboard, private QAbstractNativeEventFilter {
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
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;
    void offer(const PasteboardItem& entries);
    std::uint32_t selectionOwner() const;
    // Lets Qt see a current server time, so its claim on the selection is not older than
    // the last owner's.
    void refreshServerTime();
    std::unique_ptr<XcbSelectionReader> takeReader();
    void giveBack(std::unique_ptr<XcbSelectionReader> reader);
    std::optional<QList<QByteArray>> targets(XcbSelectionReader& reader, quint64 generation);

    std::atomic<qint64> m_changeCount{0};
    std::atomic<quint64> m_generation{0};
    std::mutex m_mutex;
    std::vector<std::unique_ptr<XcbSelectionReader>> m_idle;
    std::unique_ptr<QWindow> m_clockWindow;
    std::uint32_t m_clockAtom = 0;
    bool m_clockTicked = false;
    std::uint32_t m_ownWindow = 0;
    PasteboardItem m_written;
};
