/*
 * Builds real objects through the store's public calls and reports a failure to gtest without
 * stopping the test. After such a failure openStore() returns null and seed() an empty item, so a
 * caller has to check before relying on them.
 */
#pragma once

// Shared by the history panel's tests: a real store in a fresh folder, seeded entries, and a
// recording stand-in for the desktop side of paste-back.
#include "Platform/PasteboardTypes.h"
#include "Storage/ClipStore.h"
#include "UI/PasteBackEnvironment.h"
#include "support/TestEnvironment.h"

#include <QCryptographicHash>
#include <QImage>
#include <QBuffer>
#include <QUuid>

#include <gtest/gtest.h>

#include <memory>

namespace PanelTest {

// The random folder name keeps stores apart, even several within one test.
inline std::unique_ptr<ClipStore> openStore() {
    auto opened =
        ClipStore::open(TestEnvironment::makeFolder(QUuid::createUuid().toString(QUuid::WithoutBraces)));
    if (!opened) {
        ADD_FAILURE() << "store did not open: " << opened.error().description().toStdString();
        return nullptr;
    }
    return std::move(opened).value();
}

inline QByteArray pngBytes(QColor color) {
    QImage image(40, 20, QImage::Format_ARGB32);
    image.fill(color);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

// Stores one entry and dates it secondsAgo before now, so the order of a list is known.
inline ClipItem seed(ClipStore& store, const QString& preview, int secondsAgo, ClipKind kind = ClipKind::text,
                     bool pinned = false) {
    CapturedClip clip;
    clip.kind = kind;
    clip.preview = preview;
    if (kind == ClipKind::image) {
        // Gives entries of different age different colours: 10 seconds ago is hue 370 % 360 = 10.
        // Since 37 and 360 share no factor, hues repeat after 360 seconds.
        const QByteArray png = pngBytes(QColor::fromHsv((secondsAgo * 37) % 360, 200, 200));
        clip.entries = {{QString::fromUtf16(PasteboardTypes::png), png}};
        clip.thumbnailPNG = png;
    } else {
        clip.entries = {{QString::fromUtf16(PasteboardTypes::plainText), preview.toUtf8()}};
    }
    clip.byteSize = clip.entries.first().data.size();
    // The preview is hashed along with the data, so equal pictures under different previews get
    // different hashes. Two texts with the same preview get the same one.
    clip.contentHash = QString::fromLatin1(
        QCryptographicHash::hash(clip.entries.first().data + preview.toUtf8(), QCryptographicHash::Sha256)
            .toHex());
    auto inserted = store.insert(clip, std::nullopt);
    if (!inserted) {
        ADD_FAILURE() << "insert failed: " << inserted.error().description().toStdString();
        return {};
    }
    ClipItem item = inserted.value();
    const QDateTime at = QDateTime::currentDateTimeUtc().addSecs(-secondsAgo);
    EXPECT_TRUE(store.markUsed(item.id, at).hasValue());
    if (pinned)
        EXPECT_TRUE(store.setPinned(true, item.id).hasValue());
    // The item was copied from the insert result, before the calls above changed the store, so
    // date and pin are set here to match.
    item.createdAt = at;
    item.pinned = pinned;
    return item;
}

// Answers come from target and trusted, which a test sets; calls are recorded in order. Without a
// target it reports that there is nothing to paste into.
class FakeEnvironment : public PasteBackEnvironment {
public:
    std::optional<RunningApplication> target;
    bool trusted = true;
    int targetQueries = 0;
    QList<PasteboardEntries> writes;
    QList<RunningApplication> pastes;
    QList<QByteArray> recognized;

    std::optional<RunningApplication> pasteTarget() override {
        ++targetQueries;
        return target;
    }
    bool isAccessibilityTrusted() override { return trusted; }
    void write(const PasteboardEntries& entries) override { writes << entries; }
    void paste(const RunningApplication& app) override { pastes << app; }
    void recognizeText(const QByteArray& data) override { recognized << data; }
};

} // namespace PanelTest
