#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;

// The small floating window of an update in progress: what is being done, a bar and "取消".
// It has no title-bar controls of its own, so its background moves it. Main thread.
class UpdateProgressPanel : public QWidget {
public:
    // "正在下载 " + the version + "…"; the version is shown as plain text.
    explicit UpdateProgressPanel(const QString& version);

    // "取消", and the close box the window manager adds all the same, while cancelling is possible.
    std::function<void()> onCancel;

    // The bar at the fraction (clamped to 0…1); with a size, the bytes received of it as well.
    void showProgress(double fraction, qint64 received, std::optional<qint64> size);
    // The text, a busy bar, and nothing left to cancel.
    void enterInstallPhase(const QString& text);
    void raiseAndActivate();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    QString m_version;
    QPointer<QLabel> m_statusLabel;
    QPointer<QProgressBar> m_progressBar;
    QPointer<QPushButton> m_cancelButton;
    QPoint m_grab;
};
