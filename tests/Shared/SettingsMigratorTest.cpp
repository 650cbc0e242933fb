/*
 * Runs the preference migration once per table row, each in a config folder of its own, and
 * compares the log, the completion flag and the resulting values. A row first prepares the legacy
 * domain's file, then seeds the current store, then calls run. The config variable has to be set
 * before a store is opened, because it decides where the files lie. The flag stays unset in rows
 * where the migration did not apply or has to be retried.
 */
#include "Shared/SettingsMigrator.h"
#include "Platform/UserDefaults.h"
#include "support/TestEnvironment.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace {
// Empty is a file of zero bytes; Damaged is a folder standing where the file should be.
enum class Legacy { Absent, Empty, Values, Damaged };

// In expectedLog, %C stands for the row's config folder, which is known only at run time.
struct MigrationCase {
    const char* name;
    QString bundleId;
    bool flagAlreadySet;
    Legacy legacy;
    QVariantMap stored;  // already in Larkspan's defaults
    bool expectFlag;
    QVariantMap expectedValues;
    QStringList expectedLog;
};

// Four entries, yet a full copy is logged as three: the migration entry is not counted.
const QVariantMap kLegacyValues{
    {"paused", true},
    {"retention.maxItems", 100},
    {"migration.fromLegacyBundle.v1", false},
    {"hotkey/history", QStringLiteral("9:768")}, // a group key
};
} // namespace

TEST(SettingsMigrator, Table) {
    // In the row that copies missing keys, the stored 200 wins over the legacy 100, so two items
    // are copied instead of three.
    const MigrationCase cases[] = {
        {"flag set", "ink.moro.larkspan", true, Legacy::Values, {}, true, {}, {}},
        {"no identifier", "", false, Legacy::Values, {}, false, {}, {}},
        {"identifier equals legacy domain", "com.corvo.wrenfold", false, Legacy::Values, {}, false, {}, {}},
        {"legacy absent", "ink.moro.larkspan", false, Legacy::Absent, {}, true, {}, {}},
        {"legacy empty", "ink.moro.larkspan", false, Legacy::Empty, {}, true, {}, {}},
        {"copies missing keys only", "ink.moro.larkspan", false, Legacy::Values, {{"retention.maxItems", 200}}, true,
         {{"paused", true}, {"retention.maxItems", 200}, {"hotkey/history", "9:768"}},
         {"[Larkspan] 偏好迁移完成：com.corvo.wrenfold → ink.moro.larkspan，2 项"}},
        {"development build reads the .dev domain", "ink.moro.larkspan.dev", false, Legacy::Values, {}, true,
         {{"paused", true}, {"retention.maxItems", 100}},
         {"[Larkspan] 偏好迁移完成：com.corvo.wrenfold.dev → ink.moro.larkspan.dev，3 项"}},
        {"damaged legacy file is skipped and retried later", "ink.moro.larkspan", false, Legacy::Damaged, {}, false, {},
         {"[Larkspan] 偏好迁移跳过：%C/com.corvo.wrenfold.conf"}},
    };
    for (const MigrationCase& c : cases) {
        SCOPED_TRACE(c.name);
        const QString config = TestEnvironment::makeFolder("config");
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(config));
        // A .dev identifier leads to the legacy domain's .dev twin.
        const QString legacyDomain = SettingsMigrator::legacyDomain(c.bundleId);
        switch (c.legacy) {
        case Legacy::Absent:
            break;
        case Legacy::Empty: {
            QFile f(UserDefaults::filePath(legacyDomain));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            break;
        }
        case Legacy::Values: {
            // This store goes out of scope before run opens the domain.
            UserDefaults legacy(legacyDomain);
            for (auto it = kLegacyValues.begin(); it != kLegacyValues.end(); ++it)
                legacy.set(it.key(), it.value());
            break;
        }
        case Legacy::Damaged:
            // A folder at the file's path cannot be read as a settings file.
            QDir().mkpath(UserDefaults::filePath(legacyDomain));
            break;
        }
        // Without an identifier the store still needs a name; run receives the empty one.
        const QString domain = c.bundleId.isEmpty() ? QStringLiteral("empty.identifier") : c.bundleId;
        {
            UserDefaults standard(domain);
            if (c.flagAlreadySet)
                standard.set(SettingsMigrator::flagKey, true);
            for (auto it = c.stored.begin(); it != c.stored.end(); ++it)
                standard.set(it.key(), it.value());
            // Created after the seeding, so only what run logs is compared.
            LogCapture log;
            SettingsMigrator::run(standard, c.bundleId);
            QStringList expectedLog;
            for (QString line : c.expectedLog)
                expectedLog << line.replace("%C", config);
            EXPECT_EQ(log.lines(), expectedLog);
            EXPECT_EQ(standard.boolValue(SettingsMigrator::flagKey), c.expectFlag);
            // Values are compared as text, so a number read back as the string "100" still
            // matches. Keys outside the expected map are not looked at.
            for (auto it = c.expectedValues.begin(); it != c.expectedValues.end(); ++it)
                EXPECT_EQ(standard.object(it.key()).toString(), it.value().toString()) << it.key().toStdString();
            // Holds for the two rows that really copied something.
            if (c.legacy == Legacy::Values && !c.flagAlreadySet && c.expectFlag) {
                // A second run copies and logs nothing.
                LogCapture again;
                SettingsMigrator::run(standard, c.bundleId);
                EXPECT_TRUE(again.lines().isEmpty());
            }
        }
        // Nothing lost: the legacy file itself is never touched.
        if (c.legacy == Legacy::Values) {
            EXPECT_EQ(UserDefaults::persistentDomain(legacyDomain)->size(), kLegacyValues.size());
        }
    }
}
