/*
 * Draws the entry list into a QMenu: each filling clears the menu, adds separators, items and, by
 * recursion, submenus, and connects clicks to the caller's handler.
 */
#include "App/StatusMenuView.h"

#include <QAction>
#include <QMenu>

namespace StatusMenuView {

QString text(const StatusMenuEntry& entry) {
    // A literal "&" would become a mnemonic.
    QString title = entry.title;
    title.replace(QLatin1Char('&'), QStringLiteral("&&"));
    if (entry.shortcut)
        title += QLatin1Char('\t') + entry.shortcut->displayString();
    return title;
}

namespace {

void fill(QMenu& menu, const QList<StatusMenuEntry>& entries,
          const std::function<void(const StatusMenuEntry&)>& onChoose) {
    for (const StatusMenuEntry& entry : entries) {
        if (entry.kind == StatusMenuEntry::Kind::separator) {
            menu.addSeparator();
            continue;
        }
        // The parent's command, enabled and checked values are not used.
        if (!entry.submenu.isEmpty()) {
            auto* submenu = new QMenu(text(entry), &menu);
            fill(*submenu, entry.submenu, onChoose);
            menu.addMenu(submenu);
            continue;
        }
        QAction* action = menu.addAction(text(entry));
        action->setEnabled(entry.enabled);
        if (entry.checked) {
            action->setCheckable(true);
            action->setChecked(true);
        }
        if (entry.command != StatusMenuCommand::none) {
            // Entry and handler are copied, because the click may come after the caller's list is
            // gone.
            QObject::connect(action, &QAction::triggered, &menu, [entry, onChoose] {
                if (onChoose)
                    onChoose(entry);
            });
        }
    }
}

} // namespace

void render(QMenu& menu, const QList<StatusMenuEntry>& entries,
            const std::function<void(const StatusMenuEntry&)>& onChoose) {
    // clear() leaves the submenu objects alive as children, so they are collected before new ones
    // are added and then deleted; otherwise they would pile up with each opening.
    const QList<QMenu*> old = menu.findChildren<QMenu*>(Qt::FindDirectChildrenOnly);
    menu.clear();
    qDeleteAll(old);
    fill(menu, entries, onChoose);
}

} // namespace StatusMenuView
