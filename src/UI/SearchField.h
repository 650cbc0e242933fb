#pragma once

#include <QLineEdit>

#include <functional>

// The history panel's search field. It writes every edit through onTextEdited, takes the
// focus when the model's focus token changes, and tells whether an input method is composing.
class SearchField : public QLineEdit {
    Q_OBJECT
public:
    explicit SearchField(QWidget* parent = nullptr);

    // Pushes the model's text into the field when it differs (clearing the query clears the field).
    void setModelText(const QString& text);
    // Requests the focus once per new token, on the next turn of the event loop.
    void setFocusToken(int token);
    bool isComposing() const { return m_composing; }

    std::function<void(const QString&)> onTextEdited;

protected:
    void inputMethodEvent(QInputMethodEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    int m_lastFocusToken = -1;
    bool m_composing = false;
};
