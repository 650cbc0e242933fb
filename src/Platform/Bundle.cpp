/*
 * Tells who the running program is and where it lives, from build-time macros and the process's
 * exe link under /proc; the bundle's root and its short version are both worked out from that
 * executable path.
 */
#include "Platform/Bundle.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSettings>

namespace Bundle {

QString identifier() { return QStringLiteral(LARKSPAN_BUNDLE_ID); }

QString version() { return QStringLiteral(LARKSPAN_VERSION); }

QString rootPath() {
    return rootPathOf(executablePath());
}

QString rootPathOf(const QString& executable) {
    // Two steps up: /opt/app/bin/run gives /opt/app/bin, then /opt/app.
    return QFileInfo(QFileInfo(executable).absolutePath()).absolutePath();
}

std::optional<QString> shortVersionString() {
    const QString info = QDir(rootPath()).filePath(QStringLiteral("share/larkspan/Info.ini"));
    if (!QFileInfo(info).isFile())
        return std::nullopt;
    const QVariant value = QSettings(info, QSettings::IniFormat).value(QStringLiteral("Bundle/ShortVersionString"));
    // QSettings turns an unquoted value with commas into a list, which is refused here.
    if (value.typeId() != QMetaType::QString || value.toString().isEmpty())
        return std::nullopt;
    return value.toString();
}

QString executablePath() { return executablePathOf(QCoreApplication::applicationPid()); }

QString executablePathOf(qint64 pid) {
    const QFileInfo exe(QStringLiteral("/proc/%1/exe").arg(pid));
    return exe.exists() ? exe.symLinkTarget() : QString();
}

} // namespace Bundle
