#include "OCR/OCRService.h"

#include "Clipboard/PasteboardReader.h"
#include "OCR/TextPasteboard.h"
#include "OCR/TextRecognizer.h"
#include "OCR/TextResultPanel.h"
#include "Platform/Log.h"
#include "Platform/Sound.h"
#include "Shared/PngStream.h"
#include "Storage/ClipStore.h"

#include <QBuffer>
#include <QFutureWatcher>
#include <QImageReader>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include <cmath>
#include <memory>

namespace {

// The window shows the image 340 points wide.
constexpr int kPreviewSide = 1024;

} // namespace

OCRService& OCRService::shared() {
    static OCRService* service = new OCRService(TextResultPanel::shared(), TextRecognizer::manualQueue(),
                                                TextRecognizer::backgroundQueue());
    return *service;
}

OCRService::OCRService(TextResultPanel& panel, RecognitionQueue& manual, RecognitionQueue& background)
    : m_panel(panel), m_manual(manual), m_background(background) {}

void OCRService::copyText(const QImage& image) {
    recognize(image, image);
}

void OCRService::recognize(const QImage& image, const QImage& preview) {
    ++m_decodeRequest;
    // The job is queued before the window is built, so an engine made after an idle time is not
    // also kept waiting for the window's first show. Outcomes are handed over on this thread,
    // never before the window below is up and its ticket known.
    auto ticket = std::make_shared<TextResultPanel::Ticket>(0);
    m_manual.submit(image, this,
                    [this, ticket](const OCROutcome& outcome) { finishManual(*ticket, outcome); });
    *ticket = m_panel.showLoading(preview);
}

void OCRService::copyTextFromPNG(const QByteArray& data, std::function<void(const QString&)> failed) {
    // A large picture takes seconds to decode: never on the main thread.
    const quint64 request = ++m_decodeRequest;
    auto* decoding = new QFutureWatcher<Expected<Decoded, QString>>(this);
    connect(decoding, &QFutureWatcherBase::finished, this, [this, decoding, request, failed = std::move(failed)] {
        decoding->deleteLater();
        const Expected<Decoded, QString> decoded = decoding->result();
        if (request != m_decodeRequest)
            return;
        if (!decoded) {
            if (failed)
                failed(decoded.error());
            return;
        }
        recognize(decoded->image, decoded->preview);
    });
    // The shared pool, not the recognition queues: a decode must not wait behind a page being
    // read, cannot be cut short, and the quit must not wait for it.
    decoding->setFuture(QtConcurrent::run(&OCRService::decode, data));
}

Expected<OCRService::Decoded, QString> OCRService::decode(const QByteArray& data) {
    const QString undecodable = QStringLiteral("图像无法解码");
    QBuffer buffer;
    // Qt's reader would inflate a PNG's data to its end, however far past the rows that goes.
    buffer.setData(PngStream::withinRows(data).value_or(QByteArray()));
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    if (!reader.canRead())
        return undecodable;
    // The header is checked before decoding: a few bytes can claim a gigantic picture.
    const QSize size = reader.size();
    if (size.isValid() && size.isEmpty())
        return QStringLiteral("图像为空");
    if (size.isValid() && qint64(size.width()) * size.height() > PasteboardReader::maxDecodedPixels)
        return QStringLiteral("图像过大（%1×%2）").arg(size.width()).arg(size.height());
    // Scaled while reading where the format can: a 100-megapixel picture never exists whole.
    if (size.isValid() && qint64(size.width()) * size.height() > maxRecognitionPixels) {
        const double factor =
            std::sqrt(double(maxRecognitionPixels) / (double(size.width()) * size.height()));
        reader.setScaledSize(
            QSize(std::max(1, int(size.width() * factor)), std::max(1, int(size.height() * factor))));
    }
    Decoded decoded;
    decoded.image = reader.read();
    if (decoded.image.isNull())
        return undecodable;
    if (qint64(decoded.image.width()) * decoded.image.height() > maxRecognitionPixels) {
        const double factor = std::sqrt(double(maxRecognitionPixels) /
                                        (double(decoded.image.width()) * decoded.image.height()));
        decoded.image = decoded.image.scaled(std::max(1, int(decoded.image.width() * factor)),
                                             std::max(1, int(decoded.image.height() * factor)),
                                             Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    decoded.preview =
        decoded.image.width() > kPreviewSide || decoded.image.height() > kPreviewSide
            ? decoded.image.scaled(kPreviewSide, kPreviewSide, Qt::KeepAspectRatio, Qt::SmoothTransformation)
            : decoded.image;
    return decoded;
}

void OCRService::finishManual(quint64 ticket, const OCROutcome& outcome) {
    if (const auto* error = std::get_if<OCRError>(&outcome)) {
        m_panel.update(ticket, QStringLiteral("识别失败：") + error->description, QString());
        return;
    }
    const OCRResult& result = std::get<OCRResult>(outcome);
    if (result.lines.empty()) {
        m_panel.update(ticket, QStringLiteral("没有识别到文字"), QString());
        return;
    }
    const QString text = result.text();
    // The clipboard gets the text even when the window was closed or replaced meanwhile.
    writeToPasteboard(text);
    m_panel.update(ticket, TextResultPanel::copiedTitle(text), text);
}

void OCRService::writeToPasteboard(const QString& text) {
    TextPasteboard::write(text);
    Sound::play(QStringLiteral("Pop"));
}

void OCRService::indexInBackground(const QString& itemID, const QByteArray& png, ClipStore& store) {
    if (m_indexing.contains(itemID))
        return;
    m_indexing.insert(itemID);
    // The store only while it is open: its lifetime object goes with it. Quitting ends the
    // recognition before the store closes; this holds without relying on that order.
    const QPointer<QObject> storeOpen(store.lifetime());
    m_background.submit(png, this, [this, itemID, storeOpen, store = &store](const OCROutcome& outcome) {
        m_indexing.remove(itemID);
        if (!storeOpen)
            return;
        if (const auto* result = std::get_if<OCRResult>(&outcome); result && !result->lines.empty())
            if (const auto stored = store->updateOCRText(result->text(), itemID); !stored)
                Log::line(u"[Larkspan] 识别文字入库失败：%@", {stored.error().description()});
    });
}
