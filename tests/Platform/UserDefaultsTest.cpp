/*
 * Checks settings stored per domain: the fallback to registered defaults, the file a domain lives
 * in, reading the whole content of another domain, and the round trip of each tested type through
 * a second process. The round trip is split over two tests: the first writes the values and
 * launches this same executable with a filter that picks the disabled second one, which reads them
 * back. Both share the domain and date constants, so a change to a written value needs the same
 * change in the reader.
 */
#include "Platform/UserDefaults.h"
#include "support/Desktop.h"
#include "support/TestEnvironment.h"

#include <QCoreApplication>
#include <QDir>
#include <QTimeZone>
#include <QFile>

#include <gtest/gtest.h>

namespace {
const QString kDomain = QStringLiteral("test.defaults.roundtrip");
// The odd 123 ms make the reader's comparison fail if the stored form keeps only whole seconds.
const QDateTime kDate = QDateTime::fromMSecsSinceEpoch(1765000000123, Qt::UTC);
} // namespace

TEST(UserDefaults, RegisteredValuesAnswerUntilSomethingIsStored) {
    UserDefaults d(QStringLiteral("test.defaults.registered"));
    d.registerDefaults({{"a.flag", true}, {"a.count", 500}});
    EXPECT_TRUE(d.boolValue("a.flag"));
    EXPECT_EQ(d.integer("a.count"), 500);
    // A registered default answers reads but does not count as stored.
    EXPECT_FALSE(d.hasStoredValue("a.count"));
    d.set("a.count", 7);
    EXPECT_EQ(d.integer("a.count"), 7);
    // Removing the stored 7 uncovers the registered 500 again.
    d.remove("a.count");
    EXPECT_EQ(d.integer("a.count"), 500);
    EXPECT_FALSE(d.string("missing").has_value());
    EXPECT_FALSE(d.date("missing").has_value());
}

// Writes every type, then reads it back in a fresh process.
TEST(UserDefaults, TypedValuesSurviveARestart) {
    {
        // The inner scope destroys the writer before the child process opens the same domain.
        UserDefaults d(kDomain);
        d.set("bool.true", true);
        d.set("bool.false", false);
        d.set("int", 42);
        d.set("int.negative", -3);
        d.set("string", QStringLiteral("路径 with, comma"));
        // Text that looks like a boolean has to come back as text.
        d.set("string.true", QStringLiteral("true"));
        d.set("list.many", QStringList{"a", "b c", "中"});
        // Lists of one element and of none are the ones a text format can confuse with a plain
        // string or a missing value, so the reader also checks that an absent list gives no value.
        d.set("list.one", QStringList{"only"});
        d.set("list.empty", QStringList{});
        d.set("date", kDate);
        d.set("dict", QVariantMap{{"history", "9:768"}, {"region", "19:4608"}});
    }
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The reader can only pass if the child resolves the domain to the same file that was written
    // here.
    env.insert("LARKSPAN_TEST_KEEP_HOME", "1");
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {"--gtest_also_run_disabled_tests", "--gtest_filter=UserDefaults.DISABLED_ReadBackInFreshProcess"});
    ASSERT_TRUE(child.waitForFinished(30000));
    const QByteArray out = child.readAll();
    EXPECT_EQ(child.exitCode(), 0) << out.toStdString();
    // A filter that matches no test also exits with 0, so the output has to show that one test
    // really ran.
    EXPECT_TRUE(out.contains("[  PASSED  ] 1 test")) << out.toStdString();
}

// Disabled so that a normal run skips it: its values exist only after TypedValuesSurviveARestart
// has written them.
TEST(UserDefaults, DISABLED_ReadBackInFreshProcess) {
    UserDefaults d(kDomain);
    EXPECT_TRUE(d.boolValue("bool.true"));
    EXPECT_FALSE(d.boolValue("bool.false"));
    EXPECT_TRUE(d.hasStoredValue("bool.false"));
    EXPECT_EQ(d.integer("int"), 42);
    EXPECT_EQ(d.strictInteger("int"), 42);
    EXPECT_EQ(d.integer("int.negative"), -3);
    EXPECT_EQ(d.string("string"), QStringLiteral("路径 with, comma"));
    EXPECT_EQ(d.string("string.true"), QStringLiteral("true"));
    EXPECT_EQ(d.stringList("list.many"), (QStringList{"a", "b c", "中"}));
    EXPECT_EQ(d.stringList("list.one"), QStringList{"only"});
    EXPECT_EQ(d.stringList("list.empty"), QStringList{});
    EXPECT_FALSE(d.stringList("list.absent").has_value());
    ASSERT_TRUE(d.date("date").has_value());
    EXPECT_EQ(d.date("date")->toMSecsSinceEpoch(), kDate.toMSecsSinceEpoch());
    EXPECT_EQ(d.dictionary("dict"), (QVariantMap{{"history", "9:768"}, {"region", "19:4608"}}));
}

TEST(UserDefaults, PersistentDomainOfAnotherApplication) {
    const QString absent = QStringLiteral("test.other.absent");
    // A domain without a file is an empty map, while one that cannot be read gives no value, so a
    // caller can tell the two apart.
    EXPECT_EQ(UserDefaults::persistentDomain(absent), QVariantMap{});

    const QString broken = QStringLiteral("test.other.folder");
    QDir().mkpath(UserDefaults::filePath(broken)); // a folder where the file should be
    EXPECT_FALSE(UserDefaults::persistentDomain(broken).has_value());

    {
        UserDefaults other(QStringLiteral("test.other.present"));
        other.set("k", 1);
        other.set("group/inner", QStringLiteral("v"));
    }
    const auto values = UserDefaults::persistentDomain(QStringLiteral("test.other.present"));
    ASSERT_TRUE(values.has_value());
    // QVariantMap sorts its keys, so the group comes before k although it was written second. The
    // key with a slash stays one flat key and does not become a nested map.
    EXPECT_EQ(values->keys(), (QStringList{"group/inner", "k"}));
}

TEST(UserDefaults, FileLivesUnderXdgConfigHome) {
    EXPECT_EQ(UserDefaults::filePath("ink.moro.larkspan"),
              qEnvironmentVariable("XDG_CONFIG_HOME") + "/ink.moro.larkspan.conf");
    UserDefaults d(QStringLiteral("test.defaults.file"));
    d.set("x", 1);
    EXPECT_TRUE(QFile::exists(UserDefaults::filePath("test.defaults.file")));
}
