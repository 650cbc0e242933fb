#pragma once

#include "Shared/ForegroundTracker.h"
#include "Storage/PasteboardEntry.h"

#include <QByteArray>

#include <optional>

// What the history panel asks of the rest of the desktop when it pastes an entry back:
// the paste target, the permission to synthesise keys, the pasteboard write (which the
// clipboard watcher must not record), the synthesised paste and text recognition.
class PasteBackEnvironment {
public:
    virtual ~PasteBackEnvironment();

    virtual std::optional<RunningApplication> pasteTarget() = 0;
    virtual bool isAccessibilityTrusted() = 0;
    // Writes the entries with Larkspan's marker and hands the new change count to the watcher.
    virtual void write(const PasteboardEntries& entries) = 0;
    // Activates the target and sends it the paste keys; returns at once.
    virtual void paste(const RunningApplication& target) = 0;
    // Opens the result window and copies the text recognised in the image.
    virtual void recognizeText(const QByteArray& imageData) = 0;
};
