#pragma once

#include <QString>

#include <optional>

// The login item: an XDG autostart entry "$XDG_CONFIG_HOME/autostart/<bundle id>.desktop".
class LaunchAtLogin {
public:
    LaunchAtLogin() = delete;

    enum class Status { notRegistered, enabled };

    static Status status();
    // Switches the login item; the error's description on failure.
    static std::optional<QString> set(bool enabled);

    // An existing entry starts the running bundle: after an update moved Larkspan, the entry
    // follows it. Answers whether the entry was rewritten.
    static bool followRunningBundle();

    static QString entryPath();
    // The Exec value for a program path, quoted by the Desktop Entry rules; none when the
    // path holds control characters.
    static std::optional<QString> execLine(const QString& program);
};
