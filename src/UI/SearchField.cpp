/*
 * Keeps the field and the model's text in step and tracks composition and focus requests. User
 * edits go out through textEdited, which setText() does not emit, so text pushed in by the model
 * does not echo back.
 */
#include "UI/SearchField.h"

#include "UI/PanelStyle.h"

#include <QInputMethodEvent>
#include <QPointer>
#include <QTimer>

SearchField::SearchField(QWidget* parent) : QLineEdit(parent) {
    setPlaceholderText(QStringLiteral("搜索剪贴板"));
    setFont(PanelStyle::font(12));
    setFixedHeight(24);
    setClearButtonEnabled(false);
    setStyleSheet(
        QStringLiteral("QLineEdit { border: 1px solid palette(mid); border-radius: 6px; padding: 0 6px;"
                       " background: palette(base); }"));
    connect(this, &QLineEdit::textEdited, this, [this](const QString& text) {
        if (onTextEdited)
            onTextEdited(text);
    });
}

void SearchField::setModelText(const QString& text) {
    // Setting equal text again would still move the cursor to the end and drop the undo history.
    if (this->text() != text)
        setText(text);
}

void SearchField::setFocusToken(int token) {
    if (token == m_lastFocusToken)
        return;
    // Stored even if the field turns out to be hidden, so a missed request needs a new token.
    m_lastFocusToken = token;
    // After the current update; a field that is not on screen yet ignores the request.
    QTimer::singleShot(0, this, [self = QPointer<SearchField>(this)] {
        if (self && self->window() && self->window()->isVisible())
            self->setFocus(Qt::OtherFocusReason);
    });
}

void SearchField::inputMethodEvent(QInputMethodEvent* event) {
    // A commit arrives with an empty preedit string, which ends the composing state.
    m_composing = !event->preeditString().isEmpty();
    QLineEdit::inputMethodEvent(event);
}

void SearchField::focusOutEvent(QFocusEvent* event) {
    m_composing = false;
    QLineEdit::focusOutEvent(event);
}
