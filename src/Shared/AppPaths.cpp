/*
 * Works out where the application's data and picture folders lie and how paths are shown to the
 * user. applicationSupport() and pictures() each pass their XDG parent to adopt(), which picks the
 * folder name by build kind and may rename a legacy folder on the way. Both keep the result in a
 * static, so the rename is tried at most once for each of them per process and the answer stays
 * the same until exit.
 */
#include "Shared/AppPaths.h"

#include "Platform/Bundle.h"
#include "Platform/Log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Renames in place and never replaces: a move that would overwrite fails instead.
int renameNoReplace(const QString& from, const QString& to) {
    const QByteArray a = QFile::encodeName(from);
    const QByteArray b = QFile::encodeName(to);
    if (::renameat2(AT_FDCWD, a.constData(), AT_FDCWD, b.constData(), RENAME_NOREPLACE) == 0)
        return 0;
    // EINVAL means the file system does not know the flag, ENOSYS that the kernel lacks the call.
    // Other errors, such as EEXIST, are final and go back to the caller.
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // File systems without RENAME_NOREPLACE: the caller checked the target is absent.
    if (QFileInfo::exists(to))
        return EEXIST;
    return ::rename(a.constData(), b.constData()) == 0 ? 0 : errno;
}

// exists() follows links and is false for a dangling one, so links are asked about separately: the
// name is taken either way.
bool existsAtPath(const QString& path) {
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

} // namespace

bool AppPaths::isDevBuild(const QString& bundleId) { return bundleId.endsWith(QStringLiteral(".dev")); }

bool AppPaths::isDevBuild() {
    static const bool dev = isDevBuild(Bundle::identifier());
    return dev;
}

QString AppPaths::folderName(bool devBuild) {
    return devBuild ? QStringLiteral("Larkspan Dev") : QStringLiteral("Larkspan");
}

QString AppPaths::legacyFolderName() { return QStringLiteral("Wrenfold"); }

QString AppPaths::applicationSupportParent() {
    QString path = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    // mkpath also succeeds for a folder that is already there, so the fallback serves only an
    // unknown location or one that cannot be created.
    if (path.isEmpty() || !QDir().mkpath(path))
        path = QDir::homePath() + QStringLiteral("/.local/share");
    return QDir::cleanPath(path);
}

QString AppPaths::picturesParent() {
    QString path = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    if (path.isEmpty())
        path = QDir::homePath() + QStringLiteral("/Pictures");
    return QDir::cleanPath(path);
}

QString AppPaths::applicationSupport() {
    static const QString path = adopt(applicationSupportParent());
    return path;
}

QString AppPaths::pictures() {
    static const QString path = adopt(picturesParent());
    return path;
}

QString AppPaths::adopt(const QString& parent) { return adopt(parent, isDevBuild()); }

QString AppPaths::adopt(const QString& parent, bool devBuild) {
    const QString target = QDir(parent).filePath(folderName(devBuild));
    // A development build leaves the legacy folder to the release build.
    if (devBuild)
        return target;
    const QString legacy = QDir(parent).filePath(legacyFolderName());
    // When both folders exist the new one wins and the legacy one stays untouched.
    if (existsAtPath(target) || !existsAtPath(legacy))
        return target;
    if (const int error = renameNoReplace(legacy, target); error != 0) {
        Log::line(u"[Larkspan] 目录改名失败，继续用 %@：%@", {legacy, QString::fromLocal8Bit(std::strerror(error))});
        // Staying with the legacy folder keeps its contents in use for this run; the next start
        // tries the rename again.
        return legacy;
    }
    Log::line(u"[Larkspan] 目录改名：%@ → %@", {legacy, target});
    return target;
}

QString AppPaths::displayPath(const QString& path) {
    return displayPath(path, QDir::homePath());
}

QString AppPaths::displayPath(const QString& path, const QString& home) {
    // "/" is everyone's prefix, and "/home/al" must not shorten "/home/alex".
    if (home.isEmpty() || home == QStringLiteral("/"))
        return path;
    // With home "/home/al", "/home/al/a.png" becomes "~/a.png", since mid(8) keeps the slash, and
    // home itself becomes "~".
    if (path == home || path.startsWith(home + QLatin1Char('/')))
        return QStringLiteral("~") + path.mid(home.size());
    return path;
}
