#pragma once

#include "Platform/Pasteboard.h"
#include "Storage/CapturedClip.h"

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

#include <optional>
#include <stop_token>

// Turns what the pasteboard holds into a CapturedClip: every entry, a kind, a preview, the
// content hash, the byte size and, for images, a thumbnail. Reads only. A requested stop ends
// the image work where it is (decoding, converting, encoding), and nothing is captured.
class PasteboardReader {
public:
    PasteboardReader() = delete;

    // Reads the pasteboard and captures it; absent when there is nothing to record.
    static std::optional<CapturedClip> capture(Pasteboard& pasteboard, std::stop_token stop = {});
    static std::optional<CapturedClip> capture(const PasteboardContent& content, std::stop_token stop = {});

    // A PNG whose longest side is at most maxPixel (never enlarged), orientation applied;
    // absent for data that does not decode or is too large to decode safely, and when stopped.
    static std::optional<QByteArray> thumbnailPNG(const QByteArray& imageData, double maxPixel,
                                                  std::stop_token stop = {});
    // The same of an image in hand. Any thread.
    static std::optional<QByteArray> thumbnailPNG(const QImage& image, double maxPixel);

    static CapturedClip make(ClipKind kind, const QString& preview, const PasteboardEntries& entries,
                             const std::optional<QByteArray>& thumbnailPNG);
    // The first item's PNG data, else its TIFF data.
    static std::optional<QByteArray> imageRepresentation(const PasteboardContent& content);
    static std::optional<QSize> pixelSize(const QByteArray& imageData);
    // The one-line preview of a text given as UTF-8; decodes only as much as the preview needs.
    static QString textPreview(const QByteArray& utf8);

    // A text whose entries hold more bytes than this is not recorded (a log line says so): one
    // copy larger than the smallest history size limit (50 MB) would push out every other clip.
    static constexpr qint64 largestText = qint64(32) << 20;
    // The same for a file list: ten thousand long paths are tens of megabytes.
    static constexpr qint64 largestFileList = largestText;
    // Images with more pixels than this are refused rather than decoded.
    static constexpr qint64 maxDecodedPixels = 100'000'000;

private:
    static std::optional<CapturedClip> captureContent(const PasteboardContent& content,
                                                      const std::stop_token& stop,
                                                      const std::optional<QByteArray>& knownThumbnail);
};
