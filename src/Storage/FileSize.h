#pragma once

#include <QString>

// The size in bytes of the file at path, links followed; -1 when there is none (or it cannot
// be looked at). Cheaper than QFileInfo, which the stores call on every write.
qint64 sizeOf(const QString& path);
