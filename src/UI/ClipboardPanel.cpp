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
    // Losing the focus is confirmed a moment later: a focus-out of an earlier presentation can be
    // reported after the panel was shown again, just before its own focus-in arrives.
    m_resignCheck.setSingleShot(true);
    m_resignCheck.setInterval(resignCheckMs);
    connect(&m_resignCheck, &QTimer::timeout, this, [this] {
        if (isVisible() && QGuiApplication::focusWindow() != windowHandle() && onResignKey)
            onResignKey();
    });
    // The focus window, not the widget activation: Qt does not activate the widgets again when a
    // window is shown right after it was hidden while it still counted as the focus window.
    connect(qApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow* focus) {
        if (!isVisible())
            return;
        if (focus && focus == windowHandle())
            m_resignCheck.stop();
        else
            m_resignCheck.start();
    });
    useActiveColorsWhenInactive();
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

// The panel is only ever seen inactive for the moment between its first paint and its activation
// (or under its own context menu): with the inactive colours it would be painted twice, the first
// frame a flash of greyed selection.
void ClipboardPanel::useActiveColorsWhenInactive() {
    QPalette colors = QApplication::palette(this);
    for (int role = 0; role < QPalette::NColorRoles; ++role) {
        const auto r = QPalette::ColorRole(role);
        if (r == QPalette::NoRole)
            continue;
        colors.setBrush(QPalette::Inactive, r, colors.brush(QPalette::Active, r));
    }
    setPalette(colors);
}

void ClipboardPanel::showEvent(QShowEvent* event) {
    // Taken again at every opening, so a changed application palette is followed.
    useActiveColorsWhenInactive();
    QWidget::showEvent(event);
}

void ClipboardPanel::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isVisible() && !isActiveWindow())
        m_resignCheck.start();
}

void ClipboardPanel::hideEvent(QHideEvent* event) {
    m_resignCheck.stop();
    QWidget::hideEvent(event);
}

void ClipboardPanel::closeEvent(QCloseEvent* event) {
    // Accepted: a close only hides the panel (it is reused for every opening, never deleted),
    // and a refused close would also refuse the application's quit while the panel is up.
    event->accept();
}
