/*
 * Takes a screenshot from the hot key to the history. trigger starts a freeze that captures the
 * screens one after the other; the overlay then lets the user choose a region, a window or a
 * colour, and the stage shows a picture until it is finished or cancelled. These steps are joined
 * by callbacks, and m_isCapturing with m_captureToken decides whether a late answer still counts.
 * deliver copies or pins at once and leaves the slow work to the m_deliveries queue, whose results
 * come back through m_finished, under a mutex, to be recorded and announced.
 */
#include "Capture/ScreenshotService.h"

#include "Annotate/PinBoard.h"
#include "Capture/CapturePermission.h"
#include "Capture/PermissionGuideWindow.h"
#include "Clipboard/ClipboardService.h"
#include "Clipboard/Paster.h"
#include "OCR/OCRService.h"
#include "Platform/Bundle.h"
#include "Platform/InputHold.h"
#include "Platform/Log.h"
#include "Platform/Pasteboard.h"
#include "Platform/PasteboardTypes.h"
#include "Platform/Sound.h"
#include "Shared/AppSettings.h"
#include "Shared/ScreenChoice.h"
#include "Storage/ClipStore.h"

#include <QCursor>
#include <QFileInfo>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>

#include <utility>

// One freeze: the screens still to capture and what the captures gave so far.
struct FreezeRun {
    // A screen can be unplugged while an earlier one is being captured; its pointer is then null,
    // and freezeNext notes an error and goes on.
    QList<QPointer<QScreen>> screens;
    // Raised as soon as a screen is taken, so during the last screen's capture it already equals
    // the number of screens.
    qsizetype next = 0;
    QList<FrozenFrame> frames;
    // The latest failure. It is reported only when not a single frame was captured.
    std::optional<CaptureFailure> error;
    // The overlay shows the last screen's backdrop as it maps: no later grab of this freeze
    // writes over it.
    bool backdrop = false;
    std::function<void(std::variant<QList<FrozenFrame>, CaptureFailure>)> done;
};

// Gathers the calls into the system and the app's shared objects as replaceable functions, so the
// service can run with others in their place. The overlay member is not set here and keeps its
// default.
ScreenshotService::Environment ScreenshotService::systemEnvironment() {
    Environment environment;
    environment.captureAllowed = [] { return CapturePermission::isGranted(); };
    environment.showPermissionGuide = [] { PermissionGuideWindow::shared().show(); };
    environment.stopPermissionPoll = [] { CapturePermission::stopPolling(); };
    environment.mouseLocation = [] { return QPointF(QCursor::pos()); };
    environment.screens = [] { return QGuiApplication::screens(); };
    environment.mainScreen = [] { return QGuiApplication::primaryScreen(); };
    environment.displayID = [](const QScreen& screen) { return CaptureEngine::displayID(screen); };
    // DPMS puts every monitor of the server to sleep at once.
    environment.isDisplayAsleep = [](std::uint32_t) { return CaptureEngine::isDisplayAsleep(); };
    // The capture goes on whatever take returns.
    environment.holdInput = [] { (void)InputHold::shared().take(); };
    environment.releaseInput = [] { InputHold::shared().release(); };
    environment.schedule = [](int ms, QObject* context, std::function<void()> call) {
        QTimer::singleShot(ms, context, std::move(call));
    };
    environment.pin = [](const QImage& image, const QRectF& at, double scale) {
        PinBoard::shared().pin(image, at, scale);
    };
    environment.recognize = [](const QImage& image) { OCRService::shared().copyText(image); };
    environment.index = [](const QString& itemID, const QByteArray& png, ClipStore& store) {
        OCRService::shared().indexInBackground(itemID, png, store);
    };
    return environment;
}

// Only this constructor warms the engine up; the one it delegates to uses the engine it is given
// as it is.
ScreenshotService::ScreenshotService(AppSettings& settings, ClipStore& store, ClipboardService& clipboard,
                                     QObject* parent)
    : ScreenshotService(settings, store, clipboard, systemEnvironment(), std::make_unique<CaptureEngine>(),
                        parent) {
    // The first capture then costs what later ones do.
    m_engine->prepare();
}

// The overlay is built from m_environment, not from the parameter, which has been moved from by
// then. Members are initialised in the order of their declaration, so m_environment must stay
// declared before m_overlay.
ScreenshotService::ScreenshotService(AppSettings& settings, ClipStore& store, ClipboardService& clipboard,
                                     Environment environment, std::unique_ptr<CaptureEngine> engine,
                                     QObject* parent)
    : QObject(parent), m_settings(settings), m_store(store), m_clipboard(clipboard),
      m_environment(std::move(environment)), m_engine(std::move(engine)), m_overlay(m_environment.overlay),
      m_deliveries(QStringLiteral("ink.moro.larkspan.delivery")) {
    wireStage();
}

ScreenshotService::~ScreenshotService() {
    // A delivery still running after the quit's wait is waited out: its file is finished, and
    // the screenshot goes to the history as well.
    m_deliveries.stop(WorkQueue::Waiting::drop);
    // No deadline: a job uses this object's members, m_finished among them, so none may be running
    // when they are destroyed. Only after this wait is the list of results complete for
    // takeFinished.
    m_deliveries.waitUntilStopped(WorkQueue::Clock::time_point::max());
    takeFinished(true);
}

// Both ways out of the stage come back here. The guarded pointer turns a callback into nothing
// once the service is gone.
void ScreenshotService::wireStage() {
    const QPointer<ScreenshotService> self(this);
    m_stage.onCancel = [self] {
        if (self)
            self->m_isCapturing = false;
    };
    m_stage.onFinish = [self](const CaptureStage::Result& result) {
        if (self)
            self->deliver(result);
    };
}

// A hot key pressed again during a capture, or while the overlay or the stage is open, does
// nothing. The permission is asked for on each trigger, so one granted or withdrawn since the last
// capture counts at once.
void ScreenshotService::trigger(Mode mode) {
    if (m_isCapturing || isShowing())
        return;
    if (!m_environment.captureAllowed()) {
        m_environment.showPermissionGuide();
        return;
    }
    m_environment.stopPermissionPoll();
    start(mode);
}

// An overlay kept up for a window capture does not count as showing. If it did, isCurrent would
// refuse the result of the very capture it was kept for.
bool ScreenshotService::isShowing() const {
    return (!m_overlay.windows().isEmpty() && !m_overlayKeptForCapture) || !m_stage.windows().isEmpty();
}

// The flag is cleared before the close, so a second call, or one made during the close, does
// nothing, and an overlay that was not kept is left alone.
void ScreenshotService::closeKeptOverlay() {
    if (std::exchange(m_overlayKeptForCapture, false))
        m_overlay.close();
}

bool ScreenshotService::isCurrent(quint64 token) const {
    // A capture that outlived its watchdog is dropped: the user was told it failed and may
    // already be in the next one.
    return token == m_captureToken && m_isCapturing && !isShowing();
}

// An environment may leave this function empty, and calling an empty std::function would throw.
void ScreenshotService::releaseInput() {
    if (m_environment.releaseInput)
        m_environment.releaseInput();
}

void ScreenshotService::start(Mode mode) {
    // Set before anything asynchronous begins, so a second trigger is refused while the screens
    // are being captured.
    m_isCapturing = true;
    // If this freeze takes token 5, its end raises the count to 6. The watchdog of 5 still fires
    // later, finds 6 and does nothing, even if a window capture is running by then.
    const quint64 token = ++m_captureToken;
    // From the hot key on, a press or a key is the overlay's, even one that comes before the
    // screens are grabbed and the overlay is up: it must not reach the window below.
    if (mode != Mode::fullScreen && m_environment.holdInput)
        m_environment.holdInput();
    // Started before the freeze because freezeScreens can answer at once, when there are no
    // screens; the watchdog then finds its token outdated.
    startWatchdog(token);
    // The shaded backdrop is for the overlay, so a full-screen capture, which opens none, does
    // without it.
    freezeScreens(mode != Mode::fullScreen, [this, mode, token](Frozen frozen) {
        // After a timeout the watchdog has already released the input and told the user, so a late
        // freeze has nothing left to do.
        if (!isCurrent(token))
            return;
        m_isCapturing = false;
        // The freeze is over. What starts from here takes a token of its own: a window picked
        // at once, by a click held since the hot key, captures and is watched under it.
        ++m_captureToken;
        if (const auto* failure = std::get_if<CaptureFailure>(&frozen)) {
            // No overlay will open to let go of the input, so it is released before the message or
            // the permission guide appears.
            releaseInput();
            handle(*failure, screenUnderMouse());
        } else {
            // Holds at least one frame: freezeNext answers with a failure when it has none.
            // presentFullScreen relies on this for its first().
            const auto& frames = std::get<QList<FrozenFrame>>(frozen);
            switch (mode) {
            case Mode::fullScreen:
                presentFullScreen(frames);
                break;
            case Mode::region:
                beginOverlay(frames, CaptureOverlay::Mode::region);
                break;
            case Mode::window:
                beginOverlay(frames, CaptureOverlay::Mode::window);
                break;
            }
            // An overlay that took the input lets go of it itself as it closes; nothing is
            // released twice, so a stage that holds the keyboard by now keeps it.
            if (mode != Mode::fullScreen && m_overlay.windows().isEmpty())
                releaseInput();
        }
    });
}

// The timer is not cancelled when a capture ends; a changed token makes it harmless. One timer
// serves both a freeze and a window capture, hence the closing of a kept overlay, which does
// nothing during a freeze.
void ScreenshotService::startWatchdog(quint64 token) {
    m_environment.schedule(watchdogMs, this, [this, token] {
        if (!isCurrent(token))
            return;
        // From here a late result fails isCurrent and is dropped, and the next trigger is let
        // through.
        m_isCapturing = false;
        releaseInput();
        closeKeptOverlay();
        m_hud.show(QStringLiteral("截图超时"), QStringLiteral("再按一次；如果一直这样，重启一下应用"),
                   screenUnderMouse(), HUDSymbol::failure);
    });
}

void ScreenshotService::freezeScreens(bool backdrop, std::function<void(Frozen)> done) {
    auto run = std::make_shared<FreezeRun>();
    run->backdrop = backdrop;
    // The screen under the pointer comes first, so its picture is the closest to the moment the
    // key was pressed.
    for (QScreen* screen : orderedScreens())
        run->screens.append(screen);
    run->done = std::move(done);
    if (run->screens.isEmpty()) {
        // Answers before this function returns, unlike a freeze that has to wait for a capture.
        run->done(CaptureFailure(CaptureError::displayNotFound));
        return;
    }
    freezeNext(std::move(run));
}

// One display after the other, never two at once.
void ScreenshotService::freezeNext(std::shared_ptr<FreezeRun> run) {
    // The loop itself only passes over screens that are gone or asleep. Starting a capture leaves
    // the function, and the capture's callback enters it again with the same run, which the shared
    // pointer keeps alive in between. With screens A, B asleep and C: A is captured at next = 1;
    // the callback skips B at 2 and captures C at 3; the next callback finds none left and hands
    // over two frames.
    while (run->next < run->screens.size()) {
        const QPointer<QScreen> screen = run->screens.at(run->next++);
        if (!screen) {
            run->error = CaptureFailure(CaptureError::displayNotFound);
            continue;
        }
        // A screen without an ID of its own is captured under the main screen's ID, or under 0
        // when that has none either.
        std::optional<std::uint32_t> id = m_environment.displayID(*screen);
        if (!id) {
            QScreen* main = m_environment.mainScreen();
            id = main ? m_environment.displayID(*main) : std::nullopt;
        }
        const std::uint32_t displayID = id.value_or(0);
        if (m_environment.isDisplayAsleep(displayID)) {
            run->error = CaptureFailure(CaptureError::displayAsleep);
            continue;
        }
        const bool showsCursor = m_settings.screenshotShowsCursor();
        // next has already moved past this screen, so equality means it is the last. If the last
        // screen is skipped above, no frame of this freeze carries a backdrop.
        if (run->backdrop && run->next == run->screens.size()) {
            m_engine->captureDisplayShaded(
                displayID, showsCursor, CaptureOverlay::backdropShade(), this,
                [this, run, screen](CaptureEngine::Result result, std::shared_ptr<ScreenGrabber::Backdrop> backdrop) {
                    frozen(*run, screen, std::move(result), std::move(backdrop));
                    freezeNext(run);
                });
        } else {
            m_engine->captureDisplay(displayID, showsCursor, this,
                                     [this, run, screen](CaptureEngine::Result result) {
                                         frozen(*run, screen, std::move(result), nullptr);
                                         freezeNext(run);
                                     });
        }
        return;
    }
    // One captured screen is enough: errors of the others are dropped, and the overlay or the
    // stage works with the frames there are.
    if (!run->frames.isEmpty())
        run->done(std::move(run->frames));
    else
        run->done(run->error.value_or(CaptureFailure(CaptureError::displayNotFound)));
}

// Adds either a frame or an error to the run. An image whose screen was unplugged during the
// capture has no place to be shown, so it falls through to the last branch and counts as
// displayNotFound.
void ScreenshotService::frozen(FreezeRun& run, const QPointer<QScreen>& screen, CaptureEngine::Result result,
                               std::shared_ptr<ScreenGrabber::Backdrop> backdrop) {
    if (auto* image = std::get_if<QImage>(&result); image && screen) {
        run.frames.append(FrozenFrame(screen, std::move(*image)));
        run.frames.back().backdrop = std::move(backdrop);
    } else if (auto* failure = std::get_if<CaptureFailure>(&result)) {
        run.error = *failure;
    } else {
        run.error = CaptureFailure(CaptureError::displayNotFound);
    }
}

// Moves the screens that hold the pointer to the front and otherwise keeps the given order. With A
// from 0 to 1919 and B from 1920 on, a pointer at x = 2000 gives B, A.
QList<QScreen*> ScreenshotService::orderedScreens(const QList<QScreen*>& screens, QPointF mouse) {
    QList<QScreen*> under;
    QList<QScreen*> others;
    for (QScreen* screen : screens)
        (ScreenChoice::holds(QRectF(screen->geometry()), mouse) ? under : others).append(screen);
    return under + others;
}

// Falls back from the screen at the pointer to the main one, then to the first of the list. The
// result is null only when there is no screen at all, and callers pass that on.
QScreen* ScreenshotService::screenUnderMouse(const QList<QScreen*>& screens, QScreen* mainScreen, QPointF mouse) {
    if (QScreen* screen = ScreenChoice::screenAt(screens, mouse))
        return screen;
    if (mainScreen)
        return mainScreen;
    return screens.isEmpty() ? nullptr : screens.first();
}

QList<QScreen*> ScreenshotService::orderedScreens() const {
    return orderedScreens(m_environment.screens(), m_environment.mouseLocation());
}

QScreen* ScreenshotService::screenUnderMouse() const {
    return screenUnderMouse(m_environment.screens(), m_environment.mainScreen(), m_environment.mouseLocation());
}

void ScreenshotService::presentFullScreen(const QList<FrozenFrame>& frames) {
    QScreen* screen = screenUnderMouse();
    // The first frame stands in when the pointer's screen could not be captured, or when the
    // pointer has moved to such a screen since.
    const FrozenFrame* chosen = &frames.first();
    for (const FrozenFrame& frame : frames)
        if (frame.screen == screen) {
            chosen = &frame;
            break;
        }
    // The frame's own screen and rectangle are passed, not those under the pointer, so the picture
    // and its place belong together. The picture also serves as its own surroundings.
    present(chosen->image, chosen->screen, chosen->frame, chosen->image);
}

void ScreenshotService::beginOverlay(const QList<FrozenFrame>& frames, CaptureOverlay::Mode mode) {
    // Kept while the user chooses: a region is cut from these frames, so the result shows what was
    // frozen and not what the screen shows by then. Each of the four callbacks below ends with the
    // frames cleared.
    m_frozenFrames = frames;
    const QPointer<ScreenshotService> self(this);
    m_overlay.onRegion = [self](const QRectF& rect, QScreen* screen) {
        if (self)
            self->captureFrozenRegion(rect, screen);
    };
    m_overlay.onWindow = [self](const CaptureOverlay::WindowPick& pick) {
        if (self)
            self->capture(pick);
    };
    m_overlay.onColor = [self](const QString& text, QScreen* screen) {
        if (self)
            self->copyColor(text, screen);
    };
    // The overlay was given up: the held pictures of whole screens are let go, and the next
    // trigger may start.
    m_overlay.onCancel = [self] {
        if (!self)
            return;
        self->m_frozenFrames.clear();
        self->m_isCapturing = false;
    };
    // Comes after the callbacks are set, because a click held since the hot key can pick a window
    // at once.
    m_overlay.begin(frames, mode, m_settings.screenshotColorFormat());
}

void ScreenshotService::captureFrozenRegion(const QRectF& rect, QScreen* screen) {
    std::optional<QImage> cropped;
    const FrozenFrame* source = nullptr;
    QRectF r;
    if (screen) {
        // A drag up or to the left gives a negative size, which normalized turns round: from (300,
        // 200) to (100, 50) becomes 200 by 150 at (100, 50). The part beyond the screen is cut
        // off, as the frame has no pixels there.
        r = rect.normalized().intersected(QRectF(screen->geometry()));
        for (const FrozenFrame& frame : m_frozenFrames)
            if (frame.screen == screen) {
                source = &frame;
                cropped = frame.crop(r);
                break;
            }
    }
    // The beep covers a missing screen, a screen without a frame and a crop that gave nothing.
    if (source && cropped)
        present(*cropped, screen, r, source->image);
    else
        Sound::beep();
    // Cleared last, since source points into this list and present reads the image through it.
    m_frozenFrames.clear();
}

void ScreenshotService::capture(const CaptureOverlay::WindowPick& pick) {
    // The stage around the live picture shows the screen as it was frozen.
    QImage screenImage;
    // The copy shares its pixels with the frame and keeps them alive after the list is cleared.
    // When no frame belongs to the screen, the image stays null.
    for (const FrozenFrame& frame : m_frozenFrames)
        if (frame.screen == pick.screen)
            screenImage = frame.image;
    m_frozenFrames.clear();
    // start cleared the flag when the freeze ended. isCurrent asks for it, so without this line
    // the window's picture would be dropped on arrival.
    m_isCapturing = true;
    // The overlay stayed over the screen for the capture to hide (see CaptureOverlay); it goes
    // with the capture's result.
    m_overlayKeptForCapture = !m_overlay.windows().isEmpty();
    // A window capture has a token and a watchdog of its own, like a freeze.
    const quint64 token = ++m_captureToken;
    startWatchdog(token);
    m_engine->captureWindow(
        pick.windowID, m_settings.screenshotShowsCursor(), this,
        [this, token, pick, screenImage](CaptureEngine::Result result) {
            // A result that comes after the timeout is dropped; the watchdog has closed the kept
            // overlay by then.
            if (!isCurrent(token))
                return;
            m_isCapturing = false;
            // Outdates this capture's watchdog before the stage opens.
            ++m_captureToken;
            // Closed before the stage or a message appears, so the overlay does not stay behind
            // with them.
            closeKeptOverlay();
            // The window's screen may have been unplugged during the capture; the one under the
            // pointer takes its place.
            QScreen* screen = pick.screen ? pick.screen.data() : screenUnderMouse();
            if (auto* image = std::get_if<QImage>(&result))
                present(*image, screen, pick.globalRect, screenImage);
            else
                handle(std::get<CaptureFailure>(result), screen);
        });
}

void ScreenshotService::copyColor(const QString& text, QScreen* screen) {
    // Plain text alone: without Larkspan's marker, a colour is a text like any other.
    PasteboardWatcher& watcher = m_clipboard.watcher();
    watcher.pasteboard().write({{QString::fromUtf16(PasteboardTypes::plainText), text.toUtf8()}});
    // The count is read after the write so that it includes this change.
    watcher.setConsumedCount(watcher.pasteboard().changeCount());
    m_hud.show(QStringLiteral("已复制颜色"), text, screen);
    Sound::play(QStringLiteral("Pop"));
    m_frozenFrames.clear();
}

// A failure can mean that the permission was withdrawn after trigger checked it. It is therefore
// asked for again, and the guide is shown instead of an error message.
void ScreenshotService::handle(const CaptureFailure& failure, QScreen* screen) {
    m_stage.dismiss();
    if (!m_environment.captureAllowed()) {
        m_environment.showPermissionGuide();
        return;
    }
    report(failure, screen);
}

void ScreenshotService::report(const CaptureFailure& failure, QScreen* screen) {
    const QString description = failure.description();
    Log::line(u"[Larkspan] 截图失败：%@", {description});
    // A failure without a description gets a general title, so the message is never blank.
    m_hud.show(description.isEmpty() ? QStringLiteral("截图失败") : description, std::nullopt, screen,
               HUDSymbol::failure);
}

void ScreenshotService::present(const QImage& image, QScreen* screen, const QRectF& globalRect,
                                const QImage& screenImage) {
    m_stage.presentStage(image, CaptureGeometry{screen, globalRect, screenImage});
}

void ScreenshotService::copyToPasteboard(const QByteArray& png) {
    PasteboardWatcher& watcher = m_clipboard.watcher();
    Paster::write({{QString::fromUtf16(PasteboardTypes::png), png}}, watcher.pasteboard());
    // The screenshot enters the history through record, with its thumbnail and hash. Marking the
    // change as consumed keeps the watcher from taking it up as a second entry.
    watcher.setConsumedCount(watcher.pasteboard().changeCount());
}

// Has two halves. Copying and pinning happen here at once, so the user can paste before the file
// is written; saving, hashing and the thumbnail go to the queue, and finish then records the
// screenshot and reports.
void ScreenshotService::deliver(const CaptureStage::Result& result) {
    const QSize size = result.image.size();
    bool copied = false;
    bool wantsFile = false;
    const bool pinned = result.action == CaptureStage::Action::pin;
    switch (result.action) {
    case CaptureStage::Action::copy:
        copyToPasteboard(result.png);
        copied = true;
        break;
    case CaptureStage::Action::save:
        wantsFile = true;
        break;
    case CaptureStage::Action::pin: {
        const QScreen* screen = result.geometry.screen;
        // The pin's scale is that of the screen the picture came from, or 1.0 when that screen is
        // gone.
        m_environment.pin(result.image, result.geometry.globalRect, screen ? screen->devicePixelRatio() : 1.0);
        break;
    }
    case CaptureStage::Action::commit:
        // The settings decide what a plain confirmation does. With both turned off the screenshot
        // still goes through record, and the notice just says that it is done.
        if (m_settings.screenshotCopiesToClipboard()) {
            copyToPasteboard(result.png);
            copied = true;
        }
        wantsFile = m_settings.screenshotSavesFile();
        break;
    // Nothing to do yet: the text is recognised at the end of finish, after the record has been
    // dealt with.
    case CaptureStage::Action::ocr:
        break;
    }

    // The file, the hash and the thumbnail of a large picture take longer than the main thread
    // may be held; what follows them keeps its order.
    const std::optional<QString> folder =
        wantsFile ? std::optional<QString>(m_settings.screenshotDirectoryURL()) : std::nullopt;
    // Raised before the job is posted and lowered when finish runs, both on the main thread, so
    // the counter needs no lock.
    ++m_pendingDeliveries;
    // quitting: the event loop has ended, so no notice, sound or recognition follows; the
    // screenshot still goes to the history.
    auto finish = [this, result, size, copied, pinned](const ScreenshotDelivery::Prepared& prepared,
                                                       bool quitting) {
        --m_pendingDeliveries;
        std::optional<QString> savedName;
        std::optional<QString> saveFailure;
        // Three cases: saved is empty when no file was asked for, and otherwise holds either the
        // path written or the error. At most one of savedName and saveFailure is set.
        if (prepared.saved) {
            if (*prepared.saved) {
                savedName = QFileInfo(prepared.saved->value()).fileName();
            } else {
                saveFailure = prepared.saved->error().description();
                Log::line(u"[Larkspan] 截图保存失败：%@", {*saveFailure});
            }
        }
        if (quitting) {
            record(result.png, size, result.hasAnnotations, prepared, std::nullopt);
            return;
        }
        record(result.png, size, result.hasAnnotations, prepared,
               [this, result, size, copied, pinned, savedName, saveFailure] {
                   // Recognition takes the place of the notice and the sound; the service shows no
                   // message of its own for it.
                   if (result.action == CaptureStage::Action::ocr) {
                       m_environment.recognize(result.image);
                       return;
                   }
                   const auto notice = ScreenshotDelivery::notice(pinned, copied, savedName, size, saveFailure);
                   m_hud.show(notice.title, notice.subtitle, result.geometry.screen,
                              notice.failed ? HUDSymbol::failure : HUDSymbol::done);
                   Sound::play(QStringLiteral("Pop"));
               });
    };
    // The job holds its own copies of the PNG and the image, which share their data with the
    // result, so the stage may close meanwhile. The guarded context is made here, on the main
    // thread, for the way back.
    m_deliveries.post([this, context = QPointer<QObject>(this), png = result.png, image = result.image, folder,
                       finish = std::move(finish)](std::stop_token stop) {
        // Checked once, before the slow work. A job past this point runs to its end and leaves its
        // result in m_finished even if a stop is asked for meanwhile.
        if (stop.stop_requested())
            return;
        auto prepared = ScreenshotDelivery::prepare(png, image, folder);
        {
            // The result is put in a list instead of travelling with the posted call, so that
            // finishDeliveries and the destructor can fetch it themselves when no event loop is
            // left to run that call.
            std::lock_guard lock(m_finishedMutex);
            m_finished.push_back([finish, prepared = std::move(prepared)](bool quitting) {
                finish(prepared, quitting);
            });
        }
        WorkQueue::deliver(context, [this] { takeFinished(false); });
    });
}

// Runs the finished deliveries in the order they were added. When two jobs end before the first
// wake-up, that one handles both and the second finds the list empty.
void ScreenshotService::takeFinished(bool quitting) {
    std::deque<std::function<void(bool quitting)>> taken;
    {
        std::lock_guard lock(m_finishedMutex);
        // Swapped out under the lock and run without it, so the queue's thread never waits for the
        // history work, and a call may come back here without a deadlock.
        taken.swap(m_finished);
    }
    for (const auto& each : taken)
        each(quitting);
}

// For the quit: waiting jobs may still run until the deadline, and after it those not yet begun
// are dropped. A job still running then is waited for by the destructor, which also takes its
// result.
void ScreenshotService::finishDeliveries(WorkQueue::Clock::time_point deadline) {
    m_deliveries.stop(WorkQueue::Waiting::finish);
    if (!m_deliveries.waitUntilStopped(deadline))
        m_deliveries.stop(WorkQueue::Waiting::drop);
    // What they posted to the main thread would come after the event loop's end, never.
    takeFinished(true);
}

// Puts the screenshot into the history and calls then exactly when a report is still wanted: after
// the insertion, after its failure, or at once when the clip is too large. Without then the entry
// is stored and nothing follows.
void ScreenshotService::record(const QByteArray& png, QSize size, bool annotated,
                               const ScreenshotDelivery::Prepared& prepared,
                               std::optional<std::function<void()>> then) {
    CapturedClip clip = ScreenshotDelivery::clip(png, size, annotated, prepared);
    // Too large for the history: the delivery itself still reports.
    if (!m_clipboard.fitsSizeLimit(clip)) {
        if (then)
            (*then)();
        return;
    }
    const QString own = Bundle::identifier();
    // Larkspan itself is named as the source, or none when it has no identifier.
    const std::optional<QString> source = own.isEmpty() ? std::nullopt : std::optional<QString>(own);
    // While quitting, the insertion gets an empty callback, since no event loop is left to bring
    // an answer back to the main thread.
    if (!then) {
        m_store.insertInOrder(std::move(clip), source, {});
        return;
    }
    const QPointer<ScreenshotService> self(this);
    m_store.insertInOrder(
        std::move(clip), source,
        [self, png, then = std::move(*then)](const StoreResult<ClipItem>& inserted) {
            // then holds a plain pointer to the service, so it must not run once the service is
            // gone. The entry is stored all the same.
            if (!self)
                return;
            if (!inserted) {
                // The delivery itself still reports.
                Log::line(u"[Larkspan] 截图入库失败：%@", {inserted.error().description()});
            } else {
                // Indexing needs the ID that the store gave the new entry, so it can start only
                // after a successful insertion.
                self->m_environment.index(inserted->id, png, self->m_store);
                self->m_clipboard.applyRetention();
                if (self->onRecorded)
                    self->onRecorded();
            }
            then();
        });
}
