#include "UI/ClipboardPanel.h"

#include "UI/PanelStyle.h"

#include <QApplication>
#include <QCloseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWindow>
#include <QVBoxLayout>

ClipboardPanel::ClipboardPanel(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setObjectName(QStringLiteral("ClipboardPanel"));
    setWindowTitle(QStringLiteral("Larkspan"));
    setAttribute(Qt::WA_DeleteOnClose, false);
    setAttribute(Qt::WA_ShowWithoutActivating, false);
    // Qt keeps a window that was hidden and shown again within its focus-out grace period as the
    // focus window without activating its widgets again; the focus window itself is reliable.
    connect(qApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow* focus) {
        if (isVisible() && (!focus || focus != windowHandle()) && onResignKey)
            onResignKey();
    });
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
}

void ClipboardPanel::setContent(QWidget* content) {
    layout()->addWidget(content);
    setFixedSize(content->size());
}

void ClipboardPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath surface;
    surface.addRoundedRect(bounds, cornerRadius, cornerRadius);
    painter.fillPath(surface, palette().color(QPalette::Window));
    painter.setPen(QPen(PanelStyle::withOpacity(PanelStyle::primary(palette()), 0.18), 1));
    painter.drawPath(surface);
}

void ClipboardPanel::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The mask rounds the corners with or without a compositor.
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
    setMask(QRegion(shape.toFillPolygon().toPolygon()));
}

void ClipboardPanel::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isVisible() && !isActiveWindow() && onResignKey)
        onResignKey();
}

void ClipboardPanel::closeEvent(QCloseEvent* event) {
    // Never closed, only hidden: the panel is reused for every opening.
    event->ignore();
    hide();
}
