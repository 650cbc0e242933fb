/*
 * Runs the history panel from opening to paste-back. show() notes the paste target, prepares the
 * model, places the window and installs an application-wide event filter. Key presses then pass
 * through handleKey() and the key table into the view model, whose callbacks, set in wireModel(),
 * come back here to paste, delete, pin, annotate or recognise. confirm() puts the entry on the
 * clipboard and either hides and pastes at once or leaves a status message up until m_hideTimer
 * fires. hidePanel() undoes show(): it removes the filter, hides the window and lets the store
 * release its memory.
 */
#include "UI/ClipboardPanelController.h"

#include "Annotate/AnnotationService.h"
#include "Platform/Bundle.h"
#include "Platform/Log.h"
#include "Platform/Sound.h"
#include "Shared/Alert.h"
#include "Shared/AppSettings.h"
#include "Shared/HotkeyBinding.h"
#include "Shared/ScreenChoice.h"
#include "Storage/BlobStore.h"
#include "Storage/ClipStore.h"
#include "UI/ClipboardPanel.h"
#include "UI/HistoryView.h"
#include "UI/HistoryViewModel.h"
#include "UI/PanelKeyTable.h"
#include "UI/PasteBackEnvironment.h"
#include "UI/SearchField.h"
#include "UI/SystemPasteBack.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWindow>

namespace {

const QString kMissingPayload = QStringLiteral("内容已不在磁盘上");
const QString kNeedsAccessibility = QStringLiteral("已复制；要在光标处直接粘贴，需开启「辅助功能」");
// The key's name is asked of HotkeyBinding instead of being written into the text.
const QString kNoTarget =
    QStringLiteral("已复制；没能确定目标应用，请手动 ") + HotkeyBinding::windowKeyText(QStringLiteral("V"));
const QString kCopied = QStringLiteral("已复制到剪贴板");
const QString kPasteHint = QStringLiteral("未授权辅助功能 · ⏎ 只复制");

} // namespace

ClipboardPanelController::ClipboardPanelController(ClipStore& store, ClipboardService& service,
                                                   AppSettings& settings, QObject* parent)
    : ClipboardPanelController(store, settings, std::make_unique<SystemPasteBack>(service), parent) {}

ClipboardPanelController::ClipboardPanelController(ClipStore& store, AppSettings& settings,
                                                   std::unique_ptr<PasteBackEnvironment> environment,
                                                   QObject* parent)
    : QObject(parent), m_store(store), m_settings(settings), m_environment(std::move(environment)),
      m_model(std::make_unique<HistoryViewModel>(store)), m_panel(std::make_unique<ClipboardPanel>()) {
    // The view is a child of the panel, so Qt deletes it and m_view owns nothing. m_model is
    // declared before m_panel and is therefore destroyed after it, which keeps the view's
    // reference to the model valid for the view's whole life.
    m_view = new HistoryView(*m_model, m_panel.get());
    m_panel->setContent(m_view);
    // Holds a QPointer instead of a bare this, so a call made after the controller is gone does
    // nothing.
    m_panel->onResignKey = [self = QPointer<ClipboardPanelController>(this)] {
        if (self)
            self->windowDidResignKey();
    };
    m_hideTimer.setSingleShot(true);
    connect(&m_hideTimer, &QTimer::timeout, this, &ClipboardPanelController::hidePanel);
    wireModel();
}

ClipboardPanelController::~ClipboardPanelController() {
    // Done before the members are destroyed, so that no key press reaches eventFilter() while the
    // panel is being torn down.
    removeKeyMonitor();
}

// The model picks the entry and these callbacks do the work. Delete and pin write to the store
// first and reload afterwards, even when the write failed, so the list shows what the store holds
// and not what was asked for.
void ClipboardPanelController::wireModel() {
    const QPointer<ClipboardPanelController> self(this);
    m_model->onConfirm = [self](const ClipItem& item) {
        if (self)
            self->confirm(item);
    };
    m_model->onDelete = [self](const ClipItem& item) {
        if (!self)
            return;
        if (const auto removed = self->m_store.remove(item.id); !removed)
            Log::line(u"[Larkspan] 删除失败：%@", {removed.error().description()});
        self->m_model->reload();
    };
    m_model->onTogglePin = [self](const ClipItem& item) {
        if (!self)
            return;
        if (const auto pinned = self->m_store.setPinned(!item.pinned, item.id); !pinned)
            Log::line(u"[Larkspan] 固定失败：%@", {pinned.error().description()});
        // The selection is restored by id because a row number need not name the same entry after
        // the reload.
        self->m_model->reloadSelecting(item.id);
    };
    m_model->onAnnotate = [self](const ClipItem& item) {
        if (!self)
            return;
        // The panel goes away even when no onAnnotateItem handler is set.
        self->hidePanel();
        if (self->onAnnotateItem)
            self->onAnnotateItem(item);
    };
    m_model->onRecognize = [self](const ClipItem& item) {
        if (self)
            self->recognize(item);
    };
}

void ClipboardPanelController::show() {
    // Before Larkspan comes forward, so the target is the application the user came from.
    m_target = m_environment->pasteTarget();
    m_model->prepareForPresentation();
    // The hint needs both conditions: automatic pasting is on and the permission is missing.
    // Otherwise nullopt clears a hint left from an earlier opening.
    m_model->setPasteHint(m_settings.pasteAutomatically() && !m_environment->isAccessibilityTrusted()
                              ? std::optional<QString>(kPasteHint)
                              : std::nullopt);
    positionPanel();
    // A delayed hide belongs to the presentation that scheduled it.
    m_hideTimer.stop();
    m_panel->show();
    m_panel->raise();
    m_panel->activateWindow();
    installKeyMonitor();
}

void ClipboardPanelController::prepareFirstOpening() {
    if (m_panel->isVisible())
        return;
    // Asking for the window id makes Qt create the native window without showing it.
    m_panel->winId();
    // Painted once off screen and thrown away: the glyph and icon caches it fills are those the
    // window's own first paint uses.
    (void)m_panel->grab();
}

// For an area starting at (0, 25) that is 1440 wide and a panel 640 wide, x is (1440 - 640) / 2 =
// 400 and y is 25 + 60 = 85. A panel wider than the area sticks out equally on both sides.
QPoint ClipboardPanelController::panelOrigin(const QRect& available, const QSize& panel) {
    return {available.left() + (available.width() - panel.width()) / 2, available.top() + topOffset};
}

// Without a screen under the pointer the panel stays where it last was.
void ClipboardPanelController::positionPanel() {
    QScreen* screen = ScreenChoice::screenUnderPointer();
    if (!screen)
        return;
    m_panel->move(panelOrigin(screen->availableGeometry(), m_panel->size()));
}

// A filter on qApp sees the events of the whole application, so eventFilter() has to pick out the
// panel's own. m_keyMonitor records whether the filter is in place and changes only here and in
// removeKeyMonitor().
void ClipboardPanelController::installKeyMonitor() {
    removeKeyMonitor();
    qApp->installEventFilter(this);
    m_keyMonitor = true;
}

void ClipboardPanelController::removeKeyMonitor() {
    if (!m_keyMonitor)
        return;
    qApp->removeEventFilter(this);
    m_keyMonitor = false;
}

bool ClipboardPanelController::isPanelVisible() const {
    return m_panel->isVisible();
}

bool ClipboardPanelController::isPanelOnScreen() const {
    // The handle is null until the native window has been created, hence the test below.
    const QWindow* window = m_panel->windowHandle();
    return m_panel->isVisible() && window && window->isExposed();
}

// Can be called on a panel that is already hidden. A pending m_hideTimer is not stopped here; its
// timeout just repeats these steps, unless show() stops it first.
void ClipboardPanelController::hidePanel() {
    removeKeyMonitor();
    m_panel->hide();
    // What the list and its searches read stays cached only while the panel is shown.
    m_store.releaseMemory();
}

// Returning true swallows the key before the widget gets it; false lets it go on, for example as
// typing in the search field.
bool ClipboardPanelController::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress || !m_keyMonitor || !m_panel->isVisible())
        return false;
    // Qt delivers a key to the native window object first, which is not a QWidget and is let
    // through. The window() test leaves keys alone that belong to other windows of the
    // application, popup menus included.
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget || widget->window() != m_panel.get())
        return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    return handleKey(key->key(), key->modifiers());
}

// The search field's state is read afresh for each key, since the table's answer depends on
// whether text is being composed and whether the field is empty.
bool ClipboardPanelController::handleKey(int key, Qt::KeyboardModifiers modifiers) {
    const SearchField& search = m_view->searchField();
    const PanelKey::Action action =
        PanelKeyTable::action(key, modifiers, search.isComposing(), !search.text().isEmpty());
    return std::visit(
        [this](const auto& a) {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, std::monostate>) {
                return false;
            } else {
                // The chain has no final else: an action type added to the variant would compile,
                // be consumed and do nothing until it gets a branch here.
                if constexpr (std::is_same_v<A, PanelKey::Confirm>)
                    m_model->confirm(a.index);
                else if constexpr (std::is_same_v<A, PanelKey::Move>)
                    m_model->moveSelection(a.step);
                else if constexpr (std::is_same_v<A, PanelKey::CycleFilter>)
                    m_model->cycleFilter(a.backwards);
                else if constexpr (std::is_same_v<A, PanelKey::Hide>)
                    hidePanel();
                else if constexpr (std::is_same_v<A, PanelKey::TogglePin>)
                    m_model->togglePinSelected();
                else if constexpr (std::is_same_v<A, PanelKey::Delete>)
                    m_model->deleteSelected();
                return true;
            }
        },
        action);
}

// When the payload cannot be loaded, the panel stays open with a message, and neither the
// clipboard nor the entry's time of use is touched.
void ClipboardPanelController::confirm(const ClipItem& item) {
    const PasteboardEntries entries = BlobStore::loadPayload(item.payloadPath);
    if (entries.isEmpty()) {
        m_model->setStatusMessage(kMissingPayload);
        return;
    }
    // The paste goes ahead without the new time: the entry only keeps its place in the list.
    if (const auto marked = m_store.markUsed(item.id, QDateTime::currentDateTimeUtc()); !marked)
        Log::line(u"[Larkspan] 更新使用时间失败：%@", {marked.error().description()});

    if (m_settings.pasteAutomatically()) {
        if (const auto target = resolvedTarget()) {
            const bool trusted = m_environment->isAccessibilityTrusted();
            // Written with or without the permission, so that the user can still paste by hand.
            // With it, the panel is hidden before the paste and no longer holds the keyboard when
            // the target is addressed.
            m_environment->write(entries);
            if (trusted) {
                hidePanel();
                m_environment->paste(*target);
            } else {
                m_model->setStatusMessage(kNeedsAccessibility);
                hideAfterDelay(hideWithoutAccessibilityMs);
            }
            return;
        }
    }
    // Reached when automatic pasting is off or no target was found; the message tells the two
    // apart.
    m_environment->write(entries);
    m_model->setStatusMessage(m_settings.pasteAutomatically() ? kNoTarget : kCopied);
    hideAfterDelay(hideAfterCopyMs);
}

// A remembered target with pid 0 counts as none. One without a bundle identifier compares unequal
// to our own and is accepted. The fallback is returned as it comes, possibly empty, and confirm()
// then only copies.
std::optional<RunningApplication> ClipboardPanelController::resolvedTarget() {
    if (m_target && m_target->pid != 0 && !m_target->isTerminated() &&
        m_target->bundleIdentifier != std::optional<QString>(Bundle::identifier()))
        return m_target;
    return m_environment->pasteTarget();
}

// Starting a running timer restarts it, so the latest delay counts.
void ClipboardPanelController::hideAfterDelay(int ms) {
    m_hideTimer.start(ms);
}

void ClipboardPanelController::windowDidResignKey() {
    // A context menu of the list takes the keyboard for a moment; the panel stays for it.
    if (QApplication::activePopupWidget())
        return;
    hidePanel();
}

void ClipboardPanelController::recognize(const ClipItem& item) {
    const Expected<QByteArray, QString> data = AnnotationService::imageData(item);
    // Hidden on success and failure alike, so the panel does not stay up beside the notice or the
    // recognition.
    hidePanel();
    if (!data) {
        Sound::beep();
        Log::line(u"[Larkspan] 无法识别文字：%@", {data.error()});
        Alert::showNotice(QStringLiteral("无法识别文字"), data.error());
        return;
    }
    m_environment->recognizeText(data.value());
}
