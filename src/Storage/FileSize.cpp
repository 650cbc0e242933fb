/*
 * Looks up a file's size with a single stat call.
 */
#include "Storage/FileSize.h"

#include <QFile>

#include <sys/stat.h>

qint64 sizeOf(const QString& path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? qint64(info.st_size) : -1;
}
