#pragma once

#include <QTimer>
#include <QWidget>

#include <functional>

// The floating history panel: a frameless top-level window with rounded corners that can
// take the keyboard. It is made once and afterwards only shown and hidden.
class ClipboardPanel : public QWidget {
    Q_OBJECT
public:
    static constexpr int cornerRadius = 12;
    static constexpr int resignCheckMs = 150;

    explicit ClipboardPanel(QWidget* parent = nullptr);

    // Puts the content (the history view) on the panel's surface.
    void setContent(QWidget* content);

    // The panel lost the keyboard to another window (and did not get it back within resignCheckMs).
    std::function<void()> onResignKey;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void useActiveColorsWhenInactive();

    QTimer m_resignCheck;
};
