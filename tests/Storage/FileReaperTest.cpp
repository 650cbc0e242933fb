/*
 * Checks how stored files are recognised by name and how they are removed when clips are deleted.
 * The first test feeds paths to the name parser, which yields a hash or nothing. The second fills
 * a store with more clips than the background threshold, refuses the thread it asks for, and
 * expects the files to be gone by the time the deleting call returns.
 */
#include "Storage/FileReaper.h"

#include "Storage/ClipStore.h"
#include "support/TestEnvironment.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <system_error>

#include <gtest/gtest.h>

namespace {

// Different numbers give different data and so different hashes, which keeps the clips from
// counting as duplicates. The hash covers the type name followed by the bytes.
CapturedClip textClip(int n) {
    const QByteArray data = QByteArray("clip ") + QByteArray::number(n);
    CapturedClip clip;
    clip.kind = ClipKind::text;
    clip.preview = QString::fromLatin1(data);
    clip.entries = {{QStringLiteral("public.utf8-plain-text"), data}};
    clip.contentHash = QString::fromLatin1(
        QCryptographicHash::hash(QByteArray("public.utf8-plain-text") + data, QCryptographicHash::Sha256)
            .toHex());
    clip.byteSize = data.size();
    return clip;
}

// Hidden files are listed too, so a leftover whose name starts with a dot would also be counted.
QStringList blobFiles(const QString& root) {
    return QDir(root + QStringLiteral("/blobs")).entryList(QDir::Files | QDir::Hidden);
}

} // namespace

TEST(FileReaper, HashIsReadOnlyFromTheStoresOwnFileNames) {
    // 64 characters is the length of a SHA-256 digest in hex. The cases below vary one thing at a
    // time: letter case, suffix, a leading dot, and a length of 63.
    const QString hash(64, u'a');
    const struct {
        QString path;
        std::optional<QString> expected;
    } cases[] = {
        {QStringLiteral("/x/blobs/") + hash + QStringLiteral(".clip"), hash},
        {QStringLiteral("/x/blobs/") + hash + QStringLiteral(".thumb.png"), hash},
        {hash + QStringLiteral(".clip"), hash},
        {QStringLiteral("/x/blobs/") + hash.toUpper() + QStringLiteral(".clip"), std::nullopt},
        {QStringLiteral("/x/blobs/") + hash + QStringLiteral(".png"), std::nullopt},
        {QStringLiteral("/x/blobs/.") + hash + QStringLiteral(".clip.Ab12Cd"), std::nullopt},
        {QStringLiteral("/x/blobs/") + hash.left(63) + QStringLiteral(".clip"), std::nullopt},
        {QStringLiteral("/home/user/notes.txt"), std::nullopt},
        {QString(), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FileReaper::hashNamed(c.path), c.expected) << c.path.toStdString();
}

TEST(FileReaper, WithoutAThreadManyFilesAreRemovedAtOnce) {
    const QString root = TestEnvironment::makeFolder(QStringLiteral("reaper-no-threads"));
    int calls = 0;
    // Throws what std::async throws when the system has no thread to give. The counter is declared
    // before the store and so outlives it.
    StartThread noThreads = [&calls](std::function<void()>) -> std::future<void> {
        ++calls;
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    auto opened = ClipStore::open(root, noThreads);
    ASSERT_TRUE(opened);
    ClipStore& store = **opened;
    // Eight above the threshold, so the deletion is large enough to ask for a thread.
    const int count = int(FileReaper::backgroundFiles) + 8;
    for (int i = 0; i < count; ++i)
        ASSERT_TRUE(store.insert(textClip(i), std::nullopt).hasValue());
    ASSERT_EQ(blobFiles(root).size(), count);
    bool removed = false;
    // A first limit of 0 makes every clip go. The cast is needed because shifting a plain int by
    // 40 bits would overflow.
    auto deleted = store.enforceRetention(0, 3650, qint64(1) << 40, [&removed] { removed = true; });
    ASSERT_TRUE(deleted.hasValue()) << deleted.error().description().toStdString();
    EXPECT_EQ(*deleted, count);
    // One request in the whole test: the inserts made none, and the deletion asked once, not once
    // per file.
    EXPECT_EQ(calls, 1);
    // Read without any waiting, so the callback must have run inside the call above.
    EXPECT_TRUE(removed);
    EXPECT_TRUE(blobFiles(root).isEmpty());
    EXPECT_EQ(store.usage().bytes, 0);
}
