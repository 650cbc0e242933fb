/*
 * Picks up at launch what the replace script and earlier installs left: environment variables, a
 * marker file, set-aside bundles and entries in the temporary folder. The two take functions
 * remove what they read, so the next launch doesn't see it again. reportLaunched() answers the
 * waiting script with a file in its staging folder. It also clears the variable that
 * sweepLeftovers() reads, so the sweep has to run first to know which folder to spare. Entries
 * found by listing a folder are acted on once their name fits a strict pattern and their owner is
 * this user.
 */
#include "Shared/UpdateLaunchReport.h"

#include "Platform/Bundle.h"
#include "Platform/Log.h"
#include "Shared/UpdateReplaceScript.h"
#include "Shared/UpdateStaging.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace UpdateLaunchReport {

using UpdateReplaceScript::launchNoteVariable;
using UpdateReplaceScript::launchReportVariable;

namespace {

// Closes its descriptor when it goes out of scope, which covers the early returns of
// reportLaunched(). A copy would close the same number twice, so keep it a local.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

QString failureMarkerPath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QLatin1Char('/') +
           Bundle::identifier() + QStringLiteral(".update-failed");
}

std::optional<QString> takeFailure(const QString& markerPath) {
    QFile marker(markerPath);
    if (!QFileInfo(markerPath).isFile() || QFileInfo(markerPath).isSymLink() ||
        !marker.open(QIODevice::ReadOnly))
        return std::nullopt;
    // A reason is a line; the file is ours but read with a bound all the same.
    const QString reason = QString::fromUtf8(marker.read(4096)).trimmed();
    marker.close();
    // Removed before the text is judged, so an empty or blank marker goes too instead of being
    // read again at later launches.
    marker.remove();
    if (reason.isEmpty())
        return std::nullopt;
    return reason;
}

std::optional<QString> takeLaunchNote() {
    const QByteArray note = qgetenv(launchNoteVariable);
    // Cleared so that processes started from here don't inherit the note.
    qunsetenv(launchNoteVariable);
    const QString reason = QString::fromUtf8(note.left(4096)).trimmed();
    if (reason.isEmpty())
        return std::nullopt;
    return reason;
}

void reportLaunched() {
    const QByteArray path = qgetenv(launchReportVariable);
    qunsetenv(launchReportVariable);
    if (path.isEmpty())
        return;
    // Only "launched" directly in a staging folder of ours. The folder is resolved to its real
    // path, checked there and opened as checked, and the file is created inside that opened
    // folder: no ".." or link in the given path can lead the write anywhere else.
    const qsizetype slash = path.lastIndexOf('/');
    // Wants an absolute path with a folder below the root: /tmp/a/launched passes this test, while
    // launched and /launched do not, the latter because its slash is at 0.
    if (!path.startsWith('/') || slash <= 0 || path.mid(slash + 1) != "launched")
        return;
    char real[PATH_MAX];
    if (!::realpath(path.left(slash).constData(), real))
        return;
    static const QRegularExpression staging(QStringLiteral("^LarkspanUpdate-[0-9A-F-]{36}$"));
    // The name is tested after realpath(), so a link that carries a staging name but leads to
    // another folder is judged by the name of where it leads.
    if (!staging.match(QFileInfo(QFile::decodeName(real)).fileName()).hasMatch())
        return;
    const Descriptor folder{::open(real, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    struct stat st {};
    if (folder.fd < 0 || ::fstat(folder.fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return;
    const Descriptor file{
        ::openat(folder.fd, "launched", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (file.fd < 0)
        return;
    // The script tests the file with -s, so it must not be empty. The array holds 10 bytes with
    // its closing null, and 9 are written.
    const char text[] = "launched\n";
    if (::write(file.fd, text, sizeof text - 1) != ssize_t(sizeof text - 1))
        Log::line(u"[Larkspan] 无法报告启动完成：%@", {QFile::decodeName(path)});
}

// Returns nothing when there is no need to restore or no bundle to restore from. The text can also
// tell of a failed rename, so having a value doesn't mean the target is back.
std::optional<QString> recoverSetAside(const QString& target, const QString& runningBundle) {
    const QFileInfo live(target);
    // A dangling link fails exists() but is still a link, so it counts as present and is left
    // alone.
    const bool missing = !live.exists() && !live.isSymLink();
    // Broken: a real folder that is no longer a whole bundle, and not the one running now.
    const bool broken = !missing && !live.isSymLink() && live.isDir() &&
                        QDir::cleanPath(runningBundle) != QDir::cleanPath(target) &&
                        !UpdateStaging::isCompleteBundle(target);
    if (!missing && !broken)
        return std::nullopt;
    const QDir folder(live.absolutePath());
    const QRegularExpression sideName(QStringLiteral("^\\.") + QRegularExpression::escape(live.fileName()) +
                                      QStringLiteral("\\.old-[0-9A-F-]{36}$"));
    QString latest;
    QDateTime latestTime;
    // Hidden is needed because the side names start with a dot.
    for (const QString& name :
         folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        if (!sideName.match(name).hasMatch())
            continue;
        const QString path = folder.filePath(name);
        struct stat st {};
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid != ::getuid() || !UpdateStaging::isCompleteBundle(path))
            continue;
        // Set aside by the move: the latest change of its entry is the latest install.
        const QDateTime changed = QFileInfo(path).metadataChangeTime();
        if (latest.isEmpty() || changed > latestTime) {
            latest = path;
            latestTime = changed;
        }
    }
    if (latest.isEmpty())
        return std::nullopt;
    QString done;
    // The broken folder has to leave first: rename() can't put a folder over one that has content.
    if (broken) {
        const QString aside = folder.filePath(QLatin1Char('.') + live.fileName() +
                                              QStringLiteral(".broken-") + UpdateStaging::newUUID());
        if (::rename(QFile::encodeName(target).constData(), QFile::encodeName(aside).constData()) != 0)
            return QStringLiteral("无法移开不完整的 ") + target + QStringLiteral("：") +
                   QString::fromLocal8Bit(std::strerror(errno));
        done =
            QStringLiteral("不完整的 ") + target + QStringLiteral(" 已移到 ") + aside + QStringLiteral("；");
    }
    // A folder that appeared in its place meanwhile is replaced only when it is empty.
    if (::rename(QFile::encodeName(latest).constData(), QFile::encodeName(target).constData()) != 0)
        return done + QStringLiteral("无法恢复 ") + latest + QStringLiteral("：") +
               QString::fromLocal8Bit(std::strerror(errno));
    return done + QStringLiteral("已从 ") + latest + QStringLiteral(" 恢复 ") + target;
}

void sweepLeftovers(const QString& tempFolder) {
    static const QRegularExpression names(
        QStringLiteral("^(Larkspan-[0-9A-F-]{36}\\.dmg|LarkspanMount-[0-9A-F-]{36}|LarkspanUpdate-[0-9A-F-]{"
                       "36}|larkspan-update-[0-9A-F-]{36}\\.sh)$"));
    const QDir folder(tempFolder);
    // The variable names the report file, so its folder is taken and resolved, to be compared with
    // resolved entries. Without the variable, or when that folder no longer exists, this is empty
    // and no entry is spared.
    const QString reporting =
        qEnvironmentVariableIsSet(launchReportVariable)
            ? QFileInfo(QFileInfo(QFile::decodeName(qgetenv(launchReportVariable))).absolutePath())
                  .canonicalFilePath()
            : QString();
    for (const QString& name :
         folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        if (!names.match(name).hasMatch())
            continue;
        const QString path = folder.filePath(name);
        if (!reporting.isEmpty() && QFileInfo(path).canonicalFilePath() == reporting)
            continue;
        struct stat st {};
        // Another user's, or a link: not ours to follow or remove.
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || st.st_uid != ::getuid() ||
            S_ISLNK(st.st_mode))
            continue;
        if (S_ISDIR(st.st_mode))
            QDir(path).removeRecursively();
        else
            QFile::remove(path);
    }
}

} // namespace UpdateLaunchReport
