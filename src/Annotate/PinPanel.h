#pragma once

#include <QRectF>
#include <QWidget>

#include <functional>

class PinImageView;

// A pin's window: borderless, above normal windows, shown without taking the focus, able to
// take the keys once clicked. Its frame is kept exactly as set (fractions included) as long as
// nothing else moved or resized it.
class PinPanel : public QWidget {
    Q_OBJECT
public:
    explicit PinPanel(const QRectF& contentRect);

    // The content view, filling the panel; the panel owns it.
    void setContentView(PinImageView* view);
    PinImageView* contentView() const { return m_view; }

    void setFrame(const QRectF& frame);
    QRectF frame() const;
    // The nearest whole-pixel rectangle, each side at least 1.
    static QRect windowGeometry(const QRectF& frame);

    // Called when the panel is being closed by anyone (window manager included).
    std::function<void()> onWillClose;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    PinImageView* m_view = nullptr;
    QRectF m_frame;
};
