#pragma once

#include <QStringList>

// The keys that make a window paste. Most applications paste with Control+V; terminal
// emulators keep Control+V for the shell and paste with Control+Shift+V; xterm and
// rxvt-unicode paste the PRIMARY selection with Shift+Insert.
enum class PasteKeystroke { controlV, controlShiftV, shiftInsert };

namespace PasteKeystrokes {

// Chosen by the window's WM_CLASS (instance and class names, in either case).
PasteKeystroke forWindowClass(const QStringList& windowClass);

// Whether the keystroke pastes the PRIMARY selection, which must then hold the entry too.
bool readsPrimary(PasteKeystroke keystroke);

} // namespace PasteKeystrokes
