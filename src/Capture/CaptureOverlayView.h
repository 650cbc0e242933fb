#pragma once

#include "Platform/ScreenGrabber.h"

#include <QColor>
#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QRegion>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

// The content of one overlay window: the frozen picture of its screen, dimmed, with a hole
// around what is highlighted or selected, the highlight with its label, the selection with its
// handles and size, a crosshair and the colour under the pointer, and the hint. It reports the
// pointer in global coordinates and keeps no picking logic: the controller sets its fields
// and calls redraw(), which repaints only the parts that changed since the last call.
class CaptureOverlayView : public QWidget {
public:
    explicit CaptureOverlayView(QWidget* parent = nullptr);

    std::optional<QImage> frozenImage;
    // The frozen image dimmed as at rest, also the window's background; may be none.
    std::shared_ptr<ScreenGrabber::Backdrop> backdrop;
    std::optional<QPointF> cursorLocal;
    std::optional<QRectF> regionLocal;
    std::optional<QRectF> hoverLocal;
    std::optional<QString> hoverLabel;
    std::optional<QColor> colorSwatch;
    std::optional<QString> colorText;
    bool showsHint = false;
    QString hintText;
    double pixelScale = 2.0;

    std::function<void(QPointF)> onMove;
    std::function<void(QPointF)> onDown;
    std::function<void(QPointF)> onDrag;
    std::function<void(QPointF)> onUp;
    std::function<void()> onExit;
    std::function<void()> onCancel;

    // Schedules a repaint of what differs from the fields as last drawn.
    void redraw();
    // The region redraw() would repaint now.
    QRegion changedRegion() const;

    // The dimming while a region is dragged and otherwise.
    static constexpr double dragDim = 0.30;
    static constexpr double restDim = 0.18;
    // The dimming colour: its alpha is chosen so that white becomes round(255 × (1 − dim)).
    static QColor dimColor(double dim);
    // What each colour channel of the picture becomes under that dimming, as painted.
    static ScreenGrabber::Shade shade(double dim);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    // The view draws no focus: the toolkit's default would repaint all of it.
    void focusInEvent(QFocusEvent*) override {}
    void focusOutEvent(QFocusEvent*) override {}

private:
    // What one drawing shows; two of them tell what to repaint.
    struct Picture {
        qint64 imageKey = 0;
        std::optional<QPointF> cursor;
        std::optional<QRectF> region;
        std::optional<QRectF> hover;
        std::optional<QString> hoverLabel;
        std::optional<QRgb> swatch;
        std::optional<QString> colorText;
        bool showsHint = false;
        QString hintText;
        double pixelScale = 2.0;
        QSize size;
    };
    Picture picture() const;
    static std::optional<QRectF> hole(const Picture& picture, const QRectF& bounds);
    // The areas of the parts that differ between two pictures.
    QRegion difference(const Picture& before, const Picture& after) const;
    QRectF colorPanelRect(const Picture& picture) const;
    QRectF highlightLabelRect(const Picture& picture) const;
    QRectF sizeBadgeRect(const Picture& picture) const;
    QRectF hintPillRect(const Picture& picture) const;

    void drawHighlight(QPainter& painter, const QRectF& rect, const QString& label);
    void drawSelection(QPainter& painter, const QRectF& rect);
    void drawCrosshair(QPainter& painter, QPointF at);
    void drawColorPanel(QPainter& painter, QPointF at);
    void drawHint(QPainter& painter);

    Picture m_drawn;
};
