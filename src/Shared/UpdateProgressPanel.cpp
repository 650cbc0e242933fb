/*
 * Shows one update's progress in a small window, first as a measured download and then as a busy
 * install. showProgress() fills the bar during the download; enterInstallPhase() ends that phase
 * by disabling the cancel button, and the button's state is also what closeEvent() goes by.
 * Cancelling is passed on to onCancel, and the panel itself stops no work.
 */
#include "Shared/UpdateProgressPanel.h"

#include "Shared/ByteCountText.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

UpdateProgressPanel::UpdateProgressPanel(const QString& version) : m_version(version) {
    setWindowFlags(Qt::Tool | Qt::WindowTitleHint | Qt::CustomizeWindowHint | Qt::WindowStaysOnTopHint);
    setFixedSize(380, 116);
    setWindowTitle(QStringLiteral("正在更新 Larkspan"));
    auto* label = new QLabel(QStringLiteral("正在下载 ") + version + QStringLiteral("…"), this);
    // The version is the manifest's text.
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    font.setPointSizeF(12.5);
    label->setFont(font);
    auto* bar = new QProgressBar(this);
    // A thousand steps, so a fraction of 0.4567 sets the bar to 456.
    bar->setRange(0, 1000);
    bar->setValue(0);
    bar->setTextVisible(false);
    auto* cancel = new QPushButton(QStringLiteral("取消"), this);
    // onCancel is looked up at the click, so it may be set after construction.
    connect(cancel, &QPushButton::clicked, this, [this] {
        if (onCancel)
            onCancel();
    });
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 14);
    layout->setSpacing(12);
    layout->addWidget(label);
    layout->addWidget(bar);
    layout->addSpacing(2);
    layout->addWidget(cancel, 0, Qt::AlignRight);
    m_statusLabel = label;
    m_progressBar = bar;
    m_cancelButton = cancel;
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - QPoint(width() / 2, height() / 2));
}

void UpdateProgressPanel::showProgress(double fraction, qint64 received, std::optional<qint64> size) {
    const double clamped = std::clamp(fraction, 0.0, 1.0);
    m_progressBar->setValue(static_cast<int>(clamped * 1000));
    // Without a usable size the label keeps its text and the bar alone moves.
    if (size && *size > 0) {
        // The bytes stored so far: never more than the size, which stops the download.
        const qint64 done = std::min(received, *size);
        m_statusLabel->setText(QStringLiteral("正在下载 ") + m_version + QStringLiteral("… ") +
                               byteCountText(done) + QStringLiteral(" / ") + byteCountText(*size));
    }
}

void UpdateProgressPanel::enterInstallPhase(const QString& text) {
    m_statusLabel->setText(text);
    // Equal ends make Qt show a busy bar. A later showProgress() would not bring the range back.
    m_progressBar->setRange(0, 0);
    m_cancelButton->setEnabled(false);
}

void UpdateProgressPanel::raiseAndActivate() {
    raise();
    activateWindow();
}

void UpdateProgressPanel::mousePressEvent(QMouseEvent* event) {
    // Keeps the point where the window was grabbed: a press at (500, 300) with the window at (400,
    // 250) stores (100, 50), and a drag to (520, 310) then moves it to (420, 260).
    m_grab = event->globalPosition().toPoint() - pos();
}

void UpdateProgressPanel::mouseMoveEvent(QMouseEvent* event) {
    if (event->buttons() & Qt::LeftButton)
        move(event->globalPosition().toPoint() - m_grab);
}

// The window manager gives the panel a close box all the same: it answers as "取消" does, and
// is refused while nothing can be cancelled.
void UpdateProgressPanel::closeEvent(QCloseEvent* event) {
    if (!m_cancelButton->isEnabled()) {
        event->ignore();
        return;
    }
    // The event stays accepted, so the panel closes as well.
    if (onCancel)
        onCancel();
}
