/*
 * Starts Larkspan on a private data folder and checks what it does with its store there. In an
 * empty folder it must create clip.db and the blobs folder with the expected schema and access
 * rights; where a plain file stands in the place of its folder, it must show an alert and end
 * after Return. Each test prepares its folder and passes it as XDG_DATA_HOME before start(), since
 * a process gets its environment when it is created. The results are read from outside with
 * sqlite3, stat and xdotool.
 */
#include "Shared/AppPaths.h"
#include "support/Desktop.h"
#include "support/ForeignGrab.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <csignal>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace {

// A failing sqlite3 is recorded as a test failure, but the output is still returned and the test
// goes on. That also holds for calls made from a waiting loop.
QString sqlite(const QString& db, const QString& sql) {
    const auto result = Desktop::run(QStringLiteral("sqlite3"), {QStringLiteral("-cmd"), QStringLiteral(".timeout 5000"), db, sql});
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    return QString::fromUtf8(result.out).trimmed();
}

// The mask drops the file type and keeps the permission bits: a regular file's 0100600 becomes
// 0600. A path that cannot be read gives -1, which equals no mode.
int modeOf(const QString& path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

// A private data folder for one start.
QString freshDataHome(const QString& name) {
    // Removes what an earlier run left, so that the store is really created anew.
    const QString path = QDir::homePath() + QStringLiteral("/data-") + name;
    QDir(path).removeRecursively();
    EXPECT_TRUE(QDir().mkpath(path));
    return path;
}

// xdotool takes the name as a regular expression and, without --onlyvisible, also finds hidden
// windows. It prints one id per line; no match gives an empty list.
QStringList windowsNamed(const QString& name) {
    const auto result =
        Desktop::run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--name"), name});
    return QString::fromUtf8(result.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

} // namespace

TEST(StoreLaunch, FreshStartCreatesTheStoreWithItsSchema) {
    const QString dataHome = freshDataHome(QStringLiteral("fresh"));
    // Built with the same AppPaths functions as the program's own code, so the test looks in the
    // folder that fits the kind of build.
    const QString root = dataHome + QLatin1Char('/') + AppPaths::folderName(AppPaths::isDevBuild());
    const QString db = root + QStringLiteral("/clip.db");
    LarkspanProcess larkspan;
    larkspan.setEnvironment(QStringLiteral("XDG_DATA_HOME"), dataHome);
    ASSERT_TRUE(larkspan.start());
    // The file must exist before sqlite3 is run, because sqlite3 could otherwise create an empty
    // database itself.
    ASSERT_TRUE(Desktop::waitUntil(
        [&] { return QFileInfo::exists(db) && sqlite(db, "PRAGMA user_version;") == "3"; }, 10000))
        << larkspan.log().toStdString();
    EXPECT_TRUE(larkspan.isRunning()) << larkspan.log().toStdString();

    // Writes each column as name, type, not-null flag, default and key position: "preview TEXT 1
    // '' 0" is a required text with an empty default, outside the key. ifnull is needed because
    // joining with NULL gives NULL, and group_concat would then leave out each column that has no
    // default.
    EXPECT_EQ(sqlite(db, "SELECT group_concat(name || ' ' || type || ' ' || \"notnull\" || ' ' || "
                         "ifnull(dflt_value, '-') || "
                         "' ' || pk, '|') FROM pragma_table_info('clip_item');"),
              QStringLiteral(
                  "id TEXT 1 - 1|kind INTEGER 1 - 0|preview TEXT 1 '' 0|payload_path TEXT 1 - 0|"
                  "thumb_path TEXT 0 - 0|content_hash TEXT 1 - 0|byte_size INTEGER 1 0 0|"
                  "source_app TEXT 0 - 0|created_at REAL 1 - 0|pinned INTEGER 1 0 0|ocr_text TEXT 1 '' 0"));
    // Compares the stored statement character by character, so even a changed line break or space
    // fails here.
    EXPECT_EQ(
        sqlite(db, "SELECT sql FROM sqlite_master WHERE name = 'clip_fts';"),
        QStringLiteral("CREATE VIRTUAL TABLE clip_fts\nUSING fts5(item_id UNINDEXED, preview, ocr_text, "
                       "tokenize='trigram')"));
    EXPECT_EQ(sqlite(db,
                     "SELECT group_concat(sql, '|') FROM sqlite_master WHERE name IN ('idx_clip_created', "
                     "'idx_clip_hash') ORDER BY name;"),
              QStringLiteral("CREATE INDEX idx_clip_created ON clip_item(created_at DESC)|"
                             "CREATE INDEX idx_clip_hash ON clip_item(content_hash)"));
    // Write-ahead logging is recorded in the database file, so this separate connection sees the
    // mode that Larkspan set.
    EXPECT_EQ(sqlite(db, "PRAGMA journal_mode;"), QStringLiteral("wal"));
    EXPECT_TRUE(QFileInfo(root + QStringLiteral("/blobs")).isDir());
    EXPECT_EQ(modeOf(root), 0700);
    EXPECT_EQ(modeOf(root + QStringLiteral("/blobs")), 0700);
    EXPECT_EQ(modeOf(db), 0600);

    larkspan.signal(SIGTERM);
    EXPECT_TRUE(larkspan.waitForExit(5000));
}

TEST(StoreLaunch, DataFolderThatIsAFileShowsTheFatalAlertAndQuits) {
    const QString dataHome = freshDataHome(QStringLiteral("blocked"));
    const QString root = dataHome + QLatin1Char('/') + AppPaths::folderName(AppPaths::isDevBuild());
    {
        // The inner block closes the file, and so writes its content out, before Larkspan starts.
        QFile file(root);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("not a folder");
    }
    LarkspanProcess larkspan;
    larkspan.setEnvironment(QStringLiteral("XDG_DATA_HOME"), dataHome);
    ASSERT_TRUE(larkspan.start());
    QStringList alerts;
    // The condition also stores the ids it finds; they are used below to compare windows and to
    // activate the alert.
    ASSERT_TRUE(Desktop::waitUntil(
        [&] { return !(alerts = windowsNamed(QStringLiteral("Larkspan启动失败"))).isEmpty(); }, 10000))
        << larkspan.log().toStdString();
    ASSERT_EQ(alerts.size(), 1);
    // A window can be listed before it is painted; the pause is for the screenshot.
    QThread::msleep(300);
    const QString shot = QDir::homePath() + QStringLiteral("/store-launch-alert.png");
    Desktop::grabScreen(shot);
    std::printf("alert screenshot: %s\n", qPrintable(shot));

    // Nothing else was started: the alert is the process's only window.
    const auto own =
        Desktop::run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                 QStringLiteral("--pid"), QString::number(larkspan.pid())});
    EXPECT_EQ(QString::fromUtf8(own.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts), alerts);
    EXPECT_TRUE(larkspan.isRunning());
    {
        // The hot keys it held from the start of the launch went with the store: another
        // application can take the history key (Super+Shift+V) while the alert is up.
        ForeignGrab history(9, 0x300);
        EXPECT_EQ(history.status(), 0);
    }

    // --sync waits until the alert is active, so that Return reaches it and no other window.
    Desktop::run(QStringLiteral("xdotool"),
                 {QStringLiteral("windowactivate"), QStringLiteral("--sync"), alerts.first()});
    Desktop::run(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Return")});
    ASSERT_TRUE(larkspan.waitForExit(5000)) << "Return did not end the process";
    EXPECT_EQ(larkspan.exitStatus(), QProcess::NormalExit);
    // Confirming the alert counts as an orderly end, so the code is 0 although the launch failed.
    EXPECT_EQ(larkspan.exitCode(), 0) << larkspan.log().toStdString();
    // The file is left as it was; no store was made anywhere.
    EXPECT_TRUE(QFileInfo(root).isFile());
    // Checks that the store was not put directly into the data home instead.
    EXPECT_FALSE(QFileInfo::exists(dataHome + QStringLiteral("/clip.db")));
}
