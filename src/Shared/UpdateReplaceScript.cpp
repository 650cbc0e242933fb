#include "Shared/UpdateReplaceScript.h"

#include "Shared/UpdateStaging.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QStringList>

#include <unistd.h>

#include <algorithm>

namespace UpdateReplaceScript {

QString installTarget(const QString& runningBundle, const QString& applicationsFolder) {
    const QString bundle = QDir::cleanPath(runningBundle);
    const QString folder = QDir::cleanPath(applicationsFolder);
    const QFileInfo info(bundle);
    if (bundle.startsWith(folder + QLatin1Char('/')) && info.suffix() == QLatin1String("app"))
        return bundle;
    // Only a *.app inside the applications folder is ever replaced.
    const QString name =
        info.suffix() == QLatin1String("app") ? info.fileName() : QStringLiteral("Larkspan.app");
    return folder + QLatin1Char('/') + name;
}

QString shellQuote(const QString& path) {
    QString quoted = path;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString text(const Replacement& r) {
    const QString t = shellQuote(r.target);
    const QString folder = QFileInfo(r.target).absolutePath() + QLatin1Char('/');
    const QString name = QFileInfo(r.target).fileName();
    // This run's own side names: nothing of the same name that was there before is touched.
    const QString fresh = shellQuote(folder + QLatin1Char('.') + name + QStringLiteral(".new-") + r.runId);
    const QString old = shellQuote(folder + QLatin1Char('.') + name + QStringLiteral(".old-") + r.runId);
    const QString staging = shellQuote(QFileInfo(r.staged).absolutePath());
    const QString marker = shellQuote(r.failureMarker);
    // The old process is known by its pid and its start time: a reused pid is another process.
    const QString alive =
        r.startTime ? QStringLiteral(
                          "alive() { s=$(/bin/cat /proc/%1/stat 2>/dev/null) || return 1; s=${s##*\") \"}; "
                          "set -- $s; [ \"$1\" != Z ] && [ \"${20}\" = %2 ]; }")
                          .arg(r.pid)
                          .arg(*r.startTime)
                    : QStringLiteral("alive() { /bin/kill -0 %1 2>/dev/null; }").arg(r.pid);
    const QString report = shellQuote(QFileInfo(r.staged).absolutePath() + QStringLiteral("/launched"));
    const QString reportWait = QString::number(std::max<qint64>(1, r.launchDeadline.count() * 5));
    // The watch lasts minutes: one look a second is enough.
    const QString settleWait = QString::number(std::max<qint64>(1, r.settle.count()));
    // The installed bundle is set aside, never removed, until the new one has reported that its
    // launch completed and then has kept running for the watch or quit cleanly (status 0) within
    // it: a failed copy (a full disk), a new one that cannot start, hangs, or crashes within the
    // watch leaves the old Larkspan, started again, and a note of what happened for its launch. The note also
    // travels in its environment: on a full disk the file cannot be written.
    const QStringList lines{
        QStringLiteral("#!/bin/sh"),
        QStringLiteral("# 等旧进程退出，最多 30 秒"),
        alive,
        // A child that ended is a zombie until it is waited for: not running.
        QStringLiteral("running() { s=$(/bin/cat /proc/$1/stat 2>/dev/null) || return 1; s=${s##*\") \"}; "
                       "set -- $s; [ \"$1\" != Z ]; }"),
        QStringLiteral("fail() {"),
        QStringLiteral("    /bin/rm -rf ") + fresh + QLatin1Char(' ') + staging,
        QStringLiteral("    printf '%s\\n' \"$1\" > ") + marker + QStringLiteral(" 2>/dev/null"),
        QStringLiteral("    /bin/rm -f \"$0\""),
        QStringLiteral("    if [ -n \"$2\" ]; then"),
        QStringLiteral("        export ") + QLatin1String(launchNoteVariable) + QStringLiteral("=\"$1\""),
        QStringLiteral("        exec ") + shellQuote(r.runningExecutable) +
            QStringLiteral(" </dev/null >/dev/null 2>&1"),
        QStringLiteral("    fi"),
        QStringLiteral("    exit 1"),
        QStringLiteral("}"),
        QStringLiteral("i=0"),
        QStringLiteral("while alive; do"),
        QStringLiteral("    [ \"$i\" -ge 150 ] && break"),
        QStringLiteral("    /bin/sleep 0.2"),
        QStringLiteral("    i=$((i+1))"),
        QStringLiteral("done"),
        QStringLiteral("alive && fail '旧版本在 30 秒内没有退出，没有替换。'"),
        QStringLiteral("/bin/cp -a ") + shellQuote(r.staged) + QLatin1Char(' ') + fresh +
            QStringLiteral(" || fail '复制新版本失败，磁盘可能没有空间。旧版本保持不变。' restart"),
        QStringLiteral("if [ -e ") + t + QStringLiteral(" ] || [ -L ") + t + QStringLiteral(" ]; then"),
        QStringLiteral("    /bin/mv -T ") + t + QLatin1Char(' ') + old +
            QStringLiteral(" || fail '无法移开旧版本，没有替换。' restart"),
        QStringLiteral("fi"),
        QStringLiteral("if ! /bin/mv -T ") + fresh + QLatin1Char(' ') + t + QStringLiteral("; then"),
        QStringLiteral("    [ -e ") + old + QStringLiteral(" ] && /bin/mv -T ") + old + QLatin1Char(' ') + t,
        QStringLiteral("    fail '无法放入新版本，旧版本保持不变。' restart"),
        QStringLiteral("fi"),
        QStringLiteral("# 新版本报告启动完成后，运行满观察期或正常退出，才删除旧版本"),
        QLatin1String(launchReportVariable) + QLatin1Char('=') + report + QLatin1Char(' ') + t +
            QStringLiteral("/bin/larkspan </dev/null >/dev/null 2>&1 &"),
        QStringLiteral("p=$!"),
        QStringLiteral("j=0"),
        QStringLiteral("while [ ! -s ") + report + QStringLiteral(" ] && running \"$p\" && [ \"$j\" -lt ") +
            reportWait + QStringLiteral(" ]; do /bin/sleep 0.2; j=$((j+1)); done"),
        QStringLiteral("why='新版本无法启动，已恢复旧版本。'"),
        QStringLiteral("if [ -s ") + report + QStringLiteral(" ]; then"),
        QStringLiteral("    j=0"),
        QStringLiteral("    while running \"$p\" && [ \"$j\" -lt ") + settleWait +
            QStringLiteral(" ]; do /bin/sleep 1; j=$((j+1)); done"),
        // Still running, or quit as a person quits it (status 0): the new version stays.
        QStringLiteral("    if running \"$p\" || wait \"$p\"; then"),
        QStringLiteral("        /bin/rm -rf ") + old + QLatin1Char(' ') + staging,
        QStringLiteral("        /bin/rm -f \"$0\""),
        QStringLiteral("        exit 0"),
        QStringLiteral("    fi"),
        QStringLiteral("    why='新版本启动后意外退出，已恢复旧版本。'"),
        QStringLiteral("elif running \"$p\"; then"),
        QStringLiteral("    why='新版本启动后没有响应，已恢复旧版本。'"),
        QStringLiteral("    /bin/kill \"$p\" 2>/dev/null"),
        QStringLiteral("    j=0"),
        QStringLiteral("    while running \"$p\" && [ \"$j\" -lt 25 ]; do /bin/sleep 0.2; j=$((j+1)); done"),
        QStringLiteral("    /bin/kill -9 \"$p\" 2>/dev/null"),
        QStringLiteral("    wait \"$p\""),
        QStringLiteral("fi"),
        QStringLiteral("/bin/mv -T ") + t + QLatin1Char(' ') + fresh,
        QStringLiteral("[ -e ") + old + QStringLiteral(" ] && /bin/mv -T ") + old + QLatin1Char(' ') + t,
        QStringLiteral("fail \"$why\" restart"),
    };
    return lines.join(QLatin1Char('\n'));
}

std::optional<UpdateFailure> checkTarget(const QString& target) {
    const QFileInfo info(target);
    if (!info.exists() && !info.isSymLink())
        return std::nullopt;
    if (!info.isSymLink() && info.isDir() && UpdateStaging::isInstalledBundle(target))
        return std::nullopt;
    return UpdateFailure(
        UpdateError::installFailed(QStringLiteral("无法安装：") + target +
                                   QStringLiteral(" 已被别的文件占用，没有动它。可以到下载页手动下载。")));
}

std::optional<UpdateFailure> launch(const Replacement& replacement, const QString& tempFolder) {
    const QString parent = QFileInfo(replacement.target).absolutePath();
    QDir().mkpath(parent);
    if (!QFileInfo(parent).isWritable() || ::access(QFile::encodeName(parent).constData(), W_OK) != 0)
        return UpdateFailure(
            UpdateError::installFailed(QStringLiteral("没有权限写入 ") + parent +
                                       QStringLiteral("。可以改好这个文件夹的权限后再更新，或到下载页手动下载"
                                                      "，解开后把 Larkspan.app 放进这个文件夹。")));
    const QString scriptPath =
        QDir(tempFolder)
            .filePath(QStringLiteral("larkspan-update-") + UpdateStaging::newUUID() + QStringLiteral(".sh"));
    QSaveFile script(scriptPath);
    if (!script.open(QIODevice::WriteOnly))
        return UpdateFailure(PlatformError{script.errorString()});
    script.write(text(replacement).toUtf8());
    if (!script.commit())
        return UpdateFailure(PlatformError{script.errorString()});
    QProcess shell;
    shell.setProgram(QStringLiteral("/bin/sh"));
    shell.setArguments({scriptPath});
    shell.setStandardInputFile(QProcess::nullDevice());
    shell.setStandardOutputFile(QProcess::nullDevice());
    shell.setStandardErrorFile(QProcess::nullDevice());
    if (!shell.startDetached()) {
        QFile::remove(scriptPath);
        return UpdateFailure(PlatformError{shell.errorString()});
    }
    return std::nullopt;
}

} // namespace UpdateReplaceScript
