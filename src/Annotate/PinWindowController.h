#pragma once

#include "Annotate/PinGeometry.h"
#include "Storage/PasteboardEntry.h"

#include <QDateTime>
#include <QImage>
#include <QObject>
#include <QRectF>
#include <QSizeF>

#include <functional>
#include <memory>
#include <optional>

class PinImageView;
class PinPanel;
class QWidget;
class WindowSystem;

// What a pin needs outside itself; the process-wide ones by default.
struct PinServices {
    // Puts one item on the clipboard (Larkspan's own marker added).
    std::function<void(const PasteboardEntries& entries)> writePasteboard;
    // Opens the text result window and recognises the image.
    std::function<void(const QImage& image)> recognize;
    // Asks where to save, proposing a file name; none when the user cancels.
    std::function<std::optional<QString>(QWidget* parent, const QString& proposedName)> chooseSavePath;
    std::function<QDateTime()> now;
    // Hands the keyboard on when the panel holds it (the pin lets clicks through from now on).
    std::function<void(QWidget* panel)> resignKey;
    WindowSystem* windows = nullptr;

    static PinServices standard();
};

// One pin: its panel, its view and its state. The view reports what the user asks for; this
// changes the state, the panel's frame and opacity, and tells the view what to draw. Main
// thread only.
class PinWindowController : public QObject {
    Q_OBJECT
public:
    PinWindowController(const QImage& image, double scale, PinServices services = PinServices::standard());
    ~PinWindowController() override;

    // Places the panel over the captured area (global coordinates), inside its screen, and
    // fades it in without taking the focus.
    void present(const QRectF& at);
    void setZoom(double z, const std::optional<QPointF>& anchor);
    void resetAll();
    void rotate(bool clockwise);
    void flip(bool horizontal);
    void setAlpha(double alpha);
    void toggleClickThrough();
    // Lets the pin take the pointer again, without a badge (the status menu's command).
    void endClickThrough();
    void toggleThumbnail();
    void copyToPasteboard();
    void savePanel();
    // Closes the pin once: hides it and reports it through onClose.
    void close();

    static QString percentText(double zoom);
    // "钉图 yyyy-MM-dd HH.mm.ss.png" for a local time.
    static QString proposedFileName(const QDateTime& time);

    // Called once when the pin closes.
    std::function<void(PinWindowController*)> onClose;

    PinPanel* panel() const { return m_panel.get(); }
    PinImageView* view() const { return m_view; }
    const QImage& image() const { return m_image; }
    QSizeF baseSize() const { return m_baseSize; }
    double zoom() const { return m_zoom; }
    bool isClosing() const { return m_isClosing; }
    double alpha() const { return m_alpha; }
    bool isClickThrough() const { return m_isClickThrough; }
    int quarterTurns() const { return m_quarterTurns; }
    bool flipH() const { return m_flipH; }
    bool flipV() const { return m_flipV; }
    const std::optional<QRectF>& thumbnailFrame() const { return m_thumbnailFrame; }

private:
    void wireView();
    void resize(double k, PinCorner corner, QSizeF startSize, QPointF fixedPoint);
    QSizeF turnedBase() const;
    void updateFlips();
    void applyInputArea();
    void failSave(const QString& reason);

    PinServices m_services;
    std::unique_ptr<PinPanel> m_panel;
    QImage m_image;
    PinImageView* m_view = nullptr;
    QSizeF m_baseSize;
    double m_zoom = 1;
    bool m_isClosing = false;
    double m_alpha = 1;
    bool m_isClickThrough = false;
    int m_quarterTurns = 0;
    bool m_flipH = false;
    bool m_flipV = false;
    std::optional<QRectF> m_thumbnailFrame;
};
