#pragma once

#include "Storage/Expected.h"
#include "Storage/StoreError.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <functional>

// Screenshot files: "截屏 yyyy-MM-dd HH.mm.ss.png" in the screenshot folder, "-2", "-3", … when
// the name is taken. A file that holds a name is never replaced, not even one that another
// process creates while the picture is being written. Any thread.
class ScreenshotWriter {
public:
    ScreenshotWriter() = delete;

    // Whether something (a dangling link too) lies at a path.
    using Probe = std::function<bool(const QString& path)>;

    // Writes the PNG under the first free name of the current local time; gives its path.
    static Expected<QString, FileError> savePNG(const QByteArray& png, const QString& folder);
    // The same at a given moment, with another look at the folder before each claim.
    static Expected<QString, FileError> savePNG(const QByteArray& png, const QString& folder,
                                                const QDateTime& now, const Probe& isTaken);

    // "截屏 2026-12-17 09.05.03": Gregorian digits and a 24-hour clock whatever the locale.
    static QString stem(const QDateTime& now);
    // The stem with ".png" for the first try, then with "-2.png", "-3.png", …
    static QString fileName(const QString& stem, int attempt);
    static bool exists(const QString& path);

    // Names tried before giving up: a folder cannot really hold that many of one second.
    static constexpr int maxAttempts = 10000;
};
