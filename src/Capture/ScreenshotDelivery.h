#pragma once

#include "Storage/CapturedClip.h"
#include "Storage/Expected.h"
#include "Storage/StoreError.h"

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

#include <optional>

// The parts of delivering a finished screenshot that are plain values: the slow work that
// runs off the main thread, the history record and the HUD's texts.
namespace ScreenshotDelivery {

// Longest side of a recorded screenshot's thumbnail.
constexpr double thumbnailMaxPixel = 480;

// What a delivery needs that takes long on a large picture. Any thread.
struct Prepared {
    QString contentHash;
    std::optional<QByteArray> thumbnailPNG;
    // Asked for only when a file is to be saved: the file written, or why not.
    std::optional<Expected<QString, FileError>> saved;
};
Prepared prepare(const QByteArray& png, const QImage& image, const std::optional<QString>& saveFolder);

// "截图 1280×720", or "标注 1280×720" with annotations.
QString preview(QSize size, bool annotated);
// The history entry of a delivered screenshot.
CapturedClip clip(const QByteArray& png, QSize size, bool annotated, const Prepared& prepared);

struct Notice {
    QString title;
    QString subtitle;
    // Something asked for was not done: the HUD shows it with its failure sign.
    bool failed = false;
    friend bool operator==(const Notice&, const Notice&) = default;
};
// The HUD after a delivery: the title by what happened, the size ("1280 × 720") as subtitle,
// after the saved file's name and an ideographic space when there is one. A file that was
// asked for and not written is never announced as done: the title says so and the reason
// is the subtitle.
Notice notice(bool pinned, bool copied, const std::optional<QString>& savedName, QSize size,
              const std::optional<QString>& saveFailure = std::nullopt);

} // namespace ScreenshotDelivery
