#pragma once

#include <QString>

// Puts recognised text on the clipboard together with Larkspan's own marker, which keeps the
// write out of the history.
namespace TextPasteboard {

void write(const QString& text);

} // namespace TextPasteboard
