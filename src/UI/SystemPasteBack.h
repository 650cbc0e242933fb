#pragma once

#include "UI/PasteBackEnvironment.h"

class ClipboardService;

// The desktop as it is: the foreground tracker's target, XTest for the paste keys, the
// general pasteboard (the watcher is told of the write at once) and the OCR service.
class SystemPasteBack : public PasteBackEnvironment {
public:
    explicit SystemPasteBack(ClipboardService& service);

    std::optional<RunningApplication> pasteTarget() override;
    bool isAccessibilityTrusted() override;
    void write(const PasteboardEntries& entries) override;
    void paste(const RunningApplication& target) override;
    void recognizeText(const QByteArray& imageData) override;

private:
    ClipboardService& m_service;
};
