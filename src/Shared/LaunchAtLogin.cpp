/*
 * Switches start at login on and off through a desktop entry in the user's autostart folder. The
 * file is the only state: status() reads it afresh on each call, and set() and
 * followRunningBundle() consult it before acting. Both build the command with execLine(), so an
 * entry compares equal as long as the program has not moved.
 */
#include "Shared/LaunchAtLogin.h"

#include "Platform/Bundle.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace {

QString configHome() {
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored like an empty one, otherwise the entry's place would
    // depend on the working directory.
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.config");
    return base;
}

bool hasControlCharacter(const QString& text) {
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            return true;
    }
    return false;
}

} // namespace

QString LaunchAtLogin::entryPath() {
    return configHome() + QStringLiteral("/autostart/") + Bundle::identifier() + QStringLiteral(".desktop");
}

LaunchAtLogin::Status LaunchAtLogin::status() {
    QFile file(entryPath());
    if (!file.open(QIODevice::ReadOnly))
        return Status::notRegistered;
    // The desktop's autostart settings switch an entry off in place rather than deleting it.
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray& raw : lines) {
        // Trimming lets a line with a trailing carriage return or spaces still match.
        const QByteArray line = raw.trimmed();
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false")
            return Status::notRegistered;
    }
    return Status::enabled;
}

std::optional<QString> LaunchAtLogin::execLine(const QString& program) {
    // A line break in the path would end the Exec line early and start another key.
    if (hasControlCharacter(program))
        return std::nullopt;
    // A quoted argument escapes ", `, $ and \ with a backslash; then the value itself
    // escapes each backslash again, and a literal % is doubled for the field codes.
    QString quoted;
    for (const QChar c : program) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            quoted += u'\\';
        quoted += c;
    }
    quoted = u'"' + quoted + u'"';
    // Must follow the quoting loop so that its backslashes are doubled too: /opt/a$b becomes
    // "/opt/a\$b" and then "/opt/a\\$b".
    quoted.replace(u'\\', QStringLiteral("\\\\"));
    quoted.replace(u'%', QStringLiteral("%%"));
    return quoted;
}

// Returns none on success or when nothing needs doing, otherwise an error text to show.
std::optional<QString> LaunchAtLogin::set(bool enabled) {
    const QString path = entryPath();
    const Status current = status();
    if (!enabled) {
        // An entry switched off in place counts as not registered, so it stays on disk here;
        // enabling later replaces it with a fresh one.
        if (current != Status::enabled)
            return std::nullopt;
        QFile file(path);
        if (!file.remove())
            return file.errorString();
        return std::nullopt;
    }
    if (current == Status::enabled)
        return std::nullopt;
    const auto exec = execLine(Bundle::executablePath());
    if (!exec)
        return QStringLiteral("程序路径含有控制字符");
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder))
        return QStringLiteral("无法创建目录 %1").arg(folder);
    // QSaveFile writes to a temporary file and replaces the entry only in commit(), so a failure
    // leaves the old one intact. commit() also reports an earlier write error.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
    const QString entry = QStringLiteral("[Desktop Entry]\n"
                                         "Type=Application\n"
                                         "Name=Larkspan\n"
                                         "Exec=%1\n")
                              .arg(*exec);
    file.write(entry.toUtf8());
    if (!file.commit())
        return file.errorString();
    return std::nullopt;
}

// Returns true only when the entry was rewritten; a disabled or absent entry is never turned on
// here.
bool LaunchAtLogin::followRunningBundle() {
    if (status() != Status::enabled)
        return false;
    const auto exec = execLine(Bundle::executablePath());
    if (!exec)
        return false;
    QFile current(entryPath());
    if (!current.open(QIODevice::ReadOnly))
        return false;
    // An entry is a few lines; a large file is not ours to rewrite.
    const QByteArray content = current.read(64 * 1024);
    current.close();
    QList<QByteArray> lines = content.split('\n');
    bool changed = false;
    for (QByteArray& line : lines) {
        if (!line.startsWith("Exec="))
            continue;
        const QByteArray wanted = "Exec=" + exec->toUtf8();
        // An Exec line that already matches causes no write.
        if (line != wanted) {
            line = wanted;
            changed = true;
        }
    }
    if (!changed)
        return false;
    QSaveFile file(entryPath());
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(lines.join('\n'));
    return file.commit();
}
