/*
 * Packs small bundles into tar archives and checks which ones UpdateStaging::stageApp unpacks into
 * a folder ready for installing. A good archive yields the path of the staged app; a refused one
 * yields an UpdateFailure with a general text for the user, while the log carries the exact
 * reason. The single successful staging stays on disk until the end, which lets the last check
 * count whether any refusal left a folder behind.
 */
#include "Shared/UpdateStaging.h"

#include "Platform/Log.h"
#include "support/Desktop.h"

#include "support/TestEnvironment.h"
#include "support/UpdateBundles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

namespace {

using namespace UpdateBundles;

TEST(UpdateStaging, StagesOnlyARealBundle) {
    const QString root = TestEnvironment::makeFolder(QStringLiteral("stage"));
    const QString temp = root + QStringLiteral("/tmp");
    QDir().mkpath(temp);
    makeBundle(root + QStringLiteral("/good/Larkspan.app"), "B");
    const QString good = tarOf(root + QStringLiteral("/good"), QStringLiteral("Larkspan.app"),
                               root + QStringLiteral("/good.tar.gz"));
    // A working executable, but in a folder without the .app ending, so no application is found.
    writeFile(root + QStringLiteral("/noapp/Larkspan/bin/larkspan"), "x", executable);
    const QString noApp = tarOf(root + QStringLiteral("/noapp"), QStringLiteral("Larkspan"),
                                root + QStringLiteral("/noapp.tar.gz"));
    // The name is right, yet the folder holds nothing of a bundle.
    writeFile(root + QStringLiteral("/empty/Larkspan.app/README"), "x");
    const QString emptyApp = tarOf(root + QStringLiteral("/empty"), QStringLiteral("Larkspan.app"),
                                   root + QStringLiteral("/empty.tar.gz"));
    // Stands for a server's error page saved in place of the archive; it must fail at opening,
    // with a different text from the two above.
    writeFile(root + QStringLiteral("/page.html"), "<html>502</html>");

    const auto staged = UpdateStaging::stageApp(good, temp);
    ASSERT_TRUE(std::holds_alternative<QString>(staged));
    const QString path = std::get<QString>(staged);
    EXPECT_TRUE(QFileInfo(path + QStringLiteral("/bin/larkspan")).isExecutable());
    EXPECT_TRUE(QFileInfo(path).absolutePath().contains(QStringLiteral("/LarkspanUpdate-")));
    // Qt spells permissions in hex digits, not octal: 0x0070 is the group and 0x0007 everyone
    // else. The mask must come out empty, so other users can neither read nor alter the staged
    // app.
    EXPECT_EQ(QFileInfo(QFileInfo(path).absolutePath()).permissions() & 0x0077, QFileDevice::Permissions());
    EXPECT_TRUE(leftovers(temp, QStringLiteral("LarkspanMount-*")).isEmpty());

    // Reduces a result to one comparable text. An unexpected success shows as "staged" and also
    // leaves a folder that the final count would notice.
    const auto kindOf = [&](const QString& image) {
        const auto result = UpdateStaging::stageApp(image, temp);
        const auto* failure = std::get_if<UpdateFailure>(&result);
        return failure ? failureDescription(*failure) : QStringLiteral("staged");
    };
    EXPECT_EQ(kindOf(noApp), QStringLiteral("安装包里没有找到应用"));
    EXPECT_EQ(kindOf(emptyApp), QStringLiteral("安装包里没有找到应用"));
    EXPECT_EQ(kindOf(root + QStringLiteral("/page.html")), QStringLiteral("打不开下载回来的磁盘映像"));
    EXPECT_TRUE(leftovers(temp, QStringLiteral("LarkspanMount-*")).isEmpty());

    // Bundles that would leave the installed one broken.
    struct Broken {
        const char* name;
        // Fills an empty folder with the content to be packed.
        std::function<void(const QString&)> make;
        // What the log must say after the bundle's name.
        QString reason;
    };
    const Broken broken[] = {
        {"bin is a link to another bundle",
         [](const QString& f) {
             // The link target is a complete bundle packed alongside, so bin/larkspan exists and
             // is executable through the link. Only resolving the link reveals that it leaves
             // Larkspan.app.
             makeBundle(f + QStringLiteral("/Other.app"), "X");
             makeBundle(f + QStringLiteral("/Larkspan.app"), "B");
             QDir(f + QStringLiteral("/Larkspan.app/bin")).removeRecursively();
             QFile::link(QStringLiteral("../Other.app/bin"), f + QStringLiteral("/Larkspan.app/bin"));
         },
         QStringLiteral("有链接指向包外")},
        {"a link up and out",
         [](const QString& f) {
             makeBundle(f + QStringLiteral("/Larkspan.app"), "B");
             // From inside the bundle ".." is the folder that contains it, one level too high.
             QFile::link(QStringLiteral(".."), f + QStringLiteral("/Larkspan.app/up"));
         },
         QStringLiteral("有链接指向包外")},
        {"no Info.ini",
         [](const QString& f) {
             makeBundle(f + QStringLiteral("/Larkspan.app"), "B");
             QFile::remove(f + QStringLiteral("/Larkspan.app/share/larkspan/Info.ini"));
         },
         QStringLiteral("没有 share/larkspan/Info.ini")},
        {"executable not executable",
         [](const QString& f) {
             makeBundle(f + QStringLiteral("/Larkspan.app"), "B");
             QFile(f + QStringLiteral("/Larkspan.app/bin/larkspan"))
                 .setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
         },
         QStringLiteral("bin/larkspan 不可执行")},
        {"executable is a folder",
         [](const QString& f) {
             makeBundle(f + QStringLiteral("/Larkspan.app"), "B");
             // The file has to go first, as a folder cannot take its name. Folders normally carry
             // execute bits, so testing those alone would accept this bundle.
             QFile::remove(f + QStringLiteral("/Larkspan.app/bin/larkspan"));
             QDir().mkpath(f + QStringLiteral("/Larkspan.app/bin/larkspan"));
         },
         QStringLiteral("没有 bin/larkspan 文件")},
    };
    int n = 0;
    for (const Broken& row : broken) {
        SCOPED_TRACE(row.name);
        // Raised here and reused for the archive name, so folder and archive share a number.
        const QString folder = root + QStringLiteral("/broken-%1").arg(++n);
        row.make(folder);
        const QString image = QStringLiteral("%1/broken-%2.tar.gz").arg(root).arg(n);
        // Other.app exists in the first row only. In the rest tar may report the missing name with
        // an error code though it wrote the archive, so the file's existence is enough.
        ASSERT_EQ(
            Desktop::run(QStringLiteral("tar"), {QStringLiteral("-czf"), image, QStringLiteral("-C"), folder,
                                                 QStringLiteral("Larkspan.app"), QStringLiteral("Other.app"),
                                                 QStringLiteral("--ignore-failed-read")})
                        .exitCode == 0 ||
                QFileInfo::exists(image),
            true);
        // The user sees the one text; the log says what was wrong.
        LogCapture log;
        EXPECT_EQ(kindOf(image), QStringLiteral("安装包里没有找到应用"));
        EXPECT_TRUE(std::any_of(log.lines().begin(), log.lines().end(), [&](const QString& line) {
            return line.startsWith(QStringLiteral("[Larkspan] 安装包被拒绝：Larkspan.app：") + row.reason);
        })) << log.lines().join(u'\n').toStdString();
    }
    // One refusal gives exactly one log line, without repeats from inner steps.
    for (const QString& image : {noApp, emptyApp}) {
        LogCapture log;
        kindOf(image);
        EXPECT_EQ(log.lines().size(), 1);
        EXPECT_TRUE(log.lines().value(0).startsWith(QStringLiteral("[Larkspan] 安装包被拒绝：")));
    }
    // The one folder belongs to the good archive. Ten refusals precede this count: three unusable
    // downloads, five broken bundles and two repeats for the log.
    EXPECT_TRUE(leftovers(temp, QStringLiteral("LarkspanUpdate-*")).size() == 1)
        << "a refused bundle left its staging folder";
}

// Downloads over HTTPS from a local server trusted through a private CA bundle.

} // namespace
