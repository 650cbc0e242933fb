#pragma once

#include "support/Desktop.h"

#include <QtGlobal>

// Enables IBus's US and German keyboard engines for the daemons this process starts. The enabled
// engines are a desktop setting; without a settings service, a key file holds it. False when it
// cannot be set.
inline bool preloadIBusEngines() {
    qputenv("GSETTINGS_BACKEND", "keyfile");
    return Desktop::run("gsettings", {"set", "org.freedesktop.ibus.general", "preload-engines",
                                      "['xkb:us::eng', 'xkb:de::deu']"})
               .exitCode == 0;
}
