#include "Platform/Pasteboard.h"

#include "Platform/PasteboardTypes.h"
#include "Platform/X11/XcbPasteboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <atomic>

namespace {

// Without X11 there is no selection to read; writes still reach Qt's clipboard.
class QtPasteboard : public QObject, public Pasteboard {
public:
    QtPasteboard() {
        connect(QGuiApplication::clipboard(), &QClipboard::changed, this, [this](QClipboard::Mode mode) {
            if (mode == QClipboard::Clipboard)
                ++m_changeCount;
        });
    }
    qint64 changeCount() const override { return m_changeCount.load(); }
    std::optional<QStringList> types() override { return std::nullopt; }
    std::optional<PasteboardContent> read() override { return std::nullopt; }
    void write(const PasteboardItem& entries) override {
        auto* mime = new QMimeData;
        for (const auto& [format, data] : PasteboardTypes::formatsForWriting(entries))
            mime->setData(format, data);
        QGuiApplication::clipboard()->setMimeData(mime, QClipboard::Clipboard);
    }
    void cancelReads() override {}

private:
    std::atomic<qint64> m_changeCount{0};
};

} // namespace

Pasteboard::~Pasteboard() = default;

Pasteboard& Pasteboard::general() {
    static Pasteboard* const instance = [] {
        if (QGuiApplication::platformName() == QLatin1String("xcb"))
            return static_cast<Pasteboard*>(new XcbPasteboard);
        return static_cast<Pasteboard*>(new QtPasteboard);
    }();
    return *instance;
}
