#include "Platform/Bundle.h"

#include <QCoreApplication>
#include <QFileInfo>

namespace Bundle {

QString identifier() { return QStringLiteral(LARKSPAN_BUNDLE_ID); }

QString version() { return QStringLiteral(LARKSPAN_VERSION); }

QString executablePath() { return executablePathOf(QCoreApplication::applicationPid()); }

QString executablePathOf(qint64 pid) {
    const QFileInfo exe(QStringLiteral("/proc/%1/exe").arg(pid));
    return exe.exists() ? exe.symLinkTarget() : QString();
}

} // namespace Bundle
