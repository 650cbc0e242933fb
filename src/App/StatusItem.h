#pragma once

#include "App/StatusMenu.h"

#include <QIcon>
#include <QImage>
#include <QObject>

#include <functional>
#include <memory>

class QMenu;
class QSystemTrayIcon;

// Larkspan's item in the system tray (XEmbed, or StatusNotifierItem where the desktop has a
// watcher) with its menu. The menu is rebuilt from `entries` every time it opens; Larkspan pops
// it up itself on activation so that its open state is always known.
class StatusItem : public QObject {
    Q_OBJECT
public:
    explicit StatusItem(QObject* parent = nullptr);
    ~StatusItem() override;

    void show();
    void setToolTip(const QString& text);
    QString toolTip() const;
    // Dimmed, as a disabled button looks: recording is paused.
    void setDimmed(bool dimmed);
    bool isDimmed() const { return m_dimmed; }
    // Pops the menu up under the item.
    void popUp();
    QMenu& menu() const { return *m_menu; }

    // The entries of the menu at this moment.
    std::function<QList<StatusMenuEntry>()> entries;
    std::function<void(const StatusMenuEntry&)> onChoose;
    // The menu opened / closed.
    std::function<void()> onOpen;
    std::function<void()> onClose;

    // Our own clipboard symbol: dark strokes for light panels, light strokes for dark ones,
    // each with a thin halo of the other so that it reads on either; faded when dimmed.
    static QImage render(int size, bool darkPanel, bool dimmed);
    static QIcon icon(bool darkPanel, bool dimmed);

private:
    void rebuild();

    std::unique_ptr<QMenu> m_menu;
    QSystemTrayIcon* m_tray = nullptr;
    bool m_dimmed = false;
};
