/*
 * Copies the first .app folder out of a disk image into a fresh private folder and judges whether
 * a folder has the layout an install needs. stageApp attaches the image to a mount folder of its
 * own, has bundleFault check the bundle while it still lies there, and then runs cp into the
 * staging folder. The mount is detached on the way out, and a staging folder whose copy fails is
 * removed, so success leaves the staged bundle for the caller.
 */
#include "Shared/UpdateStaging.h"

#include "Platform/DiskImage.h"
#include "Platform/Log.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStorageInfo>
#include <QUuid>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace UpdateStaging {

namespace {

// Adds up file lengths, not the disk blocks they occupy. Links are skipped because size() would
// follow them and count the target again.
qint64 treeSize(const QString& folder) {
    qint64 total = 0;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        if (!it.fileInfo().isSymLink())
            total += it.fileInfo().size();
    }
    return total;
}

} // namespace

QString newUUID() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

// mkdir tests and creates in one step: it fails if anything already has the name, so an existing
// folder is not taken over. The parent folder must exist.
std::optional<UpdateFailure> makePrivateFolder(const QString& path) {
    if (::mkdir(QFile::encodeName(path).constData(), 0700) != 0)
        return UpdateFailure(
            PlatformError{QString::fromLocal8Bit(std::strerror(errno)) + QStringLiteral("：") + path});
    return std::nullopt;
}

std::variant<QString, UpdateFailure> stageApp(const QString& imagePath, const QString& tempFolder) {
    const QString mount = QDir(tempFolder).filePath(QStringLiteral("LarkspanMount-") + newUUID());
    if (auto failure = makePrivateFolder(mount))
        return *failure;
    if (const auto refusal = DiskImage::attach(imagePath, mount)) {
        // The user sees one plain text; the reason goes to the log.
        Log::line(u"[Larkspan] 磁盘映像被拒绝：%@", {*refusal});
        // The Detach guard is not built yet, so this return has to detach by itself.
        DiskImage::detach(mount);
        return UpdateFailure(UpdateError::of(UpdateError::Case::mountFailed));
    }
    // Detaches on each return below. The copy is waited for before that, so the image is not taken
    // away while cp reads it.
    struct Detach {
        QString folder;
        ~Detach() { DiskImage::detach(folder); }
    } detach{mount};

    // The first bundle in listing order.
    const QFileInfoList items =
        QDir(mount).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Unsorted);
    // Looks at the name alone, case-sensitively: a file or link called x.app that comes first is
    // refused below, even if a proper bundle follows it.
    const auto app = std::find_if(items.begin(), items.end(), [](const QFileInfo& item) {
        return item.suffix() == QLatin1String("app");
    });
    std::optional<QString> fault;
    if (app == items.end())
        fault = QStringLiteral("归档里没有 .app 文件夹");
    else if (app->isSymLink() || !app->isDir())
        fault = app->fileName() + QStringLiteral(" 不是文件夹");
    else if (const auto inside = bundleFault(app->absoluteFilePath()))
        fault = app->fileName() + QStringLiteral("：") + *inside;
    if (fault) {
        // As with the archive, the user sees one plain text and the log the reason.
        Log::line(u"[Larkspan] 安装包被拒绝：%@", {*fault});
        return UpdateFailure(UpdateError::of(UpdateError::Case::noAppInImage));
    }

    const QString staging = QDir(tempFolder).filePath(QStringLiteral("LarkspanUpdate-") + newUUID());
    if (auto failure = makePrivateFolder(staging))
        return *failure;
    const QString destination = staging + QLatin1Char('/') + app->fileName();
    // Room for the copy, and for the copy of the copy into the applications folder.
    const qint64 size = treeSize(app->absoluteFilePath());
    // When the free space is unknown the copy goes ahead, and cp's exit code then reports a full
    // disk.
    const QStorageInfo disk(staging);
    if (disk.isValid() && disk.bytesAvailable() >= 0 && size > disk.bytesAvailable()) {
        QDir(staging).removeRecursively();
        return UpdateFailure(UpdateError::installFailed(QStringLiteral("解包失败，磁盘可能没有空间")));
    }
    QProcess copy;
    copy.setStandardOutputFile(QProcess::nullDevice());
    copy.setStandardErrorFile(QProcess::nullDevice());
    // -a keeps links as links and preserves the executable bits. The destination must not exist
    // yet, or cp would put the bundle inside it; the new staging folder ensures that.
    copy.start(QStringLiteral("/bin/cp"),
               {QStringLiteral("-a"), QStringLiteral("--"), app->absoluteFilePath(), destination});
    if (!copy.waitForStarted(-1)) {
        QDir(staging).removeRecursively();
        return UpdateFailure(PlatformError{copy.errorString()});
    }
    // The result is ignored because it is also false when cp has already finished; the exit status
    // and code decide.
    copy.waitForFinished(-1);
    if (copy.exitStatus() != QProcess::NormalExit || copy.exitCode() != 0) {
        QDir(staging).removeRecursively();
        return UpdateFailure(UpdateError::installFailed(QStringLiteral("解包失败，磁盘可能没有空间")));
    }
    return destination;
}

std::optional<QString> bundleFault(const QString& bundle) {
    // A link leading out of the bundle would leave the installed one pointing at nothing.
    if (!DiskImage::linksStayInside(bundle))
        return QStringLiteral("有链接指向包外");
    // isFile() follows links, so isSymLink() is asked first to demand a real file.
    const QFileInfo executable(bundle + QStringLiteral("/bin/larkspan"));
    if (executable.isSymLink() || !executable.isFile())
        return QStringLiteral("没有 bin/larkspan 文件");
    if (!executable.isExecutable())
        return QStringLiteral("bin/larkspan 不可执行");
    if (!QFileInfo(bundle + QStringLiteral("/share/larkspan/Info.ini")).isFile())
        return QStringLiteral("没有 share/larkspan/Info.ini");
    return std::nullopt;
}

bool isCompleteBundle(const QString& bundle) {
    return !bundleFault(bundle);
}

// Looser than bundleFault: the executable bit and outward links are not tested, and a link to a
// file passes as bin/larkspan.
bool isInstalledBundle(const QString& bundle) {
    const QFileInfo executable(bundle + QStringLiteral("/bin/larkspan"));
    return executable.isFile() && QFileInfo(bundle + QStringLiteral("/share/larkspan/Info.ini")).isFile();
}

} // namespace UpdateStaging
