#pragma once

#include <QString>

#include <optional>

// The release archive that stands for a disk image here: a tar file (plain or gzip) holding one
// application bundle. "Attaching" extracts it into a private folder; "detaching" removes that.
namespace DiskImage {

// Extracts the archive into mountFolder, which must exist and be empty. Refuses absolute names,
// ".." components, links that leave the folder, hard links, devices and anything written through
// a link; also anything that would not fit on the disk. On any refusal or read error nothing
// further is written and a reason is given.
std::optional<QString> attach(const QString& imagePath, const QString& mountFolder);

// Whether every symbolic link below the folder, followed through the links it meets, stays inside.
bool linksStayInside(const QString& folder);

// Removes the folder and everything extracted into it, without following links.
void detach(const QString& mountFolder);

// Upper bounds for one archive, so a hostile one cannot fill the disk: a bundle is 1-2 MB, and
// what is extracted is copied twice more (staging, then the applications folder).
inline constexpr qint64 maxExtractedBytes = qint64(256) << 20;
inline constexpr int maxEntries = 100000;

} // namespace DiskImage
