/*
 * Shows a tray icon and pops up a menu whose entries are asked for anew each time it is about to
 * show. Activating the icon leads to popUp(); the menu's own signals then drive rebuild(), onOpen
 * and onClose, and a chosen entry goes to onChoose. The icon is painted in code, in colours picked
 * by the application palette.
 */
#include "App/StatusItem.h"

#include "App/StatusMenuView.h"

#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPointer>
#include <QSystemTrayIcon>

namespace {

bool paletteIsDark() {
    const QColor window = QGuiApplication::palette().color(QPalette::Window);
    return window.lightnessF() < 0.5;
}

} // namespace

StatusItem::StatusItem(QObject* parent) : QObject(parent), m_menu(std::make_unique<QMenu>()) {
    m_tray = new QSystemTrayIcon(icon(paletteIsDark(), false), this);
    connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::Context)
            popUp();
    });
    // Rebuilt however the menu comes up; its open state follows the menu itself.
    connect(m_menu.get(), &QMenu::aboutToShow, this, [this] {
        // The entries are fetched before onOpen runs, so they reflect the state before the menu
        // counts as open.
        rebuild();
        if (onOpen)
            onOpen();
    });
    connect(m_menu.get(), &QMenu::aboutToHide, this, [this] {
        if (onClose)
            onClose();
    });
}

StatusItem::~StatusItem() = default;

void StatusItem::show() {
    m_tray->show();
}

void StatusItem::setToolTip(const QString& text) {
    m_tray->setToolTip(text);
}

QString StatusItem::toolTip() const {
    return m_tray->toolTip();
}

void StatusItem::setDimmed(bool dimmed) {
    m_dimmed = dimmed;
    m_tray->setIcon(icon(paletteIsDark(), dimmed));
}

void StatusItem::popUp() {
    if (m_menu->isVisible())
        return;
    const QRect geometry = m_tray->geometry();
    // bottomLeft() is still inside the icon: with top 0 and height 24 it has y 23, and the added 1
    // puts the menu just below. Without a valid geometry the menu opens at the pointer.
    const QPoint at = geometry.isValid() ? geometry.bottomLeft() + QPoint(0, 1) : QCursor::pos();
    m_menu->popup(at);
}

void StatusItem::rebuild() {
    // The pointer turns null when the item is destroyed, so a late choice does nothing. onChoose
    // is looked up at the choice, not at the rebuild.
    QPointer<StatusItem> self(this);
    StatusMenuView::render(*m_menu, entries ? entries() : QList<StatusMenuEntry>{},
                           [self](const StatusMenuEntry& entry) {
                               if (self && self->onChoose)
                                   self->onChoose(entry);
                           });
}

QImage StatusItem::render(int size, bool darkPanel, bool dimmed) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised pixels, so it is cleared before painting.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // All coordinates below are in grid units: at size 16 the 1.6 stroke comes out about 1.16
    // pixels wide.
    painter.scale(size / 22.0, size / 22.0);
    painter.setOpacity(dimmed ? 0.35 : 1.0);

    // A clipboard with a sheet in front of it, drawn on a 22-unit grid.
    QPainterPath board;
    board.addRoundedRect(QRectF(4.5, 3.5, 13, 16), 2, 2);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(8, 2, 6, 3.5), 1, 1);
    QPainterPath lines;
    for (double y : {9.5, 12.5, 15.5}) {
        lines.moveTo(7.5, y);
        // The last line, at 15.5, stops at 12 instead of 14.5, like the end of a paragraph.
        lines.lineTo(y < 15 ? 14.5 : 12, y);
    }
    const QColor ink = darkPanel ? QColor(0xf2, 0xf2, 0xf2) : QColor(0x24, 0x24, 0x24);
    const QColor halo = darkPanel ? QColor(0, 0, 0, 200) : QColor(255, 255, 255, 220);
    const auto stroke = [&](const QColor& color, double width) {
        painter.setPen(QPen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(board);
        painter.drawPath(lines);
        painter.setBrush(color);
        painter.drawPath(clip);
    };
    // The order matters: the wider halo goes under the ink and shows 0.8 units on either side of
    // each stroke, which keeps the outline visible on a background close to the ink's colour.
    stroke(halo, 3.2);
    stroke(ink, 1.6);
    return image;
}

// Each size is painted on its own rather than scaled from one bitmap.
QIcon StatusItem::icon(bool darkPanel, bool dimmed) {
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64})
        icon.addPixmap(QPixmap::fromImage(render(size, darkPanel, dimmed)));
    return icon;
}
