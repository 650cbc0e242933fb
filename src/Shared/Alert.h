#pragma once

#include <QDialog>
#include <QList>
#include <QString>
#include <QStringList>

class QLabel;
class QPlainTextEdit;
class QPushButton;

// A modal alert: a bold title, a message and a row of buttons, the first being the default.
// Titles and messages carry outside text (manifest fields, server and system errors, paths),
// so both are shown as plain text; a long message scrolls inside a bounded height.
class Alert : public QDialog {
    Q_OBJECT
public:
    enum class Style { informational, warning, critical };

    // The message's height is bounded: the buttons stay on the screen whatever its length.
    static constexpr int messageWidth = 360;
    static constexpr int maxMessageHeight = 320;
    // Laying out one line of hundreds of kilobytes takes seconds: past this length the message
    // is cut, with "…" at the end. Real release notes are a few kilobytes.
    static constexpr int maxMessageCharacters = 20000;

    Alert(Style style, const QString& title, const QString& message, const QStringList& buttons,
          QWidget* parent = nullptr);

    // A warning that does not wait for an answer: shown at once, deleted when closed. For why
    // something the user asked for did not happen.
    static Alert* showNotice(const QString& title, const QString& reason);

    // Runs modally. Answers the index of the chosen button; Escape and the close box choose the
    // last one. -1 when the application quit while it was open.
    int run();

    QLabel* titleLabel() const { return m_title; }
    QPlainTextEdit* messageView() const { return m_message; }
    const QList<QPushButton*>& buttons() const { return m_buttons; }

private:
    QLabel* m_title = nullptr;
    QPlainTextEdit* m_message = nullptr;
    QList<QPushButton*> m_buttons;
    int m_answer = -1;
};
