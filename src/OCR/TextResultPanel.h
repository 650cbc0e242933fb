#pragma once

#include "Shared/ForegroundTracker.h"

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <optional>

class QLabel;
class QPlainTextEdit;
class QPushButton;

// The one window "识别文字" that shows a manual recognition: the image on the left, the status
// line and the text on the right. On closing it gives the keyboard back to the application
// that was in front when it opened. Main thread only.
class TextResultPanel : public QObject {
    Q_OBJECT
public:
    // Names one built window, so a late result can tell whether its window is still the open one.
    using Ticket = quint64;

    static TextResultPanel& shared();

    TextResultPanel();
    ~TextResultPanel() override;

    // A new window for image in its loading state ("正在识别文字…").
    Ticket showLoading(const QImage& image);
    // Fills in the status line and the text of the open window; ignored while closed.
    void update(const QString& title, const QString& text);
    // The same, but only while the window built under ticket is still the open one.
    void update(Ticket ticket, const QString& title, const QString& text);
    // Builds and shows a new window, replacing any open one.
    Ticket show(const QString& title, const QString& text, const QImage& image);
    void close(bool restoringFocus);

    void copyTapped();
    void closeTapped();
    // The window's own close (its title-bar button).
    void windowWillClose();

    bool isOpen() const { return !m_panel.isNull(); }
    QWidget* window() const { return m_panel; }
    QString statusText() const;
    QString text() const;
    bool isCopyEnabled() const;

    // "已复制 N 个字符", N counted in user-perceived characters.
    static QString copiedTitle(const QString& text);
    static int characterCount(const QString& text);

private:
    void place(QWidget* window);
    void restoreFocus();
    void clearFields();

    QPointer<QWidget> m_panel;
    QPointer<QPlainTextEdit> m_textView;
    QPointer<QWidget> m_previewView;
    QPointer<QLabel> m_statusLabel;
    QPointer<QPushButton> m_copyButton;
    std::optional<RunningApplication> m_previousApp;
    Ticket m_ticket = 0;
};
