#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// Installed .desktop files under $XDG_DATA_HOME/applications and each of
// $XDG_DATA_DIRS/applications (earlier folders win), read once and cached.
namespace DesktopEntries {

// The application name of a desktop-file id: Name[zh_CN], else Name, of its .desktop file
// with only a trailing ".app" removed; else "Larkspan" for Larkspan's own id and the id
// itself for any other.
QString applicationName(const QString& desktopFileId);

// The desktop-file id whose StartupWMClass equals the window class (case-sensitive first,
// then case-insensitive); absent when no installed file declares it.
std::optional<QString> idForStartupWMClass(const QString& wmClass);

// The desktop-file id of a chosen .desktop file: its path below an applications folder with
// "/" turned into "-", else its file name, without ".desktop". None when the file is not a
// readable desktop entry with a name, or the id would be empty.
std::optional<QString> idOfFile(const QString& path);

// The applications folders, earlier ones first.
QStringList folders();

// Forgets the cache (the folders are read again on the next lookup).
void reload();

} // namespace DesktopEntries
