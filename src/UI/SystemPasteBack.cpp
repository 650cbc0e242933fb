#include "UI/SystemPasteBack.h"

#include "Clipboard/ClipboardService.h"
#include "Clipboard/Paster.h"
#include "OCR/OCRService.h"
#include "Platform/KeySynthesizer.h"
#include "Platform/Pasteboard.h"

SystemPasteBack::SystemPasteBack(ClipboardService& service) : m_service(service) {}

std::optional<RunningApplication> SystemPasteBack::pasteTarget() {
    return ForegroundTracker::shared().pasteTarget();
}

bool SystemPasteBack::isAccessibilityTrusted() {
    return KeySynthesizer::shared().isAvailable();
}

void SystemPasteBack::write(const PasteboardEntries& entries) {
    Pasteboard& pasteboard = m_service.watcher().pasteboard();
    Paster::write(entries, pasteboard);
    // At once, so the watcher's next poll does not record our own write.
    m_service.watcher().setConsumedCount(pasteboard.changeCount());
}

void SystemPasteBack::paste(const RunningApplication& target) {
    (void)Paster::paste(target);
}

void SystemPasteBack::recognizeText(const QByteArray& imageData) {
    OCRService::shared().copyTextFromPNG(imageData);
}
