/*
 * Copies stored preferences from the legacy domain into the current one and then sets a flag that
 * ends later runs at their first test.
 */
#include "Shared/SettingsMigrator.h"

#include "Platform/Bundle.h"
#include "Platform/Log.h"
#include "Platform/UserDefaults.h"

void SettingsMigrator::runIfNeeded() { run(UserDefaults::standard(), Bundle::identifier()); }

QString SettingsMigrator::legacyDomain(const QString& bundleId) {
    // A bundle id ending in ".dev" reads the legacy ".dev" domain, so the two kinds of
    // installation keep their preferences apart.
    return bundleId.endsWith(QStringLiteral(".dev")) ? QStringLiteral("com.corvo.wrenfold.dev")
                                                      : QStringLiteral("com.corvo.wrenfold");
}

void SettingsMigrator::run(UserDefaults& standard, const QString& bundleId) {
    if (standard.boolValue(flagKey))
        return;
    if (bundleId.isEmpty())
        return;
    const QString legacy = legacyDomain(bundleId);
    if (legacy == bundleId)
        return;
    const std::optional<QVariantMap> values = UserDefaults::persistentDomain(legacy);
    if (!values) {
        // Leave the flag unset: a repaired file is still migrated by a later start.
        Log::line(u"[Larkspan] 偏好迁移跳过：%@", {UserDefaults::filePath(legacy)});
        return;
    }
    int copied = 0;
    for (auto it = values->begin(); it != values->end(); ++it) {
        // A value already stored under the new id wins over the legacy one.
        if (it.key() == flagKey || standard.hasStoredValue(it.key()))
            continue;
        standard.set(it.key(), it.value());
        ++copied;
    }
    // Set even when nothing was copied, so an empty legacy domain is not read again.
    standard.set(flagKey, true);
    if (copied > 0)
        Log::line(u"[Larkspan] 偏好迁移完成：%@ → %@，%d 项", {legacy, bundleId, QString::number(copied)});
}
