#pragma once

#include <QFile>
#include <QString>

// The machine's load averages (1, 5 and 15 minutes), printed beside each figure: other work on
// the machine lengthens every time.
inline QString loadAverage() {
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("?");
    return QString::fromLatin1(file.readAll()).section(' ', 0, 2);
}
