#pragma once

#include "Annotate/Annotation.h"
#include "Annotate/AnnotationDocument.h"
#include "Annotate/AnnotationRenderer.h"

#include <QImage>
#include <QLineEdit>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

// The interactive drawing surface over one image: fits the image into its bounds, turns mouse
// gestures into annotations of the document, and takes inline text.
class AnnotationCanvasView : public QWidget {
    Q_OBJECT
public:
    // window: an opaque framed look for the editor; inline_: only the image and the annotations.
    enum class Chrome { window, inline_ };

    // Installs the document's change callback (replacing any earlier one).
    AnnotationCanvasView(QImage image, AnnotationDocument& document, QWidget* parent = nullptr);
    ~AnnotationCanvasView() override;

    AnnotationDocument& document() const { return m_document; }
    const QImage& image() const { return m_image; }
    const AnnotationRenderer& renderer() const { return m_renderer; }

    Chrome chrome() const { return m_chrome; }
    void setChrome(Chrome chrome);
    // The owner's choices; they apply to the next annotation created.
    AnnotationTool tool() const { return m_tool; }
    void setTool(AnnotationTool tool) { m_tool = tool; }
    Ink ink() const { return m_ink; }
    void setInk(Ink ink) { m_ink = ink; }
    double lineWidthPoints() const { return m_lineWidthPoints; }
    void setLineWidthPoints(double points) { m_lineWidthPoints = points; }
    double fontSizePoints() const { return m_fontSizePoints; }
    void setFontSizePoints(double points) { m_fontSizePoints = points; }

    std::function<void()> onDocumentChange;
    std::function<void()> onCancel; // Escape
    std::function<void()> onFinish; // Return or keypad Enter

    // The annotation being dragged, not yet in the document.
    const std::optional<Annotation>& draft() const { return m_draft; }
    // The open inline text field and where its text will be anchored (image pixels).
    QLineEdit* activeField() const { return m_activeField; }
    std::optional<QPointF> textAnchor() const { return m_textAnchor; }

    // Turns the open text field into a text annotation; nothing when none is open.
    void commitTextEntry();

    // Where the image is shown: fitted, centred, never enlarged.
    QRectF imageRect() const;
    // Image pixels per view point at the current fit.
    double pixelsPerPoint() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointF toImage(QPointF viewPoint) const;
    // Opaque when something covers every pixel: the window chrome, or an opaque image that
    // fills the bounds. Then nothing below the canvas is drawn again with it.
    void updateOpaqueness();
    // The part of the canvas (view points) that drawing the draft as it is now touches; for a
    // brush only its newest piece.
    QRectF draftArea() const;
    // Asks for a repaint of a draft area.
    void updateArea(const QRectF& area);
    Annotation newAnnotation(Annotation::Kind kind, QPointF start, QPointF end) const;
    void openTextEntry(QPointF pixel);
    void growTextField();
    void discardTextEntry();
    // Detaches and removes the field; the canvas takes the focus back.
    void closeField(QLineEdit* field);

    AnnotationDocument& m_document;
    const QImage m_image;
    AnnotationRenderer m_renderer;
    Chrome m_chrome = Chrome::window;
    AnnotationTool m_tool = AnnotationTool::rectangle;
    Ink m_ink = Ink::palette[0];
    double m_lineWidthPoints = 6;
    double m_fontSizePoints = 18;
    std::optional<Annotation> m_draft;
    QPointer<QLineEdit> m_activeField;
    std::optional<QPointF> m_textAnchor;
    bool m_isCommittingText = false;
};
