#pragma once

// A seeded history for the benchmarks that drive the real larkspan binary in a private X session
// (the store of that session's own home folder).
#include "Clipboard/PasteboardReader.h"
#include "Platform/Bundle.h"
#include "Platform/PasteboardTypes.h"
#include "Platform/UserDefaults.h"
#include "Shared/AppPaths.h"
#include "Storage/ClipStore.h"
#include "support/EncodedImage.h"

#include <QCryptographicHash>
#include <QDir>
#include <QImage>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace SeededHistory {

inline CapturedClip clipOf(ClipKind kind, const QString& preview, const QString& type, const QByteArray& data,
                           std::optional<QByteArray> thumbnail = std::nullopt) {
    CapturedClip clip;
    clip.kind = kind;
    clip.preview = preview;
    clip.entries = {{type, data}};
    clip.contentHash = QString::fromLatin1(
        QCryptographicHash::hash(type.toUtf8() + data, QCryptographicHash::Sha256).toHex());
    clip.byteSize = data.size();
    clip.thumbnailPNG = std::move(thumbnail);
    return clip;
}

// A fresh history of count clips a minute apart, one in fifty a 64 x 48 picture, with retention
// limits that keep them all. The store stays open for more; close it before larkspan starts.
inline std::unique_ptr<ClipStore> seed(int count) {
    QDir(AppPaths::applicationSupport()).removeRecursively();
    UserDefaults defaults(Bundle::identifier());
    defaults.set(QStringLiteral("retention.maxItems"), 100000);
    defaults.set(QStringLiteral("retention.maxDays"), 100000);
    defaults.set(QStringLiteral("retention.maxMegabytes"), 100000);
    auto opened = ClipStore::open();
    if (!opened) {
        std::fprintf(stderr, "cannot open the store: %s\n", qPrintable(opened.error().description()));
        std::exit(2);
    }
    std::unique_ptr<ClipStore> store = std::move(opened.value());
    const char* words[] = {"invoice", "meeting", "剪贴板", "release", "notes", "deploy", "服务器", "report"};
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (int i = 0; i < count; ++i) {
        CapturedClip clip;
        if (i % 50 == 0) {
            QImage image(64, 48, QImage::Format_RGB32);
            image.fill(QColor::fromHsv((i * 7) % 360, 160, 200));
            const QByteArray png = encodedImage(image);
            clip = clipOf(ClipKind::image, QStringLiteral("图片 64×48"), QString::fromUtf16(PasteboardTypes::png),
                          png, png);
        } else {
            const QString text = QStringLiteral("%1 %2 %3 entry %4")
                                     .arg(words[i % 8], words[(i / 8) % 8], words[(i / 64) % 8])
                                     .arg(i);
            clip = clipOf(ClipKind::text, text, QString::fromUtf16(PasteboardTypes::plainText), text.toUtf8());
        }
        auto item = store->insert(clip, std::nullopt);
        if (item)
            (void)store->markUsed(item->id, now.addSecs(-(count - i) * 60));
    }
    return store;
}

// A picture as the newest entry, with the thumbnail larkspan would make for it: the one a bench
// reaches first in the panel.
inline void addNewestImage(ClipStore& store, const QImage& image) {
    const QByteArray png = encodedImage(image);
    const QString preview = QStringLiteral("图片 %1×%2").arg(image.width()).arg(image.height());
    auto item = store.insert(clipOf(ClipKind::image, preview, QString::fromUtf16(PasteboardTypes::png), png,
                                    PasteboardReader::thumbnailPNG(png, 480)),
                             std::nullopt);
    if (item)
        (void)store.markUsed(item->id, QDateTime::currentDateTimeUtc());
}

} // namespace SeededHistory
