/*
 * Hands the text to Paster as one UTF-8 plain-text entry.
 */
#include "OCR/TextPasteboard.h"

#include "Clipboard/Paster.h"

namespace TextPasteboard {

void write(const QString& text) {
    Paster::write({PasteboardEntry{QStringLiteral("public.utf8-plain-text"), text.toUtf8()}});
}

} // namespace TextPasteboard
