/*
 * Runs the path from a stored image clip to an annotated picture on the pasteboard and in the
 * history. Starting from a clip loads its payload on the calling thread, decodes it on a pool
 * thread, and opens the editor back on the service's own thread. There is at most one current
 * editor, and opening another closes it first. A request counter, raised for each start, lets a
 * late decode notice that it has been overtaken. Finishing releases the editor, writes the PNG to
 * the pasteboard and then records it as a clip.
 */
#include "Annotate/AnnotationService.h"

#include "Annotate/AnnotationCanvasView.h"
#include "Shared/PngDecoder.h"
#include "Clipboard/ClipboardService.h"
#include "Clipboard/PasteboardReader.h"
#include "Clipboard/Paster.h"
#include "Platform/Bundle.h"
#include "Platform/Log.h"
#include "Platform/PasteboardTypes.h"
#include "Platform/Sound.h"
#include "Shared/Alert.h"
#include "Shared/PngStream.h"
#include "Shared/WindowReveal.h"
#include "Storage/BlobStore.h"
#include "Storage/CapturedClip.h"
#include "Storage/ClipStore.h"

#include <QBuffer>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QImageReader>
#include <QWidget>
#include <QtConcurrent/QtConcurrentRun>

namespace {

constexpr double revealSeconds = 0.12;

void refuse(const QString& why) {
    Sound::beep();
    Log::line(u"[Larkspan] 无法标注：%@", {why});
    Alert::showNotice(QStringLiteral("无法标注"), why);
}

} // namespace

AnnotationService::AnnotationService(ClipStore& store, ClipboardService& clipboard, AppSettings& settings,
                                     QObject* parent)
    : QObject(parent), m_store(store), m_clipboard(clipboard), m_settings(settings) {
    // Qt refuses images over 256 MB decoded by default; history images go up to the clipboard
    // reader's cap. The limit is process-wide, so it is raised here, before any reading starts.
    const qint64 capMB = PasteboardReader::maxDecodedPixels * 4 / (1 << 20) + 1;
    // A limit of 0 means that Qt applies none, so it is left alone, as is one that is already high
    // enough. The cap counts 4 bytes per pixel, and the added 1 makes up for the division rounding
    // down.
    if (QImageReader::allocationLimit() > 0 && QImageReader::allocationLimit() < capMB)
        QImageReader::setAllocationLimit(int(capMB));
}

AnnotationService::~AnnotationService() {
    closeExisting();
}

// Prefers PNG to TIFF whatever order the entries have, and falls back to the first entry that
// holds data.
QByteArray AnnotationService::imageData(const PasteboardEntries& entries) {
    for (const auto* type : {PasteboardTypes::png, PasteboardTypes::tiff}) {
        const QString wanted = QString::fromUtf16(type);
        for (const PasteboardEntry& entry : entries)
            if (entry.type == wanted) {
                if (!entry.data.isEmpty())
                    return entry.data;
                // Only the first entry of each type is considered; if it is empty, the search goes
                // on with the next type.
                break;
            }
    }
    for (const PasteboardEntry& entry : entries)
        if (!entry.data.isEmpty())
            return entry.data;
    return {};
}

// Runs on a pool thread, so it works only on its argument and local objects and reports problems
// as text instead of showing them.
Expected<QImage, QString> AnnotationService::decodeImage(const QByteArray& data) {
    const QString undecodable = QStringLiteral("图像无法解码");
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(false); // the first image as stored
    const auto tooLarge = [](QSize size) {
        return QStringLiteral("图像过大（%1×%2）").arg(size.width()).arg(size.height());
    };
    const auto oversized = [](QSize size) {
        return qint64(size.width()) * size.height() > PasteboardReader::maxDecodedPixels;
    };
    if (!reader.canRead())
        return undecodable;
    // The header's size is checked before decoding: a few bytes can claim a gigantic picture.
    const QSize declared = reader.size();
    // An invalid size means that the format does not announce one, which is no error here; the
    // check after decoding covers that case.
    if (declared.isValid() && declared.isEmpty())
        return QStringLiteral("图像为空");
    if (declared.isValid() && oversized(declared))
        return tooLarge(declared);
    // Screenshots take the quicker way; every other kind of image, and damaged data, Qt's.
    QImage image = declared.isValid() && reader.format() == "png"
                       ? PngDecoder::decode(data).value_or(QImage())
                       : QImage();
    if (image.isNull()) {
        // Qt's reader would inflate a PNG's data to its end, however far past the rows that goes.
        QBuffer bounded;
        // Data that cannot be bounded becomes an empty buffer, from which the reader returns a
        // null image, so it ends as undecodable.
        bounded.setData(PngStream::withinRows(data).value_or(QByteArray()));
        bounded.open(QIODevice::ReadOnly);
        QImageReader boundedReader(&bounded);
        boundedReader.setAutoTransform(false);
        image = boundedReader.read();
    }
    if (image.isNull())
        return undecodable;
    if (oversized(image.size()))
        return tooLarge(image.size());
    return image;
}

QString AnnotationService::preview(QSize size) {
    return QStringLiteral("标注 %1×%2").arg(size.width()).arg(size.height());
}

Expected<QByteArray, QString> AnnotationService::imageData(const ClipItem& item) {
    const PasteboardEntries entries = BlobStore::loadPayload(item.payloadPath);
    // Loading gives an empty list both for a missing and for an unreadable payload; the file's
    // existence tells which message fits.
    if (entries.isEmpty())
        return QFileInfo::exists(item.payloadPath) ? QStringLiteral("内容无法读取")
                                                   : QStringLiteral("内容已不在磁盘上");
    QByteArray data = imageData(entries);
    if (data.isEmpty())
        return QStringLiteral("没有图像数据");
    return data;
}

// True means that decoding has started, not that an editor is open: a decoding failure is reported
// later through refuse.
bool AnnotationService::begin(const ClipItem& item) {
    const Expected<QByteArray, QString> found = imageData(item);
    if (!found) {
        refuse(found.error());
        return false;
    }
    const QByteArray data = found.value();
    // A large picture takes a while to decode: the main thread stays free meanwhile.
    const quint64 request = ++m_request;
    auto* decoding = new QFutureWatcher<Expected<QImage, QString>>(this);
    // Connected before the future is set, so the end of even a very quick decode is noticed.
    connect(decoding, &QFutureWatcherBase::finished, this, [this, decoding, request] {
        decoding->deleteLater();
        // If a second clip is chosen while the first is decoding, the counter has moved on and the
        // first result is dropped, along with any error message.
        if (request != m_request)
            return;
        const Expected<QImage, QString> image = decoding->result();
        if (!image) {
            refuse(image.error());
            return;
        }
        begin(image.value());
    });
    // The shared pool, not a WorkQueue: a decode cannot be cut short, and the quit, which ends
    // this service, must not wait for one (main gives the pool half a second).
    decoding->setFuture(QtConcurrent::run(&AnnotationService::decodeImage, data));
    return true;
}

void AnnotationService::begin(const QImage& image) {
    // Also overtakes a decode that is still running, so its picture cannot replace this editor
    // afterwards.
    ++m_request;
    closeExisting();
    auto* editor = new AnnotationWindowController(image, m_settings, this);
    const QPointer<AnnotationService> self(this);
    editor->onCancel = [self, editor] {
        if (self)
            self->release(editor);
    };
    editor->onFinish = [self, editor](const AnnotationOutput& output) {
        if (!self)
            return;
        // Release only schedules the deletion, so the editor is still alive while persist uses the
        // output.
        self->release(editor);
        self->persist(output);
    };
    editor->onFailure = [self](const QString& message) {
        if (self && self->onFailure)
            self->onFailure(message);
    };
    m_controller = editor;

    QWidget* window = editor->window();
    editor->centerOnScreen();
    // Made transparent before it is shown, so that the window does not flash up before the fade
    // begins.
    window->setWindowOpacity(0);
    window->show();
    window->raise();
    window->activateWindow();
    WindowReveal::fadeIn(window, revealSeconds);
    editor->canvas().setFocus(Qt::ActiveWindowFocusReason);
}

void AnnotationService::closeExisting() {
    if (!m_controller)
        return;
    AnnotationWindowController* editor = m_controller;
    // Cleared before closing, so that code run by the closing finds no current editor.
    m_controller = nullptr;
    editor->closeSilently();
    editor->deleteLater();
}

void AnnotationService::release(AnnotationWindowController* editor) {
    // A newer editor may already be current, and it must stay so when an older one is released.
    if (m_controller == editor)
        m_controller = nullptr;
    // This is called from the editor's own callbacks, so deleting it at once would destroy an
    // object whose code is still running.
    editor->deleteLater();
}

void AnnotationService::persist(const AnnotationOutput& output) {
    const QSize size = output.image.size();
    PasteboardWatcher& watcher = m_clipboard.watcher();
    Paster::write({{QString::fromUtf16(PasteboardTypes::png), output.png}}, watcher.pasteboard());
    // The count is read after the write, so it includes the change just made; the history entry is
    // added directly by record.
    watcher.setConsumedCount(watcher.pasteboard().changeCount());
    record(output);
    if (onFinish)
        onFinish(size);
    Sound::play(QStringLiteral("Pop"));
}

void AnnotationService::record(const AnnotationOutput& output) {
    CapturedClip clip;
    clip.kind = ClipKind::image;
    clip.preview = preview(output.image.size());
    clip.entries = {{QString::fromUtf16(PasteboardTypes::png), output.png}};
    clip.contentHash = output.contentHash;
    clip.byteSize = output.png.size();
    clip.thumbnailPNG = output.thumbnailPNG;
    // A clip over the size limit is left out of the history without a message; the pasteboard
    // already holds the picture.
    if (!m_clipboard.fitsSizeLimit(clip))
        return;
    const QString own = Bundle::identifier();
    const auto inserted = m_store.insert(clip, own.isEmpty() ? std::nullopt : std::optional<QString>(own));
    if (!inserted) {
        Log::line(u"[Larkspan] 标注图入库失败：%@", {inserted.error().description()});
        return;
    }
    // Runs only after a successful insert, when the history has grown.
    m_clipboard.applyRetention();
}
