/*
 * Checks that the version follows from where the executable lies, which takes a process started
 * from a bundle folder. The second test places this same program in such a folder, writes a
 * different Info.ini for each row and runs the first test in a child process. It then reads the
 * version from the child's output, so the first test's name and printed text have to match what
 * the second one expects.
 */
#include "Shared/UpdateChecker.h"

#include "support/Desktop.h"
#include "support/TestEnvironment.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>

#include <unistd.h>

// The version is read from share/larkspan/Info.ini beside the executable's folder: this
// program, linked into a bundle layout of its own, runs this test alone and reports it.
TEST(UpdateCheckerVersion, ReportsTheRunningBundlesVersion) {
    // The brackets keep an empty version visible and mark where the pattern below begins and ends.
    std::printf("current version: [%s]\n", qPrintable(UpdateChecker::currentVersion()));
}

TEST(UpdateCheckerVersion, FallsBackToZeroWhenInfoIniIsMissingOrEmpty) {
    const QString bundle = TestEnvironment::makeFolder(QStringLiteral("version-bundle"));
    ASSERT_TRUE(QDir().mkpath(bundle + QStringLiteral("/bin")));
    ASSERT_TRUE(QDir().mkpath(bundle + QStringLiteral("/share/larkspan")));
    const QString self = QCoreApplication::applicationFilePath();
    const QString copy = bundle + QStringLiteral("/bin/") + QFileInfo(self).fileName();
    // A hard link keeps its own path in /proc/self/exe; a copy where linking is not possible.
    if (::link(QFile::encodeName(self).constData(), QFile::encodeName(copy).constData()) != 0)
        ASSERT_TRUE(QFile::copy(self, copy));
    const QString info = bundle + QStringLiteral("/share/larkspan/Info.ini");

    struct Row {
        const char* name;
        std::optional<QByteArray> file; // none: no Info.ini
        QString version;
    };
    const Row rows[] = {
        {"a version", QByteArray("[Bundle]\nShortVersionString=1.4.2\n"), QStringLiteral("1.4.2")},
        {"no Info.ini", std::nullopt, QStringLiteral("0.0.0")},
        {"an empty Info.ini", QByteArray(), QStringLiteral("0.0.0")},
        {"an empty version", QByteArray("[Bundle]\nShortVersionString=\n"), QStringLiteral("0.0.0")},
        {"another section only", QByteArray("[Other]\nShortVersionString=9.9\n"), QStringLiteral("0.0.0")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Clears the file of the row before, so the row without one really has none.
        QFile::remove(info);
        // The file is closed at the end of this block, before the child reads it.
        if (row.file) {
            QFile file(info);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(*row.file);
        }
        // Without the filter the child would run this test too and start children of its own.
        const auto result = Desktop::run(
            copy, {QStringLiteral("--gtest_filter=UpdateCheckerVersion.ReportsTheRunningBundlesVersion")},
            60000);
        ASSERT_EQ(result.exitCode, 0) << result.err.constData();
        const auto match = QRegularExpression(QStringLiteral("current version: \\[(.*)\\]"))
                               .match(QString::fromUtf8(result.out));
        ASSERT_TRUE(match.hasMatch()) << result.out.constData();
        EXPECT_EQ(match.captured(1), row.version);
    }
}
