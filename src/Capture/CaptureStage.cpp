#include "Capture/CaptureStage.h"

#include "Annotate/AnnotationCanvasView.h"
#include "Annotate/AnnotationDocument.h"
#include "Annotate/AnnotationExporter.h"
#include "Capture/ScreenCover.h"
#include "Capture/StageKeyTable.h"
#include "Capture/StageToolbar.h"
#include "Capture/StageView.h"
#include "Platform/Displays.h"
#include "Platform/KeySynthesizer.h"
#include "Platform/KeyboardGrab.h"
#include "Platform/Log.h"
#include "Platform/Sound.h"
#include "Platform/WindowSystem.h"
#include "Shared/AppSettings.h"
#include "Shared/ForegroundTracker.h"
#include "Shared/WindowReveal.h"

#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QScreen>
#include <QTextEdit>
#include <QTimer>
#include <QWindow>
#include <QtConcurrent/QtConcurrentRun>

namespace {

const QString kEncodeFailed = QStringLiteral("截图编码失败");

// A grab asked for before the server mapped the window fails; it is asked again this often.
constexpr int grabRetryMs = 30;
constexpr int grabAttempts = 10;

} // namespace

StageWindow::StageWindow(const QRect& screenFrame, QScreen* screen, bool translucent)
    : QWidget(nullptr, ScreenCover::windowFlags), m_translucent(translucent) {
    setAttribute(Qt::WA_TranslucentBackground, translucent);
    setAttribute(Qt::WA_NoSystemBackground, translucent);
    setFocusPolicy(Qt::NoFocus);
    ScreenCover::prepare(*this, screenFrame, screen);
}

void StageWindow::setContentView(QWidget* view) {
    if (m_contentView == view)
        return;
    if (QWidget* old = m_contentView) {
        // The old view may be delivering the event that replaced it.
        old->hide();
        old->deleteLater();
    }
    m_contentView = view;
    if (view) {
        view->setParent(this);
        view->setGeometry(rect());
        view->show();
    }
}

void StageWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (m_contentView)
        m_contentView->setGeometry(rect());
}

std::optional<CaptureStage::Action> CaptureStage::action(int rawValue) {
    if (rawValue < 0 || rawValue > 4)
        return std::nullopt;
    return Action(rawValue);
}

CaptureStage::CaptureStage(QObject* parent)
    : CaptureStage(Services{AppSettings::shared(), ForegroundTracker::shared(), KeyboardGrab::shared(),
                            [] { return KeySynthesizer::shared().isAvailable(); }, &Displays::compositorRuns,
                            nullptr, &CaptureStage::encode},
                   parent) {}

CaptureStage::CaptureStage(Services services, QObject* parent)
    : QObject(parent), m_services(std::move(services)) {
    if (!m_services.isLarkspanInFront) {
        ForegroundTracker& foreground = m_services.foreground;
        m_services.isLarkspanInFront = [&foreground] {
            // One of our windows holding the focus is Larkspan in front even where the window
            // manager names no active window (the stage's own window is not managed).
            if (QGuiApplication::applicationState() == Qt::ApplicationActive)
                return true;
            const auto front = foreground.frontmostApplication();
            return front && (front->pid == QCoreApplication::applicationPid() ||
                             foreground.isOwn(front->bundleIdentifier));
        };
    }
}

CaptureStage::~CaptureStage() {
    removeKeyMonitor();
    for (StageWindow* window : std::as_const(m_windows))
        delete window;
}

std::optional<QByteArray> CaptureStage::encode(const QImage& image) {
    // A screenshot is handed on while the user waits: speed over the last tenth of its size.
    return AnnotationExporter::png(image, AnnotationExporter::fastestLevel);
}

StageView* CaptureStage::stageView() const {
    return m_stageView;
}

StageWindow* CaptureStage::windowFor(const QRect& frame) const {
    for (StageWindow* window : m_windows)
        if (window->geometry() == frame)
            return window;
    return nullptr;
}

void CaptureStage::presentStage(const QImage& image, const CaptureGeometry& geometry) {
    ++m_presentation;
    m_isFinished = false;
    m_isFinishing = false;
    if (m_windows.isEmpty())
        m_restoreTarget = m_services.foreground.restoreTargetPID();
    m_baseImage = image;
    m_geometry = geometry;
    m_document = std::make_shared<AnnotationDocument>();

    QScreen* screen = geometry.screen ? geometry.screen.data() : QGuiApplication::primaryScreen();
    const QRect frame = screen ? screen->geometry() : geometry.globalRect.toAlignedRect();
    const QRectF localRect = geometry.globalRect.translated(-frame.x(), -frame.y());

    auto* view = new StageView(image, localRect, m_document, m_services.settings);
    const QPointer<CaptureStage> self(this);
    view->onAction = [self](Action action) {
        if (self)
            self->finish(action);
    };
    view->onRecognize = [self] {
        if (self)
            self->finish(Action::ocr);
    };
    view->onCancel = [self] {
        if (self)
            self->cancel();
    };
    m_stageView = view;

    const bool translucent = m_services.compositorRuns && m_services.compositorRuns();
    StageWindow* window = windowFor(frame);
    if (window && window->isTranslucent() != translucent)
        window = nullptr; // the compositor came or went: that window no longer shows right
    if (window) {
        window->setContentView(view);
    } else {
        window = new StageWindow(frame, screen, translucent);
        window->setContentView(view);
        window->setWindowOpacity(0);
        window->show();
        WindowReveal::fadeIn(window, 0.09);
        m_windows.append(window);
    }
    // An earlier capture's view never stays up beside this one: its buttons would finish
    // this capture.
    for (StageWindow* other : std::as_const(m_windows))
        if (other != window) {
            other->setContentView(nullptr);
            other->hide();
        }
    view->setBackdrop(translucent ? QImage() : geometry.screenImage);

    activateWindows(screen);
    installKeyMonitor();
}

void CaptureStage::activateWindows(QScreen* preferring) {
    StageWindow* key = nullptr;
    if (preferring)
        key = windowFor(preferring->geometry());
    if (!key && !m_windows.isEmpty())
        key = m_windows.first();
    if (!key)
        return;
    for (StageWindow* window : std::as_const(m_windows))
        if (window != key && window->contentView()) {
            window->show();
            window->raise();
        }
    key->show();
    key->raise();
    // For a window the window manager does not manage, this sets the input focus directly.
    key->activateWindow();
    if (QWidget* content = key->contentView())
        content->setFocus(Qt::ActiveWindowFocusReason);
}

void CaptureStage::installKeyMonitor() {
    removeKeyMonitor();
    qApp->installEventFilter(this);
    m_keyMonitor = true;
    if (!m_services.isAccessibilityTrusted || !m_services.isAccessibilityTrusted())
        return;
    // Keys typed while another application holds the focus still reach the stage: it covers
    // the screen, and Escape must end it wherever the focus went.
    m_globalMonitor = true;
    const QPointer<CaptureStage> self(this);
    // Only a pending retry owns the function: a lambda holding its own shared_ptr is never freed.
    auto attempt = std::make_shared<std::function<void(int)>>();
    *attempt = [self, weak = std::weak_ptr(attempt)](int left) {
        if (!self || !self->m_globalMonitor || self->m_windows.isEmpty())
            return;
        QWidget* key = self->m_stageView ? self->m_stageView->window() : nullptr;
        if (!key)
            return;
        if (self->m_services.keyboard.grab(key->winId()) || left <= 1)
            return;
        QTimer::singleShot(grabRetryMs, self, [next = weak.lock(), left] { (*next)(left - 1); });
    };
    (*attempt)(grabAttempts);
}

void CaptureStage::removeKeyMonitor() {
    if (m_keyMonitor) {
        qApp->removeEventFilter(this);
        m_keyMonitor = false;
    }
    if (m_globalMonitor) {
        m_services.keyboard.release();
        m_globalMonitor = false;
    }
}

bool CaptureStage::eventFilter(QObject* watched, QEvent* event) {
    // Key presses are seen once, as they reach a stage window, before any widget has them.
    if (event->type() != QEvent::KeyPress || !watched->isWindowType())
        return QObject::eventFilter(watched, event);
    for (StageWindow* window : std::as_const(m_windows))
        if (window->windowHandle() == watched)
            return handleKey(static_cast<QKeyEvent*>(event), window);
    return QObject::eventFilter(watched, event);
}

bool CaptureStage::handleKey(QKeyEvent* event, QObject* receiver) {
    auto* window = qobject_cast<QWidget*>(receiver);
    QWidget* focus = window ? window->focusWidget() : nullptr;
    const bool typing = qobject_cast<QLineEdit*>(focus) || qobject_cast<QTextEdit*>(focus);
    if (typing)
        return false;
    if (!m_stageView)
        return false;
    const StageKey::Action action = StageKeyTable::action(event->key(), event->modifiers(), false);
    if (const auto* finishing = std::get_if<StageKey::Finish>(&action)) {
        finish(finishing->action);
        return true;
    }
    if (std::holds_alternative<StageKey::Undo>(action)) {
        if (m_document)
            m_document->undo();
        return true;
    }
    if (std::holds_alternative<StageKey::Redo>(action)) {
        if (m_document)
            m_document->redo();
        return true;
    }
    if (std::holds_alternative<StageKey::Cancel>(action)) {
        cancel();
        return true;
    }
    if (const auto* choose = std::get_if<StageKey::ChooseTool>(&action)) {
        m_stageView->toolbar().showTool(choose->tool);
        m_stageView->canvas().setTool(choose->tool);
        m_stageView->canvas().update();
        return true;
    }
    return false;
}

void CaptureStage::finish(Action action) {
    if (m_isFinished || m_isFinishing || !m_stageView || !m_baseImage || !m_document)
        return;
    m_stageView->canvas().commitTextEntry();
    m_isFinishing = true;
    const QList<Annotation> annotations = m_document->annotations();
    // On the shared pool rather than a WorkQueue: flattening and encoding cannot be cut short,
    // and a queue of this stage would make closing it, or the quit, wait for them to end.
    QFuture<Flattened> work =
        QtConcurrent::run([image = *m_baseImage, annotations, encode = m_services.encode] {
            AnnotationDocument document;
            for (const Annotation& annotation : annotations)
                document.add(annotation);
            Flattened flattened;
            flattened.image = AnnotationExporter::render(document, image);
            if (flattened.image && encode)
                flattened.png = encode(*flattened.image);
            return flattened;
        });
    const quint64 presentation = m_presentation;
    const bool hasAnnotations = !annotations.isEmpty();
    work.then(this, [this, presentation, action, hasAnnotations](const Flattened& flattened) {
        finished(presentation, action, hasAnnotations, flattened);
    });
}

void CaptureStage::finished(quint64 presentation, Action action, bool hasAnnotations,
                            const Flattened& flattened) {
    if (presentation != m_presentation)
        return; // cancelled, dismissed or presented anew meanwhile
    m_isFinishing = false;
    if (m_isFinished)
        return;
    if (!flattened.image || !flattened.png || flattened.png->isEmpty()) {
        // The stage stays with its annotations: the user may try again or cancel.
        Sound::beep();
        Log::line(u"[Larkspan] %@", {kEncodeFailed});
        return;
    }
    const std::optional<CaptureGeometry> kept = m_geometry;
    m_isFinished = true;
    teardown(true);
    if (kept && onFinish)
        onFinish(Result{*flattened.image, *flattened.png, action, hasAnnotations, *kept});
}

void CaptureStage::cancel() {
    if (m_isFinished)
        return;
    m_isFinished = true;
    teardown(true);
    if (onCancel)
        onCancel();
}

void CaptureStage::dismiss() {
    m_isFinished = true;
    teardown(true);
}

void CaptureStage::teardown(bool restoreFocus) {
    ++m_presentation;
    m_isFinishing = false;
    // Asked before the windows go: once the focused stage window is unmapped, nobody holds
    // the focus and the answer would always be no.
    const bool larkspanInFront = restoreFocus && m_services.isLarkspanInFront();
    removeKeyMonitor();
    for (StageWindow* window : std::as_const(m_windows)) {
        window->setContentView(nullptr);
        window->hide();
        window->deleteLater();
    }
    m_windows.clear();
    m_stageView = nullptr;
    m_document.reset();
    m_baseImage.reset();
    m_geometry.reset();
    if (!larkspanInFront || m_restoreTarget == 0)
        return;
    if (!ProcessInfo::isAlive(m_restoreTarget, std::nullopt))
        return; // the application quit: the focus stays where it is
    m_services.foreground.activate(m_restoreTarget);
}
