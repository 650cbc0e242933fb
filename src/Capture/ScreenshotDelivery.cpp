/*
 * Turns a finished screenshot into plain values: prepare does the slow work and may write a file,
 * clip builds a history entry from its result, and notice chooses the texts that tell the user
 * what happened.
 */
#include "Capture/ScreenshotDelivery.h"

#include "Capture/ScreenshotWriter.h"
#include "Clipboard/PasteboardReader.h"
#include "Platform/PasteboardTypes.h"
#include "Shared/Sha256.h"

namespace ScreenshotDelivery {

Prepared prepare(const QByteArray& png, const QImage& image, const std::optional<QString>& saveFolder) {
    Prepared prepared;
    // The file first: it is what the user waits for.
    if (saveFolder)
        prepared.saved = ScreenshotWriter::savePNG(png, *saveFolder);
    // The hash is taken over the encoded PNG bytes, not the pixels, so the same picture encoded
    // differently gets another hash.
    prepared.contentHash = sha256Hex(sha256Digest(png));
    // From the pixels in hand: decoding the PNG again would cost as much as making it.
    prepared.thumbnailPNG = PasteboardReader::thumbnailPNG(image, thumbnailMaxPixel);
    return prepared;
}

QString preview(QSize size, bool annotated) {
    return (annotated ? QStringLiteral("标注 ") : QStringLiteral("截图 ")) + QString::number(size.width()) +
           QStringLiteral("×") + QString::number(size.height());
}

CapturedClip clip(const QByteArray& png, QSize size, bool annotated, const Prepared& prepared) {
    CapturedClip clip;
    clip.kind = ClipKind::image;
    clip.preview = preview(size, annotated);
    clip.entries = {{QString::fromUtf16(PasteboardTypes::png), png}};
    clip.contentHash = prepared.contentHash;
    // Counts the PNG alone; the thumbnail's bytes are not part of it.
    clip.byteSize = png.size();
    clip.thumbnailPNG = prepared.thumbnailPNG;
    return clip;
}

Notice notice(bool pinned, bool copied, const std::optional<QString>& savedName, QSize size,
              const std::optional<QString>& saveFailure) {
    const QString sizeText = QString::number(size.width()) + QStringLiteral(" × ") + QString::number(size.height());
    Notice notice;
    // A failed save is settled first and returns with the reason as subtitle, without the size.
    // The title still says when the picture was copied, since that part did work.
    if (saveFailure && !pinned) {
        notice.title = copied ? QStringLiteral("已复制截图，但未能保存文件") : QStringLiteral("截图未能保存");
        notice.subtitle = *saveFailure;
        notice.failed = true;
        return notice;
    }
    // With "a.png" at 1280 by 720 this gives the name, the wide space, then "1280 × 720"; without
    // a file, the size alone.
    notice.subtitle = savedName ? *savedName + QChar(0x3000) + sizeText : sizeText;
    if (pinned)
        notice.title = QStringLiteral("已钉在屏幕上");
    else if (savedName)
        notice.title = copied ? QStringLiteral("已复制并保存") : QStringLiteral("已保存截图");
    else
        notice.title = copied ? QStringLiteral("已复制截图") : QStringLiteral("截图完成");
    return notice;
}

} // namespace ScreenshotDelivery
