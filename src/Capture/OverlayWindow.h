#pragma once

#include <QWidget>

class CaptureOverlayView;

// A borderless window over one whole screen, above everything and outside the window
// manager's control (override-redirect), holding one CaptureOverlayView.
class OverlayWindow : public QWidget {
public:
    // Covers the rectangle (a screen's geometry) on that screen.
    OverlayWindow(const QRect& screenFrame, QScreen* screen);

    CaptureOverlayView* contentView() const { return m_view; }
    // Makes the view the window's content, filling it.
    void setContentView(CaptureOverlayView* view);
    // Takes the view out again; it is deleted once control is back in the event loop.
    void removeContentView();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    CaptureOverlayView* m_view = nullptr;
};
