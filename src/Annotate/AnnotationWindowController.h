#pragma once

#include "Annotate/Annotation.h"
#include "Annotate/AnnotationDocument.h"

#include <QByteArray>
#include <QFutureWatcher>
#include <QImage>
#include <QList>
#include <QObject>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QSizeF>
#include <QString>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

class AnnotationCanvasView;
class AppSettings;
class InkDotButton;
class QToolButton;
class QWidget;
class SegmentedControl;

// What finishing an editor produces: the flattened image with everything the history needs
// of it, made off the main thread.
struct AnnotationOutput {
    QImage image;
    QByteArray png;
    QString contentHash;                    // SHA-256 of png, lowercase hexadecimal
    std::optional<QByteArray> thumbnailPNG; // longest side at most 480 pixels
};

// The editor window "标注" on one image: tools, inks, widths, undo and redo above the canvas,
// a hint and the cancel and finish buttons below it. Main thread only.
class AnnotationWindowController : public QObject {
    Q_OBJECT
public:
    // Turns the flattened image into PNG bytes; nothing when that fails.
    using Encoder = std::function<std::optional<QByteArray>(const QImage&)>;

    static constexpr int toolbarHeight = 54;
    static constexpr int bottomBarHeight = 58;
    // The least the window may be; wider when its toolbar needs more at the desktop's font.
    static constexpr QSize minimumSize{680, 412};
    static constexpr double thumbnailMaxPixel = 480;

    AnnotationWindowController(QImage image, AppSettings& settings, QObject* parent = nullptr);
    // With another encoder (tests).
    AnnotationWindowController(QImage image, AppSettings& settings, Encoder encoder,
                               QObject* parent = nullptr);
    ~AnnotationWindowController() override;

    // Content size for an image of W x H pixels: the image shown at most 1180 x 700, never
    // enlarged, in a window at least 680 wide, plus the toolbar and the bottom bar.
    static QSizeF contentSize(QSize pixels);
    // A saved index brought into the range the editor offers.
    static int clampedInkIndex(qint64 saved);
    static int clampedWidthIndex(qint64 saved);
    // Tooltip of a tool's segment, and of a width segment.
    static QString toolTip(AnnotationTool tool);
    static QString widthToolTip(int widthIndex);
    // Top-left corner of a frame centred in a screen's visible area.
    static QPoint centredOrigin(const QRect& visible, const QSize& frame);

    QWidget* window() const { return m_window.get(); }
    const QImage& image() const { return m_image; }
    AnnotationDocument& document() { return m_document; }
    AnnotationCanvasView& canvas() const { return *m_canvas; }
    SegmentedControl& toolControl() const { return *m_toolControl; }
    SegmentedControl& widthControl() const { return *m_widthControl; }
    QToolButton& undoButton() const { return *m_undoButton; }
    QToolButton& redoButton() const { return *m_redoButton; }
    const QList<InkDotButton*>& dotButtons() const { return m_dotButtons; }
    int inkIndex() const { return m_inkIndex; }
    int widthIndex() const { return m_widthIndex; }
    bool isClosing() const { return m_isClosing; }
    // True from a finish request until its result came back.
    bool isFinishing() const { return m_isFinishing; }

    // Places the window in the middle of the screen under the mouse.
    void centerOnScreen();

    // The toolbar's and the bottom bar's actions.
    void toolChanged(int segment);
    void inkChanged(int index);
    void widthChanged(int segment);
    void undoTapped();
    void redoTapped();
    void cancelTapped();
    // Flattens and encodes off the main thread; the window closes only once that succeeded.
    void finishTapped();
    // Any close of the window not started here acts as cancel.
    void windowWillClose();
    // Ends the editor without calling back (it was replaced).
    void closeSilently();

    std::function<void(const AnnotationOutput&)> onFinish;
    std::function<void()> onCancel;
    // Finishing failed: the editor stays open with its work.
    std::function<void(const QString& message)> onFailure;

private:
    enum class Failure { flatten, encode };
    using Outcome = std::variant<AnnotationOutput, Failure>;

    static Outcome finish(QImage image, QList<Annotation> annotations, Encoder encode);
    void finished(const Outcome& outcome);

    QWidget* makeContentView();
    QWidget* makeToolbar();
    QWidget* makeBottomBar();
    void applyInk();
    void applyWidth();
    void refreshUndoButtons();

    AppSettings& m_settings;
    const QImage m_image;
    Encoder m_encode;
    AnnotationDocument m_document;
    std::unique_ptr<QWidget> m_window;
    AnnotationCanvasView* m_canvas = nullptr;
    SegmentedControl* m_toolControl = nullptr;
    SegmentedControl* m_widthControl = nullptr;
    QToolButton* m_undoButton = nullptr;
    QToolButton* m_redoButton = nullptr;
    QList<InkDotButton*> m_dotButtons;
    int m_inkIndex = 0;
    int m_widthIndex = 1;
    bool m_isClosing = false;
    bool m_isFinishing = false;
    QFutureWatcher<Outcome> m_finishing;
};
