#pragma once

#include <QString>

#include <optional>

// Identity of the running application.
namespace Bundle {

// "ink.moro.larkspan", or "ink.moro.larkspan.dev" in a development build.
QString identifier();

// The version string of this build.
QString version();

// The running bundle: the folder that holds bin/ with the running executable.
QString rootPath();

// The bundle that holds an executable: the folder above its bin/ folder.
QString rootPathOf(const QString& executable);

// The bundle's short version string from "share/larkspan/Info.ini" beside bin/, when present.
std::optional<QString> shortVersionString();

// Absolute path of the running executable.
QString executablePath();

// Absolute path of the executable of another process, empty when unknown.
QString executablePathOf(qint64 pid);

} // namespace Bundle
