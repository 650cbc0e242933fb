#pragma once

#include "Platform/Pasteboard.h"

#include <QObject>

#include <atomic>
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
    void cancelReads() override { ++m_generation; }

private:
    std::unique_ptr<XcbSelectionReader> takeReader();
    void giveBack(std::unique_ptr<XcbSelectionReader> reader);
    std::optional<QList<QByteArray>> targets(XcbSelectionReader& reader, quint64 generation);

    std::atomic<qint64> m_changeCount{0};
    std::atomic<quint64> m_generation{0};
    std::mutex m_mutex;
    std::vector<std::unique_ptr<XcbSelectionReader>> m_idle;
};
