/*
 * Shows a short message in a small frameless panel that fades in, waits and fades out. HUDView
 * measures its texts, places the icon and labels and paints the rounded background; ScreenshotHUD
 * wraps one such view in a top-level window, puts it on a screen and schedules its end. At most
 * one panel is held in m_panel at a time, and m_generation tells a scheduled hide whether its
 * message is still the one showing. A panel deletes itself when it closes.
 */
#include "Capture/ScreenshotHUD.h"

#include "Shared/SystemFont.h"
#include "Shared/WindowReveal.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QScreen>
#include <QTimer>

#include <cmath>

namespace {

QFont titleFont() { return systemFont(12.5, QFont::Medium); }
QFont subtitleFont() { return systemFont(11, QFont::Normal); }

// A filled circle with a white mark: a tick on the accent colour, or an exclamation mark on
// the failure colour.
QPixmap icon(qreal ratio, HUDSymbol symbol, const QColor& accent) {
    // The pixmap is sized in device pixels but painted in units of 15 by 15: at a ratio of 2 it
    // holds 30 by 30 pixels, and the coordinates below stay the same.
    QPixmap pixmap(QSize(15, 15) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(symbol == HUDSymbol::done ? accent : HUDView::failureColour());
    painter.drawEllipse(QRectF(0.5, 0.5, 14, 14));
    QPen pen(Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    if (symbol == HUDSymbol::done) {
        painter.drawPolyline(QPolygonF({{4.3, 7.8}, {6.5, 10.0}, {10.7, 5.3}}));
    } else {
        painter.drawLine(QPointF(7.5, 3.9), QPointF(7.5, 8.4));
        // Without a pen the dot keeps its radius of 1.0; the 1.6 wide pen of the stroke above
        // would swell it.
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::white);
        painter.drawEllipse(QPointF(7.5, 11.0), 1.0, 1.0);
    }
    return pixmap;
}

QLabel* label(QWidget* parent, const QFont& font, const QColor& colour) {
    auto* l = new QLabel(parent);
    // File names and system errors: never rendered as HTML.
    l->setTextFormat(Qt::PlainText);
    l->setFont(font);
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, colour);
    l->setPalette(p);
    return l;
}

} // namespace

// An empty subtitle still counts as one: m_hasSubtitle comes from the optional, not from the text,
// and so decides the taller layout even for an empty string.
HUDView::HUDView(const QString& title, const std::optional<QString>& subtitle, HUDSymbol symbol,
                 QWidget* parent)
    : QWidget(parent), m_iconView(new QLabel(this)),
      m_titleLabel(label(this, titleFont(), palette().color(QPalette::WindowText))),
      m_subtitleLabel(label(this, subtitleFont(), secondaryColour(palette()))),
      m_hasSubtitle(subtitle.has_value()), m_symbol(symbol), m_title(title),
      m_subtitle(subtitle.value_or(QString())) {
    m_subtitleLabel->setVisible(m_hasSubtitle);
    m_iconView->setPixmap(icon(devicePixelRatioF(), symbol, palette().color(QPalette::Highlight)));
    m_iconView->setScaledContents(true);
    resize(fittingSize());
    // Qt holds back the resize event of a hidden widget until it is shown, so the labels get their
    // places and texts here.
    layoutSubviews();
}

QColor HUDView::failureColour() {
    // A warning red that the white mark stands out on, in light and dark palettes alike.
    return QColor(0xE0, 0x3B, 0x32);
}

QSize HUDView::fittingSize() const {
    const qreal titleWidth = QFontMetricsF(titleFont()).horizontalAdvance(m_title);
    const qreal subtitleWidth = QFontMetricsF(subtitleFont()).horizontalAdvance(m_subtitle);
    // A longest text of 100.2 gives 101 + 54 = 155 across. layoutSubviews then leaves 155 - 48 =
    // 107 for the text, so at this size there are 6 to spare and nothing is elided.
    return QSize(int(std::ceil(std::max(titleWidth, subtitleWidth))) + 28 + 26, m_hasSubtitle ? 50 : 38);
}

void HUDView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutSubviews();
}

void HUDView::layoutSubviews() {
    const int h = height();
    // Text elides at the end when the panel is narrower than it.
    const int textWidth = qMax(0, width() - 34 - 14);
    m_iconView->setGeometry(12, (h - 15) / 2, 15, 15);
    if (m_hasSubtitle) {
        m_titleLabel->setGeometry(34, 11, textWidth, 16);
        // At the height of 50 the subtitle runs from 25 to 39, which leaves 11 below it, as much
        // as there is above the title.
        m_subtitleLabel->setGeometry(34, h - 25, textWidth, 14);
    } else {
        m_titleLabel->setGeometry(34, (h - 16) / 2, textWidth, 16);
    }
    // Elided from the kept full texts, not from what the labels show, so a panel that grows wider
    // gets its cut text back.
    m_titleLabel->setText(m_titleLabel->fontMetrics().elidedText(m_title, Qt::ElideRight, textWidth + 1));
    m_subtitleLabel->setText(m_subtitleLabel->fontMetrics().elidedText(m_subtitle, Qt::ElideRight, textWidth + 1));
}

void HUDView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = palette().color(QPalette::Window);
    fill.setAlphaF(0.96);
    QColor stroke = palette().color(QPalette::Mid);
    stroke.setAlphaF(0.6);
    painter.setPen(QPen(stroke, 0.5));
    painter.setBrush(fill);
    // The half-pixel inset keeps the outline inside the widget, and the radius of 10 matches the
    // mask that show puts on the panel.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
}

ScreenshotHUD::ScreenshotHUD(QObject* parent)
    : ScreenshotHUD([](int ms, QObject* context, std::function<void()> call) { QTimer::singleShot(ms, context, std::move(call)); },
                    parent) {}

ScreenshotHUD::ScreenshotHUD(Schedule schedule, QObject* parent) : QObject(parent), m_schedule(std::move(schedule)) {}

// The panel has no parent to delete it, so one still showing goes here, directly, without an event
// loop. The QPointer is null when the panel has already deleted itself.
ScreenshotHUD::~ScreenshotHUD() {
    if (m_panel)
        delete m_panel.data();
}

QPoint ScreenshotHUD::placement(const QRect& available, QSize size) {
    // A panel of 155 by 50 in an area of 1920 by 1040 at the origin gets x = 882.5, rounded to
    // 883, and y = 1040 - 96 - 50 = 894.
    const int x = qRound(available.x() + available.width() / 2.0 - size.width() / 2.0);
    const int y = available.y() + available.height() - bottomOffset - size.height();
    return QPoint(x, y);
}

void ScreenshotHUD::show(const QString& title, const std::optional<QString>& subtitle, QScreen* screen,
                         HUDSymbol symbol) {
    // Closes the old panel without a fade, so two messages never lie over each other at the same
    // spot.
    hide(true);
    // Not activating, not taking the pointer, above other windows and outside the window
    // manager (so on every workspace); the empty input shape lets clicks through.
    auto* panel = new QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                                           Qt::WindowDoesNotAcceptFocus | Qt::WindowTransparentForInput |
                                           Qt::X11BypassWindowManagerHint);
    panel->setAttribute(Qt::WA_ShowWithoutActivating);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setObjectName(QStringLiteral("ScreenshotHUD"));
    auto* view = new HUDView(title, subtitle, symbol, panel);
    const QSize size = view->fittingSize();
    view->setGeometry(0, 0, size.width(), size.height());
    panel->resize(size);
    // Rounded corners without relying on a compositor for transparency.
    QPainterPath outline;
    outline.addRoundedRect(QRectF(0, 0, size.width(), size.height()), 10, 10);
    panel->setMask(QRegion(outline.toFillPolygon().toPolygon()));
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (screen) {
        panel->setScreen(screen);
        panel->move(placement(screen->availableGeometry(), size));
    }
    // Transparent before it is shown, or the panel would flash at full strength before the
    // fade-in.
    panel->setWindowOpacity(0);
    panel->show();
    m_panel = panel;
    WindowReveal::fadeIn(panel, 0.15);

    // The first show raises the count to 1 in hide and to 2 here, and its timer remembers 2. A
    // second show makes it 4, so the first timer finds 2 against 4 and leaves the newer message
    // alone.
    const quint64 generation = ++m_generation;
    m_schedule(hideDelayMs, this, [this, generation] {
        if (generation == m_generation)
            hide(false);
    });
}

void ScreenshotHUD::hide(bool immediately) {
    ++m_generation; // cancels the pending hide
    if (!m_panel)
        return;
    QPointer<QWidget> panel = m_panel;
    m_panel = nullptr; // a new message never touches the old panel
    if (immediately) {
        panel->close();
        return;
    }
    // No start value is set, so the fade begins at the opacity the panel has now. The animation is
    // the panel's child and goes with it if the panel is deleted earlier.
    auto* fade = new QPropertyAnimation(panel, "windowOpacity", panel);
    fade->setDuration(200);
    fade->setEndValue(0.0);
    // Closing is what deletes the panel, through WA_DeleteOnClose.
    connect(fade, &QPropertyAnimation::finished, panel, &QWidget::close);
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}
