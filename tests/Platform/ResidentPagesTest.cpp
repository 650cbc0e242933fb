#include "Platform/ResidentPages.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryFile>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace {

constexpr qint64 kSize = 256 * 1024;

// A file of kSize bytes, each page holding its own number.
std::unique_ptr<QTemporaryFile> pagedFile() {
    auto file = std::make_unique<QTemporaryFile>();
    if (!file->open())
        return nullptr;
    QByteArray bytes(kSize, '\0');
    for (qint64 i = 0; i < kSize; ++i)
        bytes[i] = char(i / 4096 + 1);
    file->write(bytes);
    file->flush();
    return file;
}

QByteArray mappedPath(const QTemporaryFile& file) {
    return QFileInfo(file.fileName()).canonicalFilePath().toUtf8();
}

QByteArray digest(const uchar* data) {
    return QCryptographicHash::hash(QByteArrayView(reinterpret_cast<const char*>(data), kSize),
                                    QCryptographicHash::Sha256);
}

} // namespace

TEST(ResidentPages, MappedSinceNamesTheFileMappedMeanwhile) {
    auto file = pagedFile();
    ASSERT_TRUE(file);
    QFile mapped(file->fileName());
    ASSERT_TRUE(mapped.open(QIODevice::ReadOnly));
    const std::vector<QByteArray> before = ResidentPages::mappedFiles();
    uchar* data = mapped.map(0, kSize);
    ASSERT_TRUE(data);
    EXPECT_EQ(ResidentPages::mappedSince(before), std::vector<QByteArray>{mappedPath(*file)});
    mapped.unmap(data);
}

// A read-only mapping gives its pages back and reads the same afterwards; a private writable
// mapping holds the process's own writes, which must survive.
TEST(ResidentPages, ReadOnlyPagesAreLetGoAndWrittenPrivatePagesKept) {
    struct Case {
        const char* name;
        QFileDevice::MemoryMapFlags flags;
        bool released;
    };
    const Case cases[] = {
        {"read-only", QFileDevice::NoOptions, true},
        {"private, written", QFileDevice::MapPrivateOption, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = pagedFile();
        ASSERT_TRUE(file);
        QFile mapped(file->fileName());
        ASSERT_TRUE(mapped.open(QIODevice::ReadOnly));
        uchar* data = mapped.map(0, kSize, c.flags);
        ASSERT_TRUE(data);
        if (c.flags & QFileDevice::MapPrivateOption)
            for (qint64 page = 0; page < kSize; page += 4096)
                data[page] = 0x7f;
        const QByteArray before = digest(data);
        const std::size_t released = ResidentPages::release({mappedPath(*file)});
        if (c.released)
            EXPECT_GE(released, std::size_t(kSize));
        else
            EXPECT_EQ(released, 0u);
        EXPECT_EQ(digest(data), before);
        if (c.flags & QFileDevice::MapPrivateOption)
            EXPECT_EQ(data[kSize - 4096], 0x7f);
        mapped.unmap(data);
    }
}

// Every library's code and read-only data let go at once: the process goes on as before.
TEST(ResidentPages, ReleasingEveryMappedFileKeepsTheProcessWorking) {
    const auto work = [] {
        QImage image(300, 200, QImage::Format_ARGB32_Premultiplied);
        image.fill(qRgba(20, 120, 200, 255));
        const QImage scaled = image.scaled(97, 61, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        return QCryptographicHash::hash(
            QByteArrayView(reinterpret_cast<const char*>(scaled.constBits()), scaled.sizeInBytes()),
            QCryptographicHash::Sha256);
    };
    const QByteArray before = work();
    EXPECT_GT(ResidentPages::release(ResidentPages::mappedFiles()), 0u);
    EXPECT_EQ(work(), before);
}
