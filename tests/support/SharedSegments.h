#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QList>

#include <optional>

// System V shared-memory segments that this process created and that still exist, of one size
// in bytes or of any.
inline int sharedSegments(std::optional<qint64> size = std::nullopt) {
    QFile shm(QStringLiteral("/proc/sysvipc/shm"));
    if (!shm.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray pid = QByteArray::number(QCoreApplication::applicationPid());
    int count = 0;
    for (const QByteArray& line : shm.readAll().split('\n').mid(1)) {
        // "key shmid perms size cpid ..."
        const QList<QByteArray> fields = line.simplified().split(' ');
        count += fields.size() > 4 && fields[4] == pid && (!size || fields[3].toLongLong() == *size);
    }
    return count;
}
