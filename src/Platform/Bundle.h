#pragma once

#include <QString>

// Identity of the running application.
namespace Bundle {

// "ink.moro.larkspan", or "ink.moro.larkspan.dev" in a development build.
QString identifier();

// The version string of this build.
QString version();

// Absolute path of the running executable.
QString executablePath();

// Absolute path of the executable of another process, empty when unknown.
QString executablePathOf(qint64 pid);

} // namespace Bundle
