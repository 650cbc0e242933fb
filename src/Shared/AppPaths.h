#pragma once

#include <QString>

// Larkspan's folders: the history store's folder under the XDG data home and the default
// screenshot folder under the XDG pictures folder. A legacy "Wrenfold" folder is moved to
// the new name the first time a folder is asked for.
class AppPaths {
public:
    AppPaths() = delete;

    static bool isDevBuild();
    static bool isDevBuild(const QString& bundleId);

    static QString applicationSupportParent();
    static QString picturesParent();

    // Computed once per process.
    static QString applicationSupport();
    static QString pictures();

    // Larkspan's folder inside parent: "Larkspan" ("Larkspan Dev" in a development build),
    // or the legacy folder when moving it failed. Creates no folder.
    static QString adopt(const QString& parent);
    static QString adopt(const QString& parent, bool devBuild);

    // The path with the home folder written "~", only when the home folder is the whole path
    // or is followed by "/" in it.
    static QString displayPath(const QString& path);
    static QString displayPath(const QString& path, const QString& home);

    static QString folderName(bool devBuild);
    static QString legacyFolderName();
};
