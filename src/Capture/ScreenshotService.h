#pragma once

#include "Capture/CaptureEngine.h"
#include "Capture/CaptureOverlay.h"
#include "Capture/CaptureStage.h"
#include "Capture/FrozenFrame.h"
#include "Capture/ScreenshotDelivery.h"
#include "Capture/ScreenshotHUD.h"
#include "Platform/WorkQueue.h"

#include <QImage>
#include <QList>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QRectF>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class AppSettings;
class ClipStore;
class ClipboardService;
class QScreen;

// Every screenshot from the request to the result: the guards and the watchdog, the freeze of
// every screen, the overlay or the stage, the crop or the live window capture, and the
// delivery to the clipboard, a file, a pin or text recognition, recorded in the history.
// Main thread; the captures run on the engine's thread and the slow part of a delivery
// (file, hash, thumbnail) on a worker of its own, one delivery after another.
class ScreenshotService : public QObject {
    Q_OBJECT
public:
    enum class Mode { fullScreen = 0, region = 1, window = 2 };

    static constexpr int watchdogMs = 4000;

    // What the service asks of the desktop and of the services beside it.
    struct Environment {
        // The screen-recording preflight.
        std::function<bool()> captureAllowed;
        std::function<void()> showPermissionGuide;
        std::function<void()> stopPermissionPoll;
        // Global coordinates.
        std::function<QPointF()> mouseLocation;
        std::function<QList<QScreen*>()> screens;
        std::function<QScreen*()> mainScreen;
        std::function<std::optional<std::uint32_t>(const QScreen&)> displayID;
        std::function<bool(std::uint32_t displayID)> isDisplayAsleep;
        // Takes every press, motion and key for the capture, before any of its windows is up,
        // and lets go of them again (see InputHold); the overlay takes them over.
        std::function<void()> holdInput;
        std::function<void()> releaseInput;
        // Runs a call on the main thread after a delay, unless the context is gone by then.
        std::function<void(int ms, QObject* context, std::function<void()> call)> schedule;
        // Floats an image over the screen at a global rectangle, at a backing scale.
        std::function<void(const QImage& image, const QRectF& at, double scale)> pin;
        // Opens the text result window, recognises the image and copies its text.
        std::function<void(const QImage& image)> recognize;
        // Recognises a recorded screenshot in the background for the history search.
        std::function<void(const QString& itemID, const QByteArray& png, ClipStore& store)> index;
        // What the overlay works with; the session's own where empty.
        CaptureOverlay::Environment overlay;
    };
    static Environment systemEnvironment();

    ScreenshotService(AppSettings& settings, ClipStore& store, ClipboardService& clipboard,
                      QObject* parent = nullptr);
    // With another desktop and engine (tests).
    ScreenshotService(AppSettings& settings, ClipStore& store, ClipboardService& clipboard, Environment environment,
                      std::unique_ptr<CaptureEngine> engine, QObject* parent = nullptr);
    ~ScreenshotService() override;

    // Starts a screenshot, unless one is under way or the overlay or the stage shows.
    void trigger(Mode mode);

    // After a screenshot was recorded in the history.
    std::function<void()> onRecorded;

    CaptureEngine& engine() { return *m_engine; }
    CaptureOverlay& overlay() { return m_overlay; }
    CaptureStage& stage() { return m_stage; }
    ScreenshotHUD& hud() { return m_hud; }
    bool isCapturing() const { return m_isCapturing; }
    quint64 captureToken() const { return m_captureToken; }
    const QList<FrozenFrame>& frozenFrames() const { return m_frozenFrames; }
    // Deliveries whose slow part has not come back yet.
    int pendingDeliveries() const { return m_pendingDeliveries; }
    // For the quit: takes no more deliveries and lets the waiting ones run until the deadline;
    // those not started by then are dropped.
    void finishDeliveries(WorkQueue::Clock::time_point deadline);

    // The screens, those under the mouse first, each group in list order.
    static QList<QScreen*> orderedScreens(const QList<QScreen*>& screens, QPointF mouse);
    // The first screen under the mouse; else the main screen; else the first screen.
    static QScreen* screenUnderMouse(const QList<QScreen*>& screens, QScreen* mainScreen, QPointF mouse);

private:
    using Frozen = std::variant<QList<FrozenFrame>, CaptureFailure>;

    void wireStage();
    void start(Mode mode);
    void startWatchdog(quint64 token);
    void freezeScreens(bool backdrop, std::function<void(Frozen)> done);
    // Adds one capture's outcome to the freeze.
    static void frozen(struct FreezeRun& run, const QPointer<QScreen>& screen, CaptureEngine::Result result,
                       std::shared_ptr<ScreenGrabber::Backdrop> backdrop);
    void freezeNext(std::shared_ptr<struct FreezeRun> run);
    QList<QScreen*> orderedScreens() const;
    QScreen* screenUnderMouse() const;
    // True while a stage or an overlay window is up (not counting an overlay kept up for a
    // live window capture).
    bool isShowing() const;
    void closeKeptOverlay();
    void releaseInput();
    // Whether a capture that just ended is still the one the service waits for.
    bool isCurrent(quint64 token) const;
    void presentFullScreen(const QList<FrozenFrame>& frames);
    void beginOverlay(const QList<FrozenFrame>& frames, CaptureOverlay::Mode mode);
    void captureFrozenRegion(const QRectF& rect, QScreen* screen);
    void capture(const CaptureOverlay::WindowPick& pick);
    void copyColor(const QString& text, QScreen* screen);
    void handle(const CaptureFailure& failure, QScreen* screen);
    void report(const CaptureFailure& failure, QScreen* screen);
    void present(const QImage& image, QScreen* screen, const QRectF& globalRect, const QImage& screenImage);
    void deliver(const CaptureStage::Result& result);
    void copyToPasteboard(const QByteArray& png);
    // then runs once it is stored or refused; without it (the quit), the clip is only handed
    // to the store.
    void record(const QByteArray& png, QSize size, bool annotated, const ScreenshotDelivery::Prepared& prepared,
                std::optional<std::function<void()>> then);
    // Finishes, in order, the deliveries whose slow part is done.
    void takeFinished(bool quitting);

    AppSettings& m_settings;
    ClipStore& m_store;
    ClipboardService& m_clipboard;
    Environment m_environment;
    std::unique_ptr<CaptureEngine> m_engine;
    ScreenshotHUD m_hud;
    CaptureStage m_stage;
    CaptureOverlay m_overlay;
    bool m_isCapturing = false;
    // The overlay stays up, taking no input, while its picked window is captured live.
    bool m_overlayKeptForCapture = false;
    quint64 m_captureToken = 0;
    QList<FrozenFrame> m_frozenFrames;
    // Deliveries whose slow part is done, in order, until the main thread takes them.
    std::mutex m_finishedMutex;
    std::deque<std::function<void(bool quitting)>> m_finished;
    // One thread: deliveries finish in the order they were asked for. After the two above, so
    // that its thread is joined before they go.
    WorkQueue m_deliveries;
    int m_pendingDeliveries = 0;
};
