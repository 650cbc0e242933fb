#pragma once

#include "Shared/UpdateManifest.h"

#include <QString>

#include <optional>
#include <variant>

// Takes the bundle out of a verified archive into a private staging folder, and judges whether a
// folder is a bundle an install can use. The staging runs on a worker thread of the shared pool
// and blocks it while the archive is extracted and copied; the checks are plain functions, also
// used on the main thread at launch. Nothing here touches a widget or an installer.
namespace UpdateStaging {

// A new random UUID in upper case: the mark of one install's files and folders.
QString newUUID();
// A folder only this user can enter (mode 0700); fails when the name is taken.
std::optional<UpdateFailure> makePrivateFolder(const QString& path);

// Extracts the archive into a private mount folder, copies the first bundle out of it into a
// private staging folder and removes the mount folder again. Answers the staged bundle.
std::variant<QString, UpdateFailure> stageApp(const QString& imagePath, const QString& tempFolder);

// A bundle the install can use: a regular executable bin/larkspan, share/larkspan/Info.ini, and
// no link that leads outside it.
bool isCompleteBundle(const QString& bundle);
// Why a bundle is not complete, in a few words for the log; none when it is.
std::optional<QString> bundleFault(const QString& bundle);
// An installed Larkspan: a folder with bin/larkspan and share/larkspan/Info.ini.
bool isInstalledBundle(const QString& bundle);

} // namespace UpdateStaging
