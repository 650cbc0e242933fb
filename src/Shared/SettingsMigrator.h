#pragma once

#include <QString>

class UserDefaults;

// Copies the legacy installation's preferences into Larkspan's user defaults, once per user.
class SettingsMigrator {
public:
    SettingsMigrator() = delete;

    static inline const QString flagKey = QStringLiteral("migration.fromLegacyBundle.v1");

    static void runIfNeeded();
    static void run(UserDefaults& standard, const QString& bundleId);

    static QString legacyDomain(const QString& bundleId);
};
