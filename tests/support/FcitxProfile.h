#pragma once

#include <QDir>
#include <QFile>
#include <QStandardPaths>

// Writes Fcitx 5's profile into this process's configuration folder: one group with two
// keyboard input methods, US first. False when it cannot be written.
inline bool writeFcitxProfile() {
    static const char profile[] = R"([Groups/0]
Name=Default
Default Layout=us
DefaultIM=keyboard-us

[Groups/0/Items/0]
Name=keyboard-us
Layout=

[Groups/0/Items/1]
Name=keyboard-de
Layout=

[GroupOrder]
0=Default
)";
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/fcitx5";
    QDir().mkpath(config);
    QFile file(config + "/profile");
    return file.open(QIODevice::WriteOnly) && file.write(profile) == qint64(sizeof profile - 1);
}
