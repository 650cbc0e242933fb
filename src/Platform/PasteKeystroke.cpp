/*
 * Chooses the paste keystroke for a window by looking up its class names in a fixed table of
 * terminals. Names must match a row as a whole, in either case, and a window without a match gets
 * Control+V. readsPrimary then tells whether the chosen keystroke needs the PRIMARY selection
 * filled.
 */
#include "Platform/PasteKeystroke.h"

#include <QString>

namespace {

struct Row {
    const char* name;
    PasteKeystroke keystroke;
};

// WM_CLASS names, lower case; instance names where a program sets a different class.
constexpr Row kTable[] = {
    {"gnome-terminal", PasteKeystroke::controlShiftV},
    {"gnome-terminal-server", PasteKeystroke::controlShiftV},
    {"konsole", PasteKeystroke::controlShiftV},
    {"xfce4-terminal", PasteKeystroke::controlShiftV},
    {"mate-terminal", PasteKeystroke::controlShiftV},
    {"lxterminal", PasteKeystroke::controlShiftV},
    {"qterminal", PasteKeystroke::controlShiftV},
    {"tilix", PasteKeystroke::controlShiftV},
    {"terminator", PasteKeystroke::controlShiftV},
    {"alacritty", PasteKeystroke::controlShiftV},
    {"kitty", PasteKeystroke::controlShiftV},
    {"org.wezfurlong.wezterm", PasteKeystroke::controlShiftV},
    {"wezterm", PasteKeystroke::controlShiftV},
    {"st", PasteKeystroke::controlShiftV},
    {"st-256color", PasteKeystroke::controlShiftV},
    {"terminology", PasteKeystroke::controlShiftV},
    {"xterm", PasteKeystroke::shiftInsert},
    {"urxvt", PasteKeystroke::shiftInsert},
    {"rxvt", PasteKeystroke::shiftInsert},
    {"rxvt-unicode", PasteKeystroke::shiftInsert},
};

} // namespace

namespace PasteKeystrokes {

PasteKeystroke forWindowClass(const QStringList& windowClass) {
    // The order of windowClass decides, not that of the table: for "foo", "XTerm" the first name
    // misses every row and the second gives shiftInsert.
    for (const QString& name : windowClass) {
        for (const Row& row : kTable) {
            if (name.compare(QLatin1String(row.name), Qt::CaseInsensitive) == 0)
                return row.keystroke;
        }
    }
    // An empty windowClass ends here too.
    return PasteKeystroke::controlV;
}

bool readsPrimary(PasteKeystroke keystroke) {
    return keystroke == PasteKeystroke::shiftInsert;
}

} // namespace PasteKeystrokes
