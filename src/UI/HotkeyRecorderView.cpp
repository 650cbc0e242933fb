/*
 * Draws the key field and turns Qt's input events into calls on a HotkeyRecorder, which holds the
 * recording state and decides what a key means. When that state changes the recorder calls back,
 * and the field takes or releases the keyboard grab. Key events are reduced to a virtual key code,
 * a modifier mask and a name before they are passed on; those the recorder does not want go to
 * QWidget. Losing the focus and being hidden both end a recording.
 */
#include "UI/HotkeyRecorderView.h"

#include "Platform/KeyPositions.h"
#include "Platform/KeyboardGrab.h"
#include "UI/PanelStyle.h"

#include <QFocusEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

HotkeyRecorderView::HotkeyRecorderView(KeyboardGrab& grab, QWidget* parent) : QWidget(parent), m_grab(grab) {
    setFixedSize(minimumWidth, 26);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    // The recorder is a member, so this callback cannot outlive the view it captures.
    m_recorder.onRecordingChanged = [this](bool recording) { recordingChanged(recording); };
}

HotkeyRecorderView::~HotkeyRecorderView() {
    // The recorder does not report its own destruction, so the grab of a running recording is
    // given back here.
    if (m_recorder.isRecording())
        m_grab.release();
}

void HotkeyRecorderView::setBinding(const HotkeyBinding& binding) {
    m_recorder.binding = binding;
    // 118 wide, wider for a long name ("⌃⌥⇧⌘键码 200"): the text is never cut.
    const QFontMetrics metrics(textFont());
    // Measured against both texts, so the width does not jump when recording starts. A text of 90
    // needs 110 and leaves the field at 118; one of 120 makes it 140.
    const int needed = std::max(metrics.horizontalAdvance(binding.displayString()),
                                metrics.horizontalAdvance(recordingText())) +
                       textRoom;
    setFixedWidth(std::max(minimumWidth, needed));
    update();
}

QFont HotkeyRecorderView::textFont() {
    return PanelStyle::font(12, QFont::Medium);
}

QString HotkeyRecorderView::recordingText() {
    return QStringLiteral("按下组合键");
}

void HotkeyRecorderView::recordingChanged(bool recording) {
    // The grab uses the top-level window, since a child widget need not have a native window of
    // its own.
    if (recording)
        m_grab.grab(window()->winId());
    else
        m_grab.release();
    update();
}

bool HotkeyRecorderView::event(QEvent* event) {
    // While recording no shortcut of the window may take the combination.
    if (event->type() == QEvent::ShortcutOverride && m_recorder.isRecording()) {
        // Accepting the override makes Qt deliver the key as an ordinary press, which then reaches
        // keyPressEvent.
        event->accept();
        return true;
    }
    return QWidget::event(event);
}

void HotkeyRecorderView::mousePressEvent(QMouseEvent* event) {
    event->accept();
    if (m_recorder.isRecording())
        return;
    // The focus comes first, because losing it is what later ends the recording.
    setFocus(Qt::MouseFocusReason);
    m_recorder.mouseDown();
}

std::optional<std::uint32_t> HotkeyRecorderView::keyCode(const QKeyEvent& event) {
    if (const auto code = KeyPositions::virtualKeyCodeOfNative(event.nativeScanCode()))
        return code;
    // When this finds nothing either, a recording recorder refuses the key.
    return KeyPositions::virtualKeyCodeOfKeysym(event.nativeVirtualKey());
}

QString HotkeyRecorderView::keyName(const QKeyEvent& event) {
    const QString name = KeyPositions::keysymName(event.nativeVirtualKey());
    return name.isEmpty() ? QStringLiteral("键码 ") + QString::number(event.nativeScanCode()) : name;
}

void HotkeyRecorderView::keyPressEvent(QKeyEvent* event) {
    // Noted even while idle: the release of the Return press that started recording must count as
    // seen, or keyUp would take it for a combination swallowed elsewhere.
    m_pressed.insert(event->nativeScanCode());
    if (m_recorder.keyDown(keyCode(*event), HotkeyBinding::mask(event->modifiers()), keyName(*event)))
        event->accept();
    else
        QWidget::keyPressEvent(event);
}

void HotkeyRecorderView::keyReleaseEvent(QKeyEvent* event) {
    // During auto-repeat the key is still down, so it stays in m_pressed.
    if (event->isAutoRepeat()) {
        QWidget::keyReleaseEvent(event);
        return;
    }
    const bool pressSeen = m_pressed.remove(event->nativeScanCode());
    if (m_recorder.keyUp(keyCode(*event), pressSeen, keyName(*event)))
        event->accept();
    else
        QWidget::keyReleaseEvent(event);
}

void HotkeyRecorderView::focusOutEvent(QFocusEvent* event) {
    m_recorder.focusLost();
    QWidget::focusOutEvent(event);
}

void HotkeyRecorderView::hideEvent(QHideEvent* event) {
    // A hidden field must not keep the keyboard grab.
    m_recorder.focusLost();
    QWidget::hideEvent(event);
}

bool HotkeyRecorderView::focusNextPrevChild(bool next) {
    // Tab is a key like any other while recording.
    if (m_recorder.isRecording())
        return false;
    return QWidget::focusNextPrevChild(next);
}

void HotkeyRecorderView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette& pal = palette();
    const QColor accent = PanelStyle::accent(pal);
    // The inset of 0.75 is half of the 1.5 wide border, which is stroked centred on the path and
    // so stays inside the widget.
    const QRectF shape = QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75);
    QPainterPath path;
    path.addRoundedRect(shape, 6, 6);

    QString text;
    QColor textColor;
    if (m_recorder.isRecording()) {
        painter.fillPath(path, PanelStyle::withOpacity(accent, 0.14));
        painter.strokePath(path, QPen(accent, 1.5));
        text = recordingText();
        textColor = accent;
    } else {
        painter.fillPath(path, pal.color(QPalette::Base));
        if (hasFocus()) {
            // The focus ring: a soft band inside the border, so Tab shows where it went.
            QPainterPath inner;
            // The band is 2 wide on a path 1.75 further in, so its outer edge lies at 0.75, just
            // where the inner edge of the border ends.
            inner.addRoundedRect(shape.adjusted(1.75, 1.75, -1.75, -1.75), 4.5, 4.5);
            painter.strokePath(inner, QPen(PanelStyle::withOpacity(accent, 0.35), 2));
            painter.strokePath(path, QPen(accent, 1.5));
        } else
            painter.strokePath(path, QPen(pal.color(QPalette::Mid), 1));
        text = m_recorder.binding.displayString();
        textColor = PanelStyle::primary(pal);
    }
    painter.setFont(textFont());
    painter.setPen(textColor);
    const qreal textHeight = painter.fontMetrics().height();
    painter.drawText(QRectF(0, (height() - textHeight) / 2, width(), textHeight),
                     Qt::AlignHCenter | Qt::AlignVCenter, text);
}
