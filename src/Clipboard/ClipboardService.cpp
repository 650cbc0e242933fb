/*
 * Takes clips from the pasteboard watcher, or from a capture on request, to the store. Both ways
 * meet in ingest(), which refuses clips over the size limit and notes the front application. When
 * the store answers, the retention limits are applied and then the listener is told. Store and
 * settings are held by reference and must outlive the service; callbacks that may arrive later
 * hold a guarded pointer to it.
 */
#include "Clipboard/ClipboardService.h"

#include "Clipboard/PasteboardReader.h"
#include "Clipboard/SensitiveFilter.h"
#include "Platform/Log.h"
#include "Platform/Pasteboard.h"
#include "Shared/AppSettings.h"
#include "Storage/ClipStore.h"

#include <QCoreApplication>
#include <QPointer>

#include <limits>

ClipboardService::ClipboardService(ClipStore& store, AppSettings& settings, QObject* parent)
    : ClipboardService(
          store, settings, Pasteboard::general(),
          [] { return ForegroundTracker::shared().frontmostApplication(); }, parent) {}

ClipboardService::ClipboardService(ClipStore& store, AppSettings& settings, Pasteboard& pasteboard,
                                   FrontApplication frontApplication, QObject* parent)
    : QObject(parent), m_store(store), m_settings(settings), m_frontApplication(std::move(frontApplication)),
      m_watcher(std::make_unique<PasteboardWatcher>(pasteboard)) {
    QPointer<ClipboardService> self(this);
    // The filter is asked with the settings and front application of that moment, so a changed
    // setting counts from the next copy on.
    m_watcher->shouldCapture = [self](const std::optional<QStringList>& types) {
        if (!self)
            return false;
        return !SensitiveFilter::shouldSkip(types, self->m_settings, self->m_frontApplication());
    };
    m_watcher->onCapture = [self](const CapturedClip& clip) {
        if (self)
            self->ingest(clip);
    };
}

ClipboardService::~ClipboardService() = default;

void ClipboardService::ingest(const CapturedClip& clip) {
    // The store said once why it stopped writing; every copy after that would only repeat it.
    if (m_store.writesStopped() || !fitsSizeLimit(clip))
        return;
    // Read now rather than in the completion, since the user may have switched applications by the
    // time a large clip is stored.
    const auto front = m_frontApplication();
    const std::optional<QString> source = front ? front->bundleIdentifier : std::nullopt;
    // A large clip's files are written off the main thread; the rest follows once it is stored.
    QPointer<ClipboardService> self(this);
    m_store.insertInOrder(clip, source, [self](const StoreResult<ClipItem>& inserted) {
        if (self)
            self->stored(inserted);
    });
}

void ClipboardService::stored(const StoreResult<ClipItem>& inserted) {
    if (!inserted) {
        Log::line(u"[Larkspan] 入库失败：%@", {inserted.error().description()});
        return;
    }
    // Retention runs in steps, so the listener may be told before the pass has ended. A failed
    // insert gets here in neither case: it is logged and starts no pass.
    applyRetention();
    if (onInsert)
        onInsert(inserted.value());
}

// One mebibyte is 1 << 20 = 1048576 bytes. Anything above most >> 20 would overflow the shift and
// gives the largest value instead; zero and negative input gives 0.
qint64 ClipboardService::bytesOf(qint64 megabytes) {
    constexpr qint64 most = std::numeric_limits<qint64>::max();
    if (megabytes <= 0)
        return 0;
    return megabytes > (most >> 20) ? most : megabytes << 20;
}

bool ClipboardService::fitsSizeLimit(const CapturedClip& clip) const {
    const qint64 bytes = clip.byteSize + (clip.thumbnailPNG ? clip.thumbnailPNG->size() : 0);
    const qint64 limit = bytesOf(m_settings.maxMegabytes());
    if (bytes <= limit)
        return true;
    // Rounded up: a clip just over the limit never reads as equal to it.
    Log::line(u"[Larkspan] 内容过大（%d MB，容量上限 %d MB），未记录",
              {QString::number((bytes + (1 << 20) - 1) >> 20), QString::number(m_settings.maxMegabytes())});
    return false;
}

void ClipboardService::applyRetention() {
    if (m_store.writesStopped())
        return;
    // In steps: a pass after a lowered limit may delete thousands of rows.
    QPointer<ClipboardService> self(this);
    // The size limit goes through bytesOf() here as in fitsSizeLimit(), so both measure against
    // the same number of bytes.
    m_store.enforceRetentionInSteps(m_settings.maxItems(), m_settings.maxDays(),
                                    bytesOf(m_settings.maxMegabytes()),
                                    [self](const StoreResult<qint64>& deleted, bool joined) {
                                        // The call that started the pass logs it.
                                        if (self && !joined)
                                            logRetention(deleted, self->m_store, self->m_settings);
                                    });
}

void ClipboardService::logRetention(const StoreResult<qint64>& deleted, const ClipStore& store,
                                    const AppSettings& settings) {
    if (!deleted) {
        Log::line(u"[Larkspan] 清理失败：%@", {deleted.error().description()});
        return;
    }
    // Nothing deleted is the usual outcome after an insert within the limits, and is not worth a
    // line.
    if (*deleted == 0)
        return;
    // A pass that takes most of the history is worth a line: it usually follows a changed limit.
    const qint64 before = *deleted + store.unpinnedCount();
    // The count is taken after the pass, so adding the deleted rows gives the number before it.
    // 600 deleted with 500 left is 1200 > 1100 and is logged; 500 of 1000 is exactly half and is
    // not.
    if (*deleted * 2 > before)
        Log::line(u"[Larkspan] 按保留上限（%d 条、%d 天、%d MB）删除了未固定记录 %d 条中的 %d 条",
                  {QString::number(settings.maxItems()), QString::number(settings.maxDays()),
                   QString::number(settings.maxMegabytes()), QString::number(before),
                   QString::number(*deleted)});
}

// A capture on request does not go through shouldCapture: only concealed and transient content is
// refused here. True means a clip was read and passed to ingest(), which may still turn it down,
// for example for its size.
bool ClipboardService::captureCurrent() {
    Pasteboard& pasteboard = m_watcher->pasteboard();
    const auto types = pasteboard.types();
    if (!types)
        return false;
    if (SensitiveFilter::isConcealed(*types) || types->contains(SensitiveFilter::transient()))
        return false;
    const auto clip = PasteboardReader::capture(pasteboard);
    if (!clip)
        return false;
    ingest(*clip);
    // Tells the watcher that this change is already dealt with, as the clip did not come through
    // it.
    m_watcher->setConsumedCount(pasteboard.changeCount());
    return true;
}

void ClipboardService::captureCurrent(std::function<void(bool recorded)> done) {
    Pasteboard* pasteboard = &m_watcher->pasteboard();
    QPointer<ClipboardService> self(this);
    // Only the pasteboard is touched on the reading thread. The service, the store and done wait
    // for the queued call below.
    m_watcher->runInBackground([pasteboard, self, done = std::move(done)](std::stop_token stop) {
        std::optional<CapturedClip> clip;
        const auto types = pasteboard->types();
        if (types && !SensitiveFilter::isConcealed(*types) && !types->contains(SensitiveFilter::transient()))
            clip = PasteboardReader::capture(*pasteboard, stop);
        // Posted to the application object, which brings the call to the main thread and does not
        // depend on the service still being there. If the service is gone, done is not called.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, clip, done] {
                if (!self)
                    return;
                if (clip) {
                    self->ingest(*clip);
                    self->m_watcher->setConsumedCount(self->m_watcher->pasteboard().changeCount());
                }
                if (done)
                    done(clip.has_value());
            },
            Qt::QueuedConnection);
    });
}
