#pragma once

#include "Capture/CaptureError.h"
#include "Capture/CaptureGate.h"
#include "Platform/ScreenGrabber.h"

#include <QImage>
#include <QObject>
#include <QThread>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

class QScreen;

// The one place where Larkspan reads pixels off the screen: an image of a whole display
// without Larkspan's own windows, or of one window, at full pixel resolution.
//
// The work runs on a thread of its own with its own X connection; the main thread never
// waits for it. One capture runs at a time and waiting callers are served first come, first
// served; the gate is handed on after a failure as after a success. The list of displays and
// windows is kept for 1.5 s, so the captures of one screenshot fetch it once. The grab buffers
// (two screens' worth of pixels, in shared memory) are kept between captures: made afresh, their
// pages cost more than the whole capture. Main thread.
class CaptureEngine : public QObject {
    Q_OBJECT
public:
    using Result = std::variant<QImage, CaptureFailure>;
    using Completion = std::function<void(Result)>;
    using GrabberFactory = std::function<std::unique_ptr<ScreenGrabber>()>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // None: the buffers are kept however long no capture comes.
    static constexpr std::chrono::milliseconds defaultBuffersIdleTime{0};

    // Grabs the display of $DISPLAY through shared memory where it can. Its buffers go after
    // LARKSPAN_CAPTURE_BUFFERS_IDLE_MS when that is set in a build with test hooks, else they
    // are kept.
    explicit CaptureEngine(QObject* parent = nullptr);
    // The grabber is made on the capture thread; the clock ages the cached content. The
    // grabber's buffers are released once it has not been used for buffersIdleTime (never for
    // zero).
    CaptureEngine(GrabberFactory makeGrabber, Clock clock,
                  std::chrono::milliseconds buffersIdleTime = defaultBuffersIdleTime,
                  QObject* parent = nullptr);
    // Waits for a capture in progress; completions not yet delivered are dropped.
    ~CaptureEngine() override;

    // Connects and sets up the shared-memory segment on the capture thread, so that the first
    // capture costs what later ones do. Returns at once. Its owner calls it when it is made
    // at launch; the segment goes again with the idle release.
    void prepare();

    // The whole display, with the pointer drawn in when asked. The completion runs on the main
    // thread, unless the receiver is gone by then (a null receiver: always).
    // Fails with displayNotFound for an identifier the X server does not list.
    void captureDisplay(std::uint32_t displayID, bool showsCursor, QObject* receiver, Completion done);
    // The same, and with the image its pixels passed through the shade as a backdrop that
    // windows can show before they paint (none where the X server cannot keep one).
    using ShadedCompletion = std::function<void(Result, std::shared_ptr<ScreenGrabber::Backdrop>)>;
    void captureDisplayShaded(std::uint32_t displayID, bool showsCursor, const ScreenGrabber::Shade& shade,
                              QObject* receiver, ShadedCompletion done);
    // One on-screen window with its frame, by its X window id. Fails with windowNotFound for
    // a window that is not in the window list or is closed during the capture.
    void captureWindow(std::uint32_t windowID, bool showsCursor, QObject* receiver, Completion done);

    // The display identifier of a screen (its RandR monitor); none off X11.
    static std::optional<std::uint32_t> displayID(const QScreen& screen);
    // True while DPMS has the monitors asleep.
    static bool isDisplayAsleep();

    // Larkspan's windows kept out of display grabs; by default every visible top-level
    // window of this process. Asked on the main thread at each request.
    std::function<std::vector<std::uint32_t>()> ownWindows;

private:
    class Worker;
    void run(std::function<Result(Worker&)> job, QObject* receiver, Completion done);

    CaptureGate m_gate;
    QThread m_thread;
    Worker* m_worker = nullptr;
};
