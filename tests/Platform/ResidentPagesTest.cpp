#include "Platform/ResidentPages.h"

#include <QCryptographicHash>
#include <QImage>

#include <gtest/gtest.h>

#include <algorithm>
#include <dlfcn.h>

namespace {

// Work that runs through Qt's, the C++ library's and the C library's code and constants.
QByteArray work() {
    QImage image(300, 200, QImage::Format_ARGB32_Premultiplied);
    image.fill(qRgba(20, 120, 200, 255));
    const QImage scaled = image.scaled(97, 61, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return QCryptographicHash::hash(
        QByteArrayView(reinterpret_cast<const char*>(scaled.constBits()), scaled.sizeInBytes()),
        QCryptographicHash::Sha256);
}

} // namespace

// A library opened meanwhile, with what it needs, is named; the ones there before are not. Its
// pages let go, it works as before.
TEST(ResidentPages, LibraryOpenedMeanwhileIsNamedAndWorksAfterItsPagesWent) {
    const std::vector<QByteArray> before = ResidentPages::loadedLibraries();
    void* library = dlopen("libtesseract.so.5", RTLD_NOW | RTLD_LOCAL);
    ASSERT_TRUE(library) << dlerror();
    using Version = const char* (*)();
    const auto version = reinterpret_cast<Version>(dlsym(library, "TessVersion"));
    ASSERT_TRUE(version);
    const std::string expected = version();

    const std::vector<QByteArray> added = ResidentPages::loadedSince(before);
    EXPECT_TRUE(std::any_of(added.begin(), added.end(),
                            [](const QByteArray& l) { return l.endsWith("/libtesseract.so.5"); }));
    for (const QByteArray& name : added)
        EXPECT_FALSE(std::binary_search(before.begin(), before.end(), name)) << name.constData();

    EXPECT_GT(ResidentPages::release(added), 0u);
    EXPECT_EQ(version(), expected);
    EXPECT_EQ(ResidentPages::release({}), 0u);
}

// Every library's code and constants let go at once, the relocated and written pages kept: the
// process goes on as before.
TEST(ResidentPages, ReleasingEveryLibraryKeepsTheProcessWorking) {
    const QByteArray before = work();
    EXPECT_GT(ResidentPages::release(ResidentPages::loadedLibraries()), 0u);
    EXPECT_EQ(work(), before);
    EXPECT_GT(ResidentPages::release(ResidentPages::loadedLibraries()), 0u);
    EXPECT_EQ(work(), before);
}
