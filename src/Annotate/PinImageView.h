#pragma once

#include "Annotate/PinGeometry.h"

#include <QImage>
#include <QPointF>
#include <QPointer>
#include <QSizeF>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QMenu;
class QToolButton;

// The content of a pin's panel: draws the pinned image with its turn, mirrors and
// interpolation, the corner handles, a short-lived badge and a close button, and turns mouse,
// wheel, gesture, key and context-menu input into calls of its callbacks. It keeps no pin
// state of its own beyond hover, drag and badge; the controller writes its copies of the rest.
class PinImageView : public QWidget {
public:
    // What a key press asks for.
    enum class KeyCommand {
        none,
        zoomIn,
        zoomOut,
        resetZoom,
        toggleClickThrough,
        rotateClockwise,
        rotateBack,
        flipHorizontal,
        flipVertical,
        resetAll,
        close,
    };

    // Runs a call on the main thread after a delay, unless the context is gone by then.
    using Schedule = std::function<void(int ms, QObject* context, std::function<void()> call)>;

    static constexpr int badgeDurationMs = 900;

    explicit PinImageView(const QImage& image, QWidget* parent = nullptr);
    // With another way of waiting (tests drive the badge's delay themselves).
    PinImageView(const QImage& image, Schedule schedule, QWidget* parent = nullptr);
    ~PinImageView() override;

    std::function<void()> onClose;
    std::function<void()> onCopy;
    std::function<void()> onSave;
    std::function<void(double step, std::optional<QPointF> anchor)> onZoomStep;
    std::function<void()> onResetZoom;
    std::function<void(double factor, PinCorner corner, QSizeF startSize, QPointF fixedPoint)> onResize;
    std::function<void()> onRecognize;
    std::function<void(bool clockwise)> onRotate;
    std::function<void(bool horizontal)> onFlip;
    std::function<void(double step)> onAlphaStep;
    std::function<void(double alpha)> onSetAlpha;
    std::function<void()> onToggleClickThrough;
    std::function<void()> onToggleThumbnail;
    std::function<void()> onResetAll;

    // Shows a text on the pin for 0.9 s; a newer badge replaces it at once.
    void showBadge(const QString& text);
    const std::optional<QString>& badgeText() const { return m_badgeText; }

    // The controller's copies of the pin state.
    void setBasePointSize(QSizeF size);
    void setQuarterTurns(int turns);
    void setFlips(bool horizontal, bool vertical);
    void setClickThrough(bool on);
    void setCurrentAlpha(double alpha);
    bool isClickThrough() const { return m_isClickThrough; }
    bool isHovering() const { return m_isHovering; }
    // Hover as the pointer's position says (global coordinates), for when a modal dialog kept
    // the enter or leave from the view.
    void syncHover(QPointF globalPointer);
    std::optional<PinCorner> dragCorner() const { return m_dragCorner; }

    // The key table; Control stands for ⌘ and Meta for ⌃.
    static KeyCommand keyCommand(int key, Qt::KeyboardModifiers modifiers);
    // The context menu, built anew for every request.
    std::unique_ptr<QMenu> makeMenu();
    QToolButton* closeButton() const { return m_closeButton; }

    // Menu actions.
    void recognizeTapped();
    void zoomInTapped();
    void zoomOutTapped();
    void resetZoomTapped();
    void alphaPreset(int percent);
    void rotateTapped();
    void rotateBackTapped();
    void flipHorizontalTapped();
    void flipVerticalTapped();
    void clickThroughTapped();
    void thumbnailTapped();
    void resetAllTapped();
    void copyTapped();
    void saveTapped();
    void closeTapped();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool event(QEvent* event) override;

private:
    void leftDown(QMouseEvent* event, int clickCount);
    void beginResize(PinCorner corner, QPointF globalMouse);
    void layoutCloseButton();
    void updateCursor(QPointF at);
    QPointF centre() const;
    void drawImage(QPainter& painter) const;
    void drawCornerHandles(QPainter& painter) const;
    void drawBadgeIfNeeded(QPainter& painter) const;
    void drawClickThroughExit(QPainter& painter) const;

    QImage m_image;
    Schedule m_schedule;
    QToolButton* m_closeButton = nullptr;
    bool m_isHovering = false;
    std::optional<PinCorner> m_dragCorner;
    QPointF m_dragStartMouse;
    QSizeF m_dragStartSize;
    QPointF m_dragFixedPoint;
    // A move of the window by the mouse: where it started, for the pointer and the window.
    std::optional<QPointF> m_moveStartMouse;
    QPoint m_moveStartWindow;
    std::optional<QString> m_badgeText;
    quint64 m_badgeToken = 0;
    QSizeF m_basePointSize;
    int m_quarterTurns = 0;
    bool m_flipH = false;
    bool m_flipV = false;
    bool m_isClickThrough = false;
    double m_currentAlpha = 1;
};
