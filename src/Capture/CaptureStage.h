#pragma once

#include "Capture/CaptureGeometry.h"

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class AnnotationDocument;
class AppSettings;
class ForegroundTracker;
class KeyboardGrab;
class QKeyEvent;
class QScreen;
class StageView;

// A borderless window over one whole screen, above every other window (override-redirect:
// the window manager neither frames nor moves it). It takes the keyboard when asked.
class StageWindow : public QWidget {
    Q_OBJECT
public:
    // Covers the frame (a screen's geometry) on that screen. translucent: only what is drawn
    // covers the screen (needs a compositor).
    StageWindow(const QRect& screenFrame, QScreen* screen, bool translucent);

    bool isTranslucent() const { return m_translucent; }
    QWidget* contentView() const { return m_contentView; }
    // Shows the view over the whole window; the previous view is taken out (not deleted).
    void setContentView(QWidget* view);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    const bool m_translucent;
    QPointer<QWidget> m_contentView;
};

// A fresh capture shown in place, exactly over the area of the screen it was taken from, with
// the annotation canvas and the stage toolbar. Each presentation ends in exactly one of: a
// finish that flattens the annotations into the image, encodes it as PNG and hands the result
// to onFinish; a cancel that calls onCancel; or dismiss(), which calls neither. Flattening and
// encoding run on a worker; the stage stays up until they succeeded, and a cancel meanwhile
// wins. Everything else runs on the main thread.
class CaptureStage : public QObject {
    Q_OBJECT
public:
    // How the stage was finished.
    enum class Action { commit = 0, copy = 1, save = 2, pin = 3, ocr = 4 };
    // The action of a raw value 0 to 4; none for any other integer.
    static std::optional<Action> action(int rawValue);

    struct Result {
        // The capture with every annotation drawn into it, in its own pixel size.
        QImage image;
        QByteArray png;
        Action action = Action::commit;
        // At least one annotation at the moment of finishing (undone ones do not count).
        bool hasAnnotations = false;
        CaptureGeometry geometry;
    };

    // PNG bytes of the flattened image; nothing when encoding fails.
    using Encoder = std::function<std::optional<QByteArray>(const QImage&)>;
    // The stage's own encoder: PNG at the quickest deflate level.
    static std::optional<QByteArray> encode(const QImage& image);

    // What the stage works with besides Qt.
    struct Services {
        AppSettings& settings;
        ForegroundTracker& foreground;
        KeyboardGrab& keyboard;
        // Whether keys may be taken system-wide (the accessibility permission).
        std::function<bool()> isAccessibilityTrusted;
        // Whether a compositor runs, so that a translucent window works.
        std::function<bool()> compositorRuns;
        // Whether Larkspan is the application in front.
        std::function<bool()> isLarkspanInFront;
        Encoder encode;
    };

    // The process-wide services: settings, foreground tracker, keyboard, PNG encoder.
    explicit CaptureStage(QObject* parent = nullptr);
    explicit CaptureStage(Services services, QObject* parent = nullptr);
    ~CaptureStage() override;

    std::function<void()> onCancel;
    std::function<void(const Result&)> onFinish;

    // The stage windows in use; empty while no stage shows. A non-empty list means a stage is
    // showing.
    const QList<StageWindow*>& windows() const { return m_windows; }
    StageView* stageView() const;
    AnnotationDocument* document() const { return m_document.get(); }
    const std::optional<QImage>& baseImage() const { return m_baseImage; }
    const std::optional<CaptureGeometry>& geometry() const { return m_geometry; }
    bool isFinished() const { return m_isFinished; }
    // True from a finish request until its flattened and encoded image came back.
    bool isFinishing() const { return m_isFinishing; }
    qint64 restoreTarget() const { return m_restoreTarget; }
    bool hasKeyMonitor() const { return m_keyMonitor; }
    bool hasGlobalMonitor() const { return m_globalMonitor; }

    // Shows the image (whose pixel size is the capture's) in place at the geometry. A stage
    // still showing is reused: its window for the same screen, its application to return to.
    void presentStage(const QImage& image, const CaptureGeometry& geometry);
    // Closes the stage without a result and without calling onCancel.
    void dismiss();

protected:
    // The application-wide key monitor.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Flattened {
        std::optional<QImage> image;
        std::optional<QByteArray> png;
    };

    void finish(Action action);
    void finished(quint64 presentation, Action action, bool hasAnnotations, const Flattened& flattened);
    void cancel();
    void teardown(bool restoreFocus);
    void activateWindows(QScreen* preferring);
    void installKeyMonitor();
    void removeKeyMonitor();
    // True when the key was taken (swallowed).
    bool handleKey(QKeyEvent* event, QObject* receiver);
    StageWindow* windowFor(const QRect& frame) const;

    Services m_services;
    QList<StageWindow*> m_windows;
    QPointer<StageView> m_stageView;
    std::shared_ptr<AnnotationDocument> m_document;
    std::optional<QImage> m_baseImage;
    std::optional<CaptureGeometry> m_geometry;
    bool m_keyMonitor = false;
    bool m_globalMonitor = false;
    bool m_isFinished = false;
    bool m_isFinishing = false;
    // Raised by every presentation and every ending: a finish of an earlier one is dropped.
    quint64 m_presentation = 0;
    qint64 m_restoreTarget = 0;
};
