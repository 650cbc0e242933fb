#pragma once

#include "UI/HotkeyRecorder.h"

#include <QSet>
#include <QWidget>

class KeyboardGrab;

// The key field of a hot-key row: shows the combination, records a new one after a click,
// Return or Space. While recording it holds the keyboard grab, so global hot keys (ours and
// the window manager's) cannot swallow the combination being recorded.
class HotkeyRecorderView : public QWidget {
    Q_OBJECT
public:
    // The field's width unless a key name needs more.
    static constexpr int minimumWidth = 118;
    // Room beside the text for the rounded border.
    static constexpr int textRoom = 20;

    explicit HotkeyRecorderView(KeyboardGrab& grab, QWidget* parent = nullptr);
    ~HotkeyRecorderView() override;

    HotkeyRecorder& recorder() { return m_recorder; }
    void setBinding(const HotkeyBinding& binding);

protected:
    bool event(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void recordingChanged(bool recording);
    static QFont textFont();
    static QString recordingText();

    // The key's virtual key code: by position, else by what its keysym stands for.
    static std::optional<std::uint32_t> keyCode(const QKeyEvent& event);
    static QString keyName(const QKeyEvent& event);

    KeyboardGrab& m_grab;
    HotkeyRecorder m_recorder;
    // Native key codes pressed and not yet released, as this field saw them.
    QSet<quint32> m_pressed;
};
