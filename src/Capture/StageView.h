#pragma once

#include "Capture/CaptureStage.h"

#include <QImage>
#include <QRectF>
#include <QWidget>

#include <functional>
#include <memory>

class AnnotationCanvasView;
class AnnotationDocument;
class AppSettings;
class StageToolbar;

// Fills one screen: dims everything outside the captured area, frames the area and labels it
// with its pixel size, hosts the annotation canvas exactly over the area and places the
// toolbar next to it. Coordinates are the view's own (top-left origin, y down).
class StageView : public QWidget {
    Q_OBJECT
public:
    StageView(const QImage& image, const QRectF& localRect, std::shared_ptr<AnnotationDocument> document,
              AppSettings& settings, QWidget* parent = nullptr);
    ~StageView() override;

    AnnotationDocument& document() const { return *m_document; }
    int pixelWidth() const { return m_pixelWidth; }
    int pixelHeight() const { return m_pixelHeight; }
    const QRectF& localRect() const { return m_localRect; }
    AnnotationCanvasView& canvas() const { return *m_canvas; }
    StageToolbar& toolbar() const { return *m_toolbar; }

    // The frozen image of the whole screen, drawn under the dimming (no compositor); a null
    // image leaves the surroundings to what lies below a translucent window.
    void setBackdrop(const QImage& screenImage);
    const QImage& backdrop() const { return m_backdrop; }

    std::function<void(CaptureStage::Action)> onAction;
    std::function<void()> onCancel;
    std::function<void()> onRecognize;

    // "1920 × 1080 px"
    QString sizeText() const;

    // The toolbar's frame for an area in a view: just below the area, else just above it, else
    // inside it at its bottom; 8 from the view's edges, centred on the area where it fits.
    static QRectF toolbarFrame(const QRectF& localRect, const QRectF& bounds, double width);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void layoutSubviews();

    std::shared_ptr<AnnotationDocument> m_document;
    int m_pixelWidth = 0;
    int m_pixelHeight = 0;
    QRectF m_localRect;
    AnnotationCanvasView* m_canvas = nullptr;
    StageToolbar* m_toolbar = nullptr;
    QImage m_backdrop;
};
