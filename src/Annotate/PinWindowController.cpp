/*
 * Turns what the user asks of a pin into state, a panel frame and drawing orders. The constructor
 * builds the view and panel and wires the callbacks; present() then places and shows the window. A
 * command typically updates its member, passes the result to the panel or view and shows a badge.
 * The zoom is measured as the panel's width over the turned base width, so turns and new frames
 * recompute it. Copying, saving and recognition work on m_image, which turns and flips leave
 * untouched.
 */
#include "Annotate/PinWindowController.h"

#include "Annotate/AnnotationExporter.h"
#include "Annotate/PinImageView.h"
#include "Annotate/PinPanel.h"
#include "Clipboard/Paster.h"
#include "OCR/OCRService.h"
#include "Platform/Log.h"
#include "Platform/PasteboardTypes.h"
#include "Platform/Sound.h"
#include "Platform/WindowSystem.h"
#include "Shared/ForegroundTracker.h"
#include "Shared/ScreenChoice.h"
#include "Shared/WindowReveal.h"

#include <QCursor>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLocale>
#include <QPointer>
#include <QSaveFile>
#include <QScreen>
#include <QStandardPaths>
#include <QWindow>

#include <algorithm>
#include <cmath>

namespace {

std::optional<QString> askForSavePath(QWidget* parent, const QString& proposedName) {
    QString folder = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    // The reported Pictures folder need not exist on disk, so the home folder stands in for it.
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        folder = QDir::homePath();
    QFileDialog dialog(parent, QString(), QDir(folder).filePath(proposedName), QStringLiteral("PNG (*.png)"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    // Covers a name typed without an extension. The check further down handles the others: "a.jpg"
    // becomes "a.jpg.png", while "a.PNG" stays as it is.
    dialog.setDefaultSuffix(QStringLiteral("png"));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    QString path = dialog.selectedFiles().constFirst();
    // PNG is the only type offered: another extension gets ".png" after it.
    if (QFileInfo(path).suffix().compare(QLatin1String("png"), Qt::CaseInsensitive) != 0)
        path += QStringLiteral(".png");
    return path;
}

} // namespace

PinServices PinServices::standard() {
    PinServices services;
    services.writePasteboard = [](const PasteboardEntries& entries) { Paster::write(entries); };
    services.recognize = [](const QImage& image) { OCRService::shared().copyText(image); };
    services.chooseSavePath = askForSavePath;
    services.now = [] { return QDateTime::currentDateTime(); };
    services.resignKey = [](QWidget* panel) {
        // A panel without the keyboard has nothing to hand on, and activating another application
        // would disturb the user's current window.
        if (!panel->isActiveWindow())
            return;
        // Back to the application the user worked in before clicking the pin.
        ForegroundTracker& tracker = ForegroundTracker::shared();
        if (const auto app = tracker.externalApp())
            tracker.activate(app->pid);
    };
    services.windows = &WindowSystem::shared();
    return services;
}

PinWindowController::PinWindowController(const QImage& image, double scale, PinServices services)
    : m_services(std::move(services)), m_image(image) {
    m_baseSize = PinGeometry::baseSize(QSizeF(image.size()), scale);
    m_view = new PinImageView(m_image);
    // The panel starts at the origin in the unzoomed size; present() reads that size back and
    // finds the place for it.
    m_panel = std::make_unique<PinPanel>(QRectF(QPointF(0, 0), m_baseSize));
    m_view->setBasePointSize(m_baseSize);
    // From here the panel owns the view through Qt's parent link; m_view is only a plain pointer
    // to it.
    m_panel->setContentView(m_view);
    const QPointer<PinWindowController> self(this);
    // A close that comes from the window manager takes the same route as the view's own command,
    // so onClose is reported for both.
    m_panel->onWillClose = [self] {
        if (self)
            self->close();
    };
    wireView();
}

// Defined here, where PinPanel is a complete type: the header only declares it, and unique_ptr
// needs the full class to delete it.
PinWindowController::~PinWindowController() = default;

void PinWindowController::wireView() {
    const QPointer<PinWindowController> self(this);
    // Every callback holds the controller weakly: a view outliving it does nothing.
    const auto weak = [self](auto call) {
        // Takes whatever arguments the view's callback has and puts the controller in front of
        // them, which is why each lambda below starts with c.
        return [self, call](auto... args) {
            if (self)
                call(self.data(), args...);
        };
    };
    m_view->onClose = weak([](PinWindowController* c) { c->close(); });
    m_view->onCopy = weak([](PinWindowController* c) { c->copyToPasteboard(); });
    m_view->onSave = weak([](PinWindowController* c) { c->savePanel(); });
    // The step is a factor: at zoom 1.5 a step of 1.2 asks for 1.8. setZoom() applies the limits.
    m_view->onZoomStep = weak([](PinWindowController* c, double step, std::optional<QPointF> anchor) {
        c->setZoom(c->m_zoom * step, anchor);
    });
    m_view->onResetZoom = weak([](PinWindowController* c) { c->setZoom(1, std::nullopt); });
    m_view->onResize = weak([](PinWindowController* c, double k, PinCorner corner, QSizeF start,
                               QPointF fixed) { c->resize(k, corner, start, fixed); });
    m_view->onRecognize = weak([](PinWindowController* c) {
        if (c->m_services.recognize)
            c->m_services.recognize(c->m_image);
    });
    m_view->onRotate = weak([](PinWindowController* c, bool clockwise) { c->rotate(clockwise); });
    m_view->onFlip = weak([](PinWindowController* c, bool horizontal) { c->flip(horizontal); });
    // Here the step is added, not multiplied: 0.8 with a step of -0.1 asks for 0.7.
    m_view->onAlphaStep = weak([](PinWindowController* c, double step) { c->setAlpha(c->m_alpha + step); });
    m_view->onSetAlpha = weak([](PinWindowController* c, double alpha) { c->setAlpha(alpha); });
    m_view->onToggleClickThrough = weak([](PinWindowController* c) { c->toggleClickThrough(); });
    m_view->onToggleThumbnail = weak([](PinWindowController* c) { c->toggleThumbnail(); });
    m_view->onResetAll = weak([](PinWindowController* c) { c->resetAll(); });
}

// The size that zooms are measured against. It depends on m_quarterTurns, so a turn must be
// recorded before this is called for the new zoom.
QSizeF PinWindowController::turnedBase() const {
    return PinGeometry::turnedBase(m_baseSize, m_quarterTurns);
}

void PinWindowController::present(const QRectF& at) {
    const QSizeF size = m_panel->frame().size();
    std::optional<QRectF> visible;
    // The top left corner of the area picks the screen. Without a screen, visible stays empty and
    // placement() is told of no bounds.
    if (QScreen* screen = ScreenChoice::screenAtOrMain(at.topLeft()))
        visible = QRectF(screen->availableGeometry());
    m_panel->setFrame(QRectF(PinGeometry::placement(size, at, visible), size));
    // The native window exists before it is mapped, so that the window manager finds it sticky.
    m_panel->winId();
    if (m_services.windows)
        m_services.windows->keepOnAllSpaces(m_panel->windowHandle());
    // This does nothing without a native window, so it has to follow winId() as well.
    applyInputArea();
    // Made transparent before show(), or the pin would flash at full strength before the fade
    // begins.
    m_panel->setWindowOpacity(0);
    m_panel->show();
    WindowReveal::fadeIn(m_panel.get(), 0.1);
}

void PinWindowController::setZoom(double z, const std::optional<QPointF>& anchor) {
    // Clamped before the comparison: a step up at the largest zoom comes out as the same zoom and
    // ends below, without a new frame or badge.
    z = std::clamp(z, PinGeometry::minZoom, PinGeometry::maxZoom);
    if (std::abs(z - m_zoom) <= 0.0005)
        return;
    const QRectF frame = PinGeometry::zoomedFrame(m_panel->frame(), turnedBase(), z, anchor);
    m_zoom = z;
    m_panel->setFrame(frame);
    m_view->showBadge(percentText(z));
}

void PinWindowController::resize(double k, PinCorner corner, QSizeF startSize, QPointF fixedPoint) {
    // Computed from the start size and fixed point that the view hands over, not from the current
    // frame, so repeated calls do not compound the factor.
    const QRectF frame = PinGeometry::resizedFrame(k, corner, startSize, fixedPoint);
    // The zoom is read back from the width: a frame 300 wide over a turned base 200 wide gives
    // 1.5.
    m_zoom = std::clamp(frame.width() / turnedBase().width(), PinGeometry::minZoom, PinGeometry::maxZoom);
    m_panel->setFrame(frame);
    m_view->showBadge(percentText(m_zoom));
}

void PinWindowController::rotate(bool clockwise) {
    // Three turns forward equal one back. From 0, counter-clockwise gives 3 (270°), whereas
    // subtracting 1 would leave -1, as % keeps the sign in C++.
    m_quarterTurns = (m_quarterTurns + (clockwise ? 1 : 3)) % 4;
    m_view->setQuarterTurns(m_quarterTurns);
    const QRectF frame = PinGeometry::turnedFrame(m_panel->frame());
    m_panel->setFrame(frame);
    // m_quarterTurns already holds the new value, so turnedBase() describes the same orientation
    // as the turned frame.
    m_zoom = frame.width() / turnedBase().width();
    m_view->showBadge(QStringLiteral("旋转 ") + QString::number(m_quarterTurns * 90) + QStringLiteral("°"));
}

// A flip changes neither frame nor zoom, so only the view has to hear of it.
void PinWindowController::flip(bool horizontal) {
    if (horizontal)
        m_flipH = !m_flipH;
    else
        m_flipV = !m_flipV;
    updateFlips();
    m_view->showBadge(horizontal ? QStringLiteral("水平翻转") : QStringLiteral("垂直翻转"));
}

void PinWindowController::updateFlips() {
    m_view->setFlips(m_flipH, m_flipV);
}

void PinWindowController::setAlpha(double alpha) {
    m_alpha = std::clamp(alpha, PinGeometry::minAlpha, 1.0);
    // Shows only where a compositor runs; the state and the badge change either way.
    m_panel->setWindowOpacity(m_alpha);
    m_view->setCurrentAlpha(m_alpha);
    // Rounded, not cut off: 0.57 * 100 comes out just under 57 in binary and would otherwise read
    // 56%.
    m_view->showBadge(QString::number(std::llround(m_alpha * 100)) + QLatin1Char('%'));
}

void PinWindowController::applyInputArea() {
    // A click-through switch made before the native window exists is not lost: the flag is kept,
    // and present() calls this again.
    if (!m_services.windows || !m_panel->windowHandle())
        return;
    std::optional<QRect> area;
    if (m_isClickThrough) {
        // The exit spot keeps taking clicks, so the pin never depends on a tray to come back.
        const QRectF spot = PinGeometry::clickThroughExitRect();
        // The spot is in logical pixels, the native window in device pixels. toAlignedRect()
        // rounds outwards, so a spot edge at 25 with ratio 1.5 goes from 37.5 to 38 and no part of
        // the spot is cut away.
        const qreal ratio = m_panel->devicePixelRatioF();
        area = QRectF(spot.topLeft() * ratio, spot.size() * ratio).toAlignedRect();
    }
    m_services.windows->setInputArea(std::uint32_t(m_panel->winId()), area);
}

void PinWindowController::toggleClickThrough() {
    m_isClickThrough = !m_isClickThrough;
    applyInputArea();
    m_view->setClickThrough(m_isClickThrough);
    if (m_isClickThrough) {
        // Keys must not reach a pin that the pointer passes through.
        m_view->clearFocus();
        if (m_services.resignKey)
            m_services.resignKey(m_panel.get());
    }
    m_view->showBadge(m_isClickThrough ? QStringLiteral("鼠标穿透：开") : QStringLiteral("鼠标穿透：关"));
}

// Sets the state instead of toggling it, so a call on a pin that already takes the pointer leaves
// it that way.
void PinWindowController::endClickThrough() {
    m_isClickThrough = false;
    applyInputArea();
    m_view->setClickThrough(false);
}

void PinWindowController::toggleThumbnail() {
    const QRectF current = m_panel->frame();
    QRectF frame;
    // m_thumbnailFrame is also the mode flag: it holds a value exactly while the pin is a
    // thumbnail, namely the frame to go back to.
    if (!m_thumbnailFrame) {
        m_thumbnailFrame = current;
        frame = PinGeometry::thumbnailFrame(current);
        m_panel->setFrame(frame);
        m_view->showBadge(QStringLiteral("缩略图"));
    } else {
        // Copied out before reset() destroys the stored value. The pin returns to this place even
        // if the thumbnail was moved meanwhile.
        frame = *m_thumbnailFrame;
        m_thumbnailFrame.reset();
        m_panel->setFrame(frame);
        m_view->showBadge(QStringLiteral("已还原"));
    }
    m_zoom = frame.width() / turnedBase().width();
}

// Click-through is not part of the reset and stays as it was.
void PinWindowController::resetAll() {
    m_quarterTurns = 0;
    m_flipH = false;
    m_flipV = false;
    m_view->setQuarterTurns(0);
    updateFlips();
    // Without this the next toggleThumbnail() would restore a frame from before the reset instead
    // of shrinking the pin.
    m_thumbnailFrame.reset();
    m_alpha = 1;
    m_panel->setWindowOpacity(1);
    m_view->setCurrentAlpha(1);
    // With the turns back at 0 the plain base size is the right one, and the zoom that belongs to
    // it is 1.
    m_panel->setFrame(PinGeometry::centredFrame(m_panel->frame(), m_baseSize));
    m_zoom = 1;
    m_view->showBadge(QStringLiteral("已复位"));
}

void PinWindowController::copyToPasteboard() {
    const auto png = AnnotationExporter::png(m_image);
    if (!png) {
        // The clipboard keeps what it held: nothing would be pasted in its place.
        Sound::beep();
        return;
    }
    if (m_services.writePasteboard)
        m_services.writePasteboard({{QString::fromUtf16(PasteboardTypes::png), *png}});
    Sound::play(QStringLiteral("Pop"));
}

QString PinWindowController::proposedFileName(const QDateTime& time) {
    // The C locale keeps the digits the same whatever language the user has set. Fields are padded
    // (hour 7 is "07"), so names sort by time, and dots replace the colons that some file systems
    // refuse.
    return QStringLiteral("钉图 ") + QLocale::c().toString(time, QStringLiteral("yyyy-MM-dd HH.mm.ss")) +
           QStringLiteral(".png");
}

void PinWindowController::failSave(const QString& reason) {
    Log::line(u"[Larkspan] 钉图存储失败：%@", {reason});
    Sound::beep();
}

void PinWindowController::savePanel() {
    if (!m_services.chooseSavePath)
        return;
    // Read before the dialog opens, so the name carries the time of the command, not of the
    // confirmation.
    const QDateTime now = m_services.now ? m_services.now() : QDateTime::currentDateTime();
    // The dialog runs its own event loop, in which the pin can be closed and this object deleted;
    // no member may be touched before the check below.
    const QPointer<PinWindowController> self(this);
    const auto path = m_services.chooseSavePath(m_panel.get(), proposedFileName(now));
    if (!self)
        return; // closed while the dialog was open
    // The dialog kept the pointer's leaving from the pin: its chrome follows where it is now.
    m_view->syncHover(QCursor::pos());
    // Cancelling stays silent.
    if (!path || path->isEmpty())
        return;
    const auto png = AnnotationExporter::png(m_image);
    if (!png)
        return failSave(QStringLiteral("PNG 编码失败"));
    // QSaveFile writes to a temporary file and replaces the target only in commit(), so a failed
    // save leaves an existing file as it was.
    QSaveFile file(*path);
    if (!file.open(QIODevice::WriteOnly))
        return failSave(*path + QStringLiteral("：") + file.errorString());
    if (file.write(*png) != png->size()) {
        // Read before cancelWriting(), while it still describes the failed write.
        const QString error = file.errorString();
        file.cancelWriting();
        return failSave(*path + QStringLiteral("：") + error);
    }
    // Buffered data may reach the disk only here, so a full disk can show up now although write()
    // accepted every byte.
    if (!file.commit())
        return failSave(*path + QStringLiteral("：") + file.errorString());
}

void PinWindowController::close() {
    if (m_isClosing)
        return;
    // Set before anything else happens, so a close request arriving during hide() or onClose
    // returns at once and the report goes out a single time.
    m_isClosing = true;
    m_panel->hide();
    if (onClose)
        onClose(this);
}

QString PinWindowController::percentText(double zoom) {
    return PinGeometry::percentText(zoom);
}
