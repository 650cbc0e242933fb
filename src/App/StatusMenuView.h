#pragma once

#include "App/StatusMenu.h"

#include <functional>

class QMenu;

// Fills a QMenu with the entries of the status menu. The menu is emptied first and the
// submenus of the previous filling are deleted.
namespace StatusMenuView {

void render(QMenu& menu, const QList<StatusMenuEntry>& entries,
            const std::function<void(const StatusMenuEntry&)>& onChoose);

// An item's text: the title, and after a tab (the menu's shortcut column) its shortcut.
QString text(const StatusMenuEntry& entry);

} // namespace StatusMenuView
