#include "OCR/OCRService.h"

#include "OCR/TextPasteboard.h"
#include "OCR/TextRecognizer.h"
#include "OCR/TextResultPanel.h"
#include "Platform/Log.h"
#include "Platform/Sound.h"
#include "Storage/ClipStore.h"

#include <memory>

OCRService& OCRService::shared() {
    static OCRService* service = new OCRService(TextResultPanel::shared(), TextRecognizer::manualQueue(),
                                                TextRecognizer::backgroundQueue());
    return *service;
}

OCRService::OCRService(TextResultPanel& panel, RecognitionQueue& manual, RecognitionQueue& background)
    : m_panel(panel), m_manual(manual), m_background(background) {}

void OCRService::copyText(const QImage& image) {
    // The job is queued before the window is built, so an engine made after an idle time is not
    // also kept waiting for the window's first show. Outcomes are handed over on this thread,
    // never before the window below is up and its ticket known.
    auto ticket = std::make_shared<TextResultPanel::Ticket>(0);
    m_manual.submit(image, this,
                    [this, ticket](const OCROutcome& outcome) { finishManual(*ticket, outcome); });
    *ticket = m_panel.showLoading(image);
}

void OCRService::copyTextFromPNG(const QByteArray& data) {
    const QImage image = QImage::fromData(data);
    if (image.isNull())
        return;
    copyText(image);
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
    // Delivered only while both the store and this service exist.
    const QPointer<OCRService> self(this);
    m_background.submit(png, store.lifetime(), [self, itemID, store = &store](const OCROutcome& outcome) {
        if (!self)
            return;
        if (const auto* result = std::get_if<OCRResult>(&outcome); result && !result->lines.empty())
            if (const auto stored = store->updateOCRText(result->text(), itemID); !stored)
                Log::line(u"[Larkspan] 识别文字入库失败：%@", {stored.error().description()});
        self->m_indexing.remove(itemID);
    });
}
