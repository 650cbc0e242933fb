#include "UI/SystemPasteBack.h"

#include "Clipboard/ClipboardService.h"
#include "Clipboard/Paster.h"
#include "OCR/OCRService.h"
#include "Platform/KeySynthesizer.h"
#include "Platform/Log.h"
#include "Platform/Pasteboard.h"
#include "Platform/Sound.h"
#include "Shared/Alert.h"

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
    // The entry is on the pasteboard either way; the user can still paste it by hand.
    switch (Paster::paste(target)) {
    case Paster::Outcome::scheduled:
        break;
    case Paster::Outcome::noTarget:
        Log::write(QStringLiteral("[Larkspan] 未能粘贴：目标应用已不在"));
        break;
    case Paster::Outcome::needsAccessibility:
        Log::write(QStringLiteral("[Larkspan] 未能粘贴：无法模拟按键"));
        break;
    }
}

void SystemPasteBack::recognizeText(const QByteArray& imageData) {
    // Decoded on a worker; a picture that cannot be read says why, as in the editor.
    OCRService::shared().copyTextFromPNG(imageData, [](const QString& reason) {
        Sound::beep();
        Log::line(u"[Larkspan] 无法识别文字：%@", {reason});
        Alert::showNotice(QStringLiteral("无法识别文字"), reason);
    });
}
