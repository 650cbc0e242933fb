/*
 * Input arrives as Qt events or menu actions and leaves through the on… callbacks, a few of them
 * called straight from the event handlers and the others through the …Tapped methods. The answers
 * come back through the setters, which store a copy and, except for the opacity, request a
 * repaint. Hit areas and drag arithmetic come from PinGeometry, so this code only keeps what must
 * survive between events. A left press stores either m_dragCorner for a resize or m_moveStartMouse
 * for a window move; mouse moves read them and the release clears them.
 */
#include "Annotate/PinImageView.h"

#include "Annotate/PinPanel.h"
#include "Shared/SystemFont.h"

#include <QActionGroup>
#include <QContextMenuEvent>
#include <QFontMetricsF>
#include <QMenu>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QToolButton>
#include <QWheelEvent>

#include <cmath>

namespace {

// Used both to measure and to draw the badge text, so that the box fits the words in it.
QFont badgeFont() {
    return systemFont(11, QFont::Medium);
}

// A white disc with the cross cut out: the close symbol.
QIcon closeSymbol() {
    // The pixmap holds 36 × 36 device pixels, but with the ratio set before painting starts, the
    // coordinates below are in an 18 × 18 square.
    const qreal ratio = 2;
    QPixmap pixmap(QSize(18, 18) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(255, 255, 255, 235));
    painter.drawEllipse(QRectF(1, 1, 16, 16));
    // Clear mode erases whatever the pen covers, so the cross becomes transparent and shows the
    // pin behind it; the pen's black never appears.
    painter.setCompositionMode(QPainter::CompositionMode_Clear);
    painter.setPen(QPen(Qt::black, 1.8, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(QPointF(6.2, 6.2), QPointF(11.8, 11.8));
    painter.drawLine(QPointF(11.8, 6.2), QPointF(6.2, 11.8));
    // Painting ends before the icon takes the pixmap, so that no painter is still active on the
    // shared data.
    painter.end();
    return QIcon(pixmap);
}

} // namespace

PinImageView::PinImageView(const QImage& image, QWidget* parent)
    : PinImageView(
          image,
          [](int ms, QObject* context, std::function<void()> call) {
              // Passing the context to the timer drops the call if that object is destroyed first,
              // which is what lets callers capture a plain this.
              QTimer::singleShot(ms, context, std::move(call));
          },
          parent) {}

PinImageView::PinImageView(const QImage& image, Schedule schedule, QWidget* parent)
    : QWidget(parent), m_image(image), m_schedule(std::move(schedule)) {
    // Without tracking, move events arrive only while a button is held, and the cursor would not
    // change when the pointer passes over a corner.
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_AcceptTouchEvents, false);
}

// The close button is a child widget, so QWidget deletes it; the raw pointer to it owns nothing.
PinImageView::~PinImageView() = default;

// ---- state written by the controller

void PinImageView::setBasePointSize(QSizeF size) {
    // The base size affects only the choice between smooth and crisp pixels in drawImage; the
    // drawn area follows the widget's size.
    m_basePointSize = size;
    update();
}

// The count need not be reduced to 0 to 3 and may be negative: for -1 the remainder by 2 is -1,
// still non-zero, so drawImage swaps the sides just as it does for 1.
void PinImageView::setQuarterTurns(int turns) {
    m_quarterTurns = turns;
    update();
}

void PinImageView::setFlips(bool horizontal, bool vertical) {
    m_flipH = horizontal;
    m_flipV = vertical;
    update();
}

void PinImageView::setClickThrough(bool on) {
    m_isClickThrough = on;
    // The tooltip belongs to click-through only; the empty string takes it away again.
    setToolTip(on ? QStringLiteral("点此结束鼠标穿透") : QString());
    update();
}

void PinImageView::setCurrentAlpha(double alpha) {
    // No repaint here, because the value is read only by makeMenu, to tick the matching opacity
    // preset.
    m_currentAlpha = alpha;
}

// ---- badge

void PinImageView::showBadge(const QString& text) {
    m_badgeText = text;
    // Each badge gets its own token, and a delayed call clears the text only if its token is still
    // the latest. With a second badge shown 500 ms after the first, the first call at 900 ms finds
    // token 2 instead of 1 and does nothing; the second badge goes at 1400 ms, after its full
    // time.
    const quint64 token = ++m_badgeToken;
    update();
    m_schedule(badgeDurationMs, this, [this, token] {
        if (m_badgeToken != token)
            return;
        m_badgeText.reset();
        update();
    });
}

// ---- keys and menu

PinImageView::KeyCommand PinImageView::keyCommand(int key, Qt::KeyboardModifiers modifiers) {
    const bool command = modifiers & Qt::ControlModifier;
    // Shift is left out on purpose of this mask, so Shift+X still counts as X. The mask keeps
    // combinations such as Control+1 from turning the pin, and it separates the two meanings of 0:
    // with Control it resets the zoom, alone it resets everything.
    const bool anyOther = modifiers & (Qt::ControlModifier | Qt::MetaModifier | Qt::AltModifier);
    if (command) {
        switch (key) {
        case Qt::Key_Equal:
        case Qt::Key_Plus:
            return KeyCommand::zoomIn;
        case Qt::Key_Minus:
        case Qt::Key_Underscore:
            return KeyCommand::zoomOut;
        case Qt::Key_0:
            return KeyCommand::resetZoom;
        default:
            break;
        }
    }
    if (!anyOther) {
        switch (key) {
        case Qt::Key_X:
            return KeyCommand::toggleClickThrough;
        case Qt::Key_1:
            return KeyCommand::rotateClockwise;
        case Qt::Key_2:
            return KeyCommand::rotateBack;
        case Qt::Key_3:
            return KeyCommand::flipHorizontal;
        case Qt::Key_4:
            return KeyCommand::flipVertical;
        case Qt::Key_0:
            return KeyCommand::resetAll;
        default:
            break;
        }
    }
    // Backspace is the key labelled Delete on the keyboards the texts were written for.
    if (key == Qt::Key_Escape || key == Qt::Key_Backspace || key == Qt::Key_Delete)
        return KeyCommand::close;
    return KeyCommand::none;
}

void PinImageView::keyPressEvent(QKeyEvent* event) {
    switch (keyCommand(event->key(), event->modifiers())) {
    case KeyCommand::zoomIn:
        return zoomInTapped();
    case KeyCommand::zoomOut:
        return zoomOutTapped();
    case KeyCommand::resetZoom:
        return resetZoomTapped();
    case KeyCommand::toggleClickThrough:
        return clickThroughTapped();
    case KeyCommand::rotateClockwise:
        return rotateTapped();
    case KeyCommand::rotateBack:
        return rotateBackTapped();
    case KeyCommand::flipHorizontal:
        return flipHorizontalTapped();
    case KeyCommand::flipVertical:
        return flipVerticalTapped();
    case KeyCommand::resetAll:
        return resetAllTapped();
    case KeyCommand::close:
        return closeTapped();
    case KeyCommand::none:
        break;
    }
    // Unclaimed keys go to the base class, which ignores them so that they can travel on to the
    // parent.
    QWidget::keyPressEvent(event);
}

std::unique_ptr<QMenu> PinImageView::makeMenu() {
    // The menu has no parent and belongs to the caller alone. Its actions look at the view through
    // a guarded pointer, so an action that fires after the view is gone does nothing.
    auto menu = std::make_unique<QMenu>();
    const QPointer<PinImageView> self(this);
    const auto add = [&](QMenu* into, const QString& title, void (PinImageView::*action)()) {
        QAction* item = into->addAction(title);
        QObject::connect(item, &QAction::triggered, this, [self, action] {
            if (self)
                (self.data()->*action)();
        });
        return item;
    };
    add(menu.get(), QStringLiteral("识别文字并复制"), &PinImageView::recognizeTapped);
    menu->addSeparator();
    add(menu.get(), QStringLiteral("放大"), &PinImageView::zoomInTapped);
    add(menu.get(), QStringLiteral("缩小"), &PinImageView::zoomOutTapped);
    add(menu.get(), QStringLiteral("实际大小"), &PinImageView::resetZoomTapped);
    menu->addSeparator();
    QMenu* opacity = menu->addMenu(QStringLiteral("不透明度"));
    for (const int tag : {100, 80, 60, 40}) {
        QAction* item = opacity->addAction(QString::number(tag) + QLatin1Char('%'));
        item->setData(tag);
        item->setCheckable(true);
        // Compared with a tolerance because the opacity is a floating-point number: 0.795 gives
        // 79.5 and ticks 80%, while 0.9 is 10 away from its neighbours and ticks none.
        item->setChecked(std::abs(m_currentAlpha * 100 - tag) < 1);
        QObject::connect(item, &QAction::triggered, this, [self, tag] {
            if (self)
                self->alphaPreset(tag);
        });
    }
    add(menu.get(), QStringLiteral("旋转 90°（顺时针）"), &PinImageView::rotateTapped);
    add(menu.get(), QStringLiteral("旋转 90°（逆时针）"), &PinImageView::rotateBackTapped);
    add(menu.get(), QStringLiteral("水平翻转"), &PinImageView::flipHorizontalTapped);
    add(menu.get(), QStringLiteral("垂直翻转"), &PinImageView::flipVerticalTapped);
    QAction* clickThrough = add(menu.get(), QStringLiteral("鼠标穿透"), &PinImageView::clickThroughTapped);
    clickThrough->setCheckable(true);
    clickThrough->setChecked(m_isClickThrough);
    add(menu.get(), QStringLiteral("缩略图模式"), &PinImageView::thumbnailTapped);
    menu->addSeparator();
    add(menu.get(), QStringLiteral("复位大小与透明度"), &PinImageView::resetAllTapped);
    menu->addSeparator();
    add(menu.get(), QStringLiteral("复制图片"), &PinImageView::copyTapped);
    add(menu.get(), QStringLiteral("存储为 PNG…"), &PinImageView::saveTapped);
    menu->addSeparator();
    add(menu.get(), QStringLiteral("取消钉图"), &PinImageView::closeTapped);
    return menu;
}

void PinImageView::contextMenuEvent(QContextMenuEvent* event) {
    // exec blocks in its own event loop until the menu closes, and the chosen action runs inside
    // it. That action may close the pin, so the menu is held by a local variable and no member is
    // touched afterwards.
    const std::unique_ptr<QMenu> menu = makeMenu();
    menu->exec(event->globalPos());
}

QPointF PinImageView::centre() const {
    return QPointF(width() / 2.0, height() / 2.0);
}

// An empty std::function throws when called, hence the check here and in the methods below; a
// callback that was not set makes its command do nothing.
void PinImageView::recognizeTapped() {
    if (onRecognize)
        onRecognize();
}
void PinImageView::zoomInTapped() {
    // 1.25 and the 0.8 of zooming out are reciprocals, so one step in and one step out multiply to
    // 1. Keys and menu have no meaningful pointer position, so the centre is the anchor.
    if (onZoomStep)
        onZoomStep(1.25, centre());
}
void PinImageView::zoomOutTapped() {
    if (onZoomStep)
        onZoomStep(0.8, centre());
}
void PinImageView::resetZoomTapped() {
    if (onResetZoom)
        onResetZoom();
}
void PinImageView::alphaPreset(int percent) {
    // Turns the menu's percentage into a fraction: 80 becomes 0.8.
    if (onSetAlpha)
        onSetAlpha(percent / 100.0);
}
void PinImageView::rotateTapped() {
    if (onRotate)
        onRotate(true);
}
void PinImageView::rotateBackTapped() {
    if (onRotate)
        onRotate(false);
}
void PinImageView::flipHorizontalTapped() {
    if (onFlip)
        onFlip(true);
}
void PinImageView::flipVerticalTapped() {
    if (onFlip)
        onFlip(false);
}
void PinImageView::clickThroughTapped() {
    if (onToggleClickThrough)
        onToggleClickThrough();
}
void PinImageView::thumbnailTapped() {
    if (onToggleThumbnail)
        onToggleThumbnail();
}
void PinImageView::resetAllTapped() {
    if (onResetAll)
        onResetAll();
}
void PinImageView::copyTapped() {
    if (onCopy)
        onCopy();
}
void PinImageView::saveTapped() {
    if (onSave)
        onSave();
}
void PinImageView::closeTapped() {
    if (onClose)
        onClose();
}

// ---- mouse, wheel and gestures

void PinImageView::enterEvent(QEnterEvent* event) {
    m_isHovering = true;
    if (m_closeButton)
        m_closeButton->setVisible(true);
    updateCursor(event->position());
    update();
}

void PinImageView::leaveEvent(QEvent*) {
    m_isHovering = false;
    if (m_closeButton)
        m_closeButton->setVisible(false);
    update();
    // During a corner drag the pointer may run ahead of the frame and leave it; the resize cursor
    // then stays until the release.
    if (!m_dragCorner)
        unsetCursor();
}

// Does the work of enterEvent or leaveEvent, but only when the stored hover state is out of date.
// On entry the cursor is left alone, and the next mouse move sets it.
void PinImageView::syncHover(QPointF globalPointer) {
    const bool inside = rect().contains(mapFromGlobal(globalPointer.toPoint()));
    if (inside == m_isHovering)
        return;
    m_isHovering = inside;
    if (m_closeButton)
        m_closeButton->setVisible(inside);
    update();
    if (!inside && !m_dragCorner)
        unsetCursor();
}

void PinImageView::updateCursor(QPointF at) {
    // The cursor is frozen while a corner is dragged, so it doesn't flicker back to the arrow when
    // the pointer gets away from the corner.
    if (m_dragCorner)
        return;
    const auto c = PinGeometry::cursorCorner(at, size());
    if (!c)
        setCursor(Qt::ArrowCursor);
    else if (*c == PinCorner::topLeft || *c == PinCorner::bottomRight)
        setCursor(Qt::SizeFDiagCursor);
    else
        setCursor(Qt::SizeBDiagCursor);
}

void PinImageView::leftDown(QMouseEvent* event, int clickCount) {
    // The pin becomes the key window, so that it receives keys.
    window()->activateWindow();
    // The order of the tests decides who gets the press. Click-through comes first because its
    // exit spot lies at the top-left, where a resize could otherwise start; corners come before
    // double clicks, so a double click on a corner resizes rather than resets.
    if (m_isClickThrough) {
        // Only the exit spot takes the pointer while clicks pass through the rest.
        if (PinGeometry::clickThroughExitRect().contains(event->position()))
            clickThroughTapped();
        return;
    }
    if (const auto c = PinGeometry::corner(event->position(), size())) {
        beginResize(*c, event->globalPosition());
        return;
    }
    if (clickCount == 2) {
        if (event->modifiers() & Qt::ShiftModifier) {
            if (onToggleThumbnail)
                onToggleThumbnail();
        } else if (onResetZoom) {
            onResetZoom();
        }
        return;
    }
    // Moved by us rather than the window manager, whose grab would swallow double clicks.
    m_moveStartMouse = event->globalPosition();
    // Both starting positions are kept, so each move is computed from the start and rounding
    // errors don't add up.
    m_moveStartWindow = window()->pos();
}

void PinImageView::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton)
        return leftDown(event, 1);
    if (event->button() == Qt::MiddleButton) {
        if (onResetAll)
            onResetAll();
        return;
    }
    QWidget::mousePressEvent(event);
}

void PinImageView::mouseDoubleClickEvent(QMouseEvent* event) {
    // Qt sends this event in place of the second press, after a normal press and release. Other
    // buttons are passed on as plain presses, otherwise the second of two quick middle clicks
    // would be lost.
    if (event->button() == Qt::LeftButton)
        return leftDown(event, 2);
    mousePressEvent(event);
}

void PinImageView::beginResize(PinCorner corner, QPointF globalMouse) {
    const auto* panel = qobject_cast<const PinPanel*>(window());
    // The frame is read once, at the start. Size, fixed corner and pointer then stay constant for
    // the whole drag, so each factor is relative to the start and not to the previous step.
    const QRectF frame = panel ? panel->frame() : QRectF(window()->geometry());
    m_dragCorner = corner;
    m_dragStartMouse = globalMouse;
    m_dragStartSize = frame.size();
    m_dragFixedPoint = PinGeometry::fixedPoint(corner, frame);
    update();
}

void PinImageView::mouseMoveEvent(QMouseEvent* event) {
    if (m_dragCorner) {
        // Screen coordinates are needed here, since the widget changes under the pointer while it
        // is resized and local positions would shift with it.
        const auto factor = PinGeometry::dragFactor(*m_dragCorner, m_dragStartSize, m_dragStartMouse,
                                                    event->globalPosition());
        if (factor && onResize)
            onResize(*factor, *m_dragCorner, m_dragStartSize, m_dragFixedPoint);
        return;
    }
    if (m_moveStartMouse && (event->buttons() & Qt::LeftButton)) {
        const QPointF delta = event->globalPosition() - *m_moveStartMouse;
        // For example, with the press at (100, 100), the window at (20, 30) and the pointer now at
        // (112.4, 95), the offset rounds to (12, -5) and the window goes to (32, 25).
        window()->move(m_moveStartWindow + delta.toPoint());
        return;
    }
    updateCursor(event->position());
    QWidget::mouseMoveEvent(event);
}

void PinImageView::mouseReleaseEvent(QMouseEvent* event) {
    if (m_dragCorner) {
        m_dragCorner.reset();
        // Runs after the reset, because updateCursor does nothing while a drag corner is set.
        updateCursor(event->position());
        update();
        return;
    }
    if (event->button() == Qt::LeftButton && m_moveStartMouse) {
        m_moveStartMouse.reset();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

void PinImageView::wheelEvent(QWheelEvent* event) {
    const bool precise = !event->pixelDelta().isNull();
    // Touchpads and similar devices report pixels, which are used as they are. Otherwise the angle
    // is divided by 120, the value of one usual wheel notch, so a notch counts as 1. The flag
    // tells the step functions which unit they get.
    const QPointF raw = precise ? QPointF(event->pixelDelta()) : QPointF(event->angleDelta()) / 120.0;
    if (event->modifiers() & Qt::AltModifier) {
        // The toolkit turns a vertical wheel with Alt into a horizontal one.
        const double delta = raw.y() != 0 ? raw.y() : raw.x();
        if (const auto step = PinGeometry::alphaStep(delta, precise); step && onAlphaStep)
            onAlphaStep(*step);
        return;
    }
    if (const auto step = PinGeometry::scrollZoomStep(raw.y(), precise); step && onZoomStep)
        onZoomStep(*step, event->position());
}

bool PinImageView::event(QEvent* event) {
    if (event->type() == QEvent::NativeGesture) {
        const auto* gesture = static_cast<QNativeGestureEvent*>(event);
        if (gesture->gestureType() == Qt::ZoomNativeGesture) {
            const double g = gesture->value();
            // The gesture reports a change in scale, so 0.02 becomes the factor 1.02. Tiny changes
            // are dropped but still count as handled.
            if (std::abs(g) > 0.0005 && onZoomStep)
                onZoomStep(1 + g, gesture->position());
            return true;
        }
        if (gesture->gestureType() == Qt::SmartZoomNativeGesture) {
            if (onResetZoom)
                onResetZoom();
            return true;
        }
    }
    return QWidget::event(event);
}

// ---- layout and drawing

void PinImageView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The button is placed relative to the right edge, so it has to follow each change of size.
    layoutCloseButton();
    update();
}

void PinImageView::layoutCloseButton() {
    // Both limits are exclusive: a view of 40 × 32 gets no button, one of 41 × 33 does.
    if (!(width() > 40 && height() > 32))
        return;
    if (!m_closeButton) {
        auto* button = new QToolButton(this);
        button->setIcon(closeSymbol());
        button->setIconSize(QSize(18, 18));
        button->setAutoRaise(true);
        button->setToolButtonStyle(Qt::ToolButtonIconOnly);
        button->setStyleSheet(
            QStringLiteral("QToolButton { border: none; background: transparent; padding: 0; }"));
        button->setAccessibleName(QStringLiteral("取消钉图"));
        button->setToolTip(QStringLiteral("取消钉图 ⎋"));
        button->setCursor(Qt::ArrowCursor);
        // Without this a click on the button could take the keyboard focus from the view and its
        // shortcuts.
        button->setFocusPolicy(Qt::NoFocus);
        connect(button, &QToolButton::clicked, this, &PinImageView::closeTapped);
        // The pointer may already be inside when the button is first made, and no new enter event
        // would come to show it.
        button->setVisible(m_isHovering);
        m_closeButton = button;
    }
    m_closeButton->setGeometry(PinGeometry::closeButtonRect(size()).toRect());
}

void PinImageView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // drawImage may leave the painter moved, turned and mirrored; restoring it lets the edge and
    // the overlays be drawn in plain widget coordinates.
    painter.save();
    drawImage(painter);
    painter.restore();
    // The pin's edge: a hairline in the separator colour.
    QColor edge = palette().color(QPalette::Mid);
    edge.setAlphaF(0.75);
    painter.setPen(QPen(edge, 1));
    painter.setBrush(Qt::NoBrush);
    // A pen 1 wide is centred on its path, so moving the path in by half a point keeps the whole
    // line inside the widget.
    painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    // The drag is tested as well, so the handles stay visible when the pointer leaves the pin in
    // mid-drag.
    if (m_isHovering || m_dragCorner)
        drawCornerHandles(painter);
    drawBadgeIfNeeded(painter);
    if (m_isClickThrough)
        drawClickThroughExit(painter);
}

void PinImageView::drawImage(QPainter& painter) const {
    painter.setRenderHint(QPainter::SmoothPixmapTransform,
                          PinGeometry::interpolates(m_basePointSize, size()));
    const QRectF bounds = rect();
    if (m_quarterTurns % 4 == 0 && !m_flipH && !m_flipV) {
        painter.drawImage(bounds, m_image);
        return;
    }
    // Mirrored in the image's own axes, then turned clockwise on the screen.
    painter.translate(bounds.center());
    painter.rotate(90.0 * m_quarterTurns);
    painter.scale(m_flipH ? -1 : 1, m_flipV ? -1 : 1);
    // An odd turn swaps the sides, so the image is drawn with them exchanged beforehand. In a view
    // of 300 × 200 turned once, it is drawn as 200 × 300 around the origin, and the rotation makes
    // it fill 300 × 200.
    const QSizeF s = m_quarterTurns % 2 ? bounds.size().transposed() : bounds.size();
    painter.drawImage(QRectF(-s.width() / 2, -s.height() / 2, s.width(), s.height()), m_image);
}

void PinImageView::drawCornerHandles(QPainter& painter) const {
    painter.setRenderHint(QPainter::Antialiasing);
    QColor stroke(Qt::black);
    stroke.setAlphaF(0.45);
    painter.setPen(QPen(stroke, 1));
    painter.setBrush(Qt::white);
    for (const QRectF& r : PinGeometry::handleRects(size()))
        painter.drawEllipse(r);
}

void PinImageView::drawBadgeIfNeeded(QPainter& painter) const {
    if (!m_badgeText)
        return;
    const QFont font = badgeFont();
    const QFontMetricsF metrics(font);
    const QSizeF text(metrics.horizontalAdvance(*m_badgeText), metrics.height());
    const QRectF box = PinGeometry::badgeRect(text, size());
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, qRound(0.62 * 255)));
    painter.drawRoundedRect(box, 5, 5);
    painter.setPen(Qt::white);
    painter.setFont(font);
    // The text starts 7 in and 3 down from the box's corner; the extra point of width keeps
    // rounding from cutting off the last letter.
    painter.drawText(QRectF(box.x() + 7, box.y() + 3, text.width() + 1, text.height()),
                     Qt::AlignLeft | Qt::AlignTop, *m_badgeText);
}

void PinImageView::drawClickThroughExit(QPainter& painter) const {
    // A pointer on a dark disc: the one spot that still takes clicks.
    const QRectF r = PinGeometry::clickThroughExitRect();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(255, 255, 255, 220), 1));
    painter.setBrush(QColor(0, 0, 0, qRound(0.62 * 255)));
    painter.drawEllipse(r.adjusted(0.5, 0.5, -0.5, -0.5));
    // The arrow's points are offsets from the spot's top-left corner, so the drawing moves along
    // with the area that leftDown tests.
    const QPointF o = r.topLeft();
    const QPolygonF arrow({o + QPointF(6.5, 4.5), o + QPointF(6.5, 13.5), o + QPointF(8.8, 11.2),
                           o + QPointF(10.6, 14.6), o + QPointF(12.0, 13.9), o + QPointF(10.3, 10.6),
                           o + QPointF(13.3, 10.6)});
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    painter.drawPolygon(arrow);
}
