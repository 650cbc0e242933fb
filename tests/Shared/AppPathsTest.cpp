/*
 * Checks how the application's folders are chosen, using real folders on disk. The table test
 * prepares a parent folder, runs AppPaths::adopt() on it and compares the returned path, the log
 * lines and the marker files left behind. The failure test does the same in a forked child that
 * has no right to rename. The remaining tests cover the parent folders, the development build id
 * and the shortening of paths for display.
 */
#include "Shared/AppPaths.h"
#include "support/TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
// legacy and current say whether Wrenfold and Larkspan exist under the parent before adopt() runs.
struct AdoptCase {
    const char* name;
    bool legacy;
    bool current;
    bool devBuild;
    QString expectedFolder;
    QStringList expectedLog; // %P stands for the parent folder
};

// The marker file later shows which folder's contents survived. A failed ASSERT_TRUE leaves only
// this function, and the calling test goes on.
void touchFolder(const QString& path, const QString& marker) {
    QDir().mkpath(path);
    QFile f(path + "/" + marker);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
}
} // namespace

TEST(AppPaths, AdoptTable) {
    const AdoptCase cases[] = {
        {"neither", false, false, false, "Larkspan", {}},
        {"only legacy is moved", true, false, false, "Larkspan",
         {"[Larkspan] 目录改名：%P/Wrenfold → %P/Larkspan"}},
        {"both present keeps current", true, true, false, "Larkspan", {}},
        {"only current", false, true, false, "Larkspan", {}},
        {"development build never moves", true, false, true, "Larkspan Dev", {}},
    };
    for (const AdoptCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows rely on a parent without leftovers: an old Larkspan folder would turn "only
        // legacy" into "both present".
        const QString parent = TestEnvironment::makeFolder("adopt");
        if (c.legacy)
            touchFolder(parent + "/Wrenfold", "legacy");
        if (c.current)
            touchFolder(parent + "/Larkspan", "current");
        LogCapture log;
        const QString result = AppPaths::adopt(parent, c.devBuild);
        EXPECT_EQ(result, parent + "/" + c.expectedFolder);
        QStringList expected;
        for (QString line : c.expectedLog)
            expected << line.replace("%P", parent);
        EXPECT_EQ(log.lines(), expected);
        // The marker must have travelled with the folder, which tells a move from a newly created
        // empty Larkspan.
        if (c.legacy && c.expectedFolder == "Larkspan" && !c.current) {
            EXPECT_TRUE(QFile::exists(parent + "/Larkspan/legacy"));
            EXPECT_FALSE(QFileInfo::exists(parent + "/Wrenfold"));
        }
        if (c.legacy && c.current) {
            EXPECT_TRUE(QFile::exists(parent + "/Wrenfold/legacy"));
            EXPECT_TRUE(QFile::exists(parent + "/Larkspan/current"));
        }
        EXPECT_FALSE(c.devBuild && QFileInfo::exists(parent + "/Larkspan Dev")) << "adopt creates no folder";
    }
}

// The move fails when the parent folder refuses the rename; the legacy folder stays in use.
TEST(AppPaths, AdoptReportsFailedMoveAndKeepsLegacy) {
    // mkdtemp() replaces the X characters in place, so tmpl holds the real path from here on.
    QByteArray tmpl = QDir::tempPath().toLocal8Bit() + "/larkspan-adopt-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const QString parent = QString::fromLocal8Bit(tmpl);
    // The legacy folder has to be made before the parent loses its write permission, which a
    // rename inside it needs.
    touchFolder(parent + "/Wrenfold", "legacy");
    ::chmod(tmpl.constData(), 0555);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Giving up root cannot be undone within a process, so a child does it and reports through the
    // pipe. The parent process keeps its rights for restoring the mode and removing the folder.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Root ignores folder modes; give up privileges so the refusal is real.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(3);
        LogCapture log;
        const QString result = AppPaths::adopt(parent, false);
        // The child sends the result on the first line and the log after it, so one log line gives
        // the two lines expected below. A child that left with code 3 sends nothing, and splitting
        // the empty text gives one element.
        const QByteArray out = (result + "\n" + log.lines().join("\n")).toUtf8();
        (void)!::write(fds[1], out.constData(), size_t(out.size()));
        ::_exit(0);
    }
    ::close(fds[1]);
    QByteArray out;
    char buf[4096];
    // The loop ends at end of file, which comes only because the parent closed its own write end
    // first.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        out.append(buf, n);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::chmod(tmpl.constData(), 0755);
    const QStringList lines = QString::fromUtf8(out).split('\n');
    ASSERT_EQ(lines.size(), 2) << out.toStdString();
    EXPECT_EQ(lines[0], parent + "/Wrenfold");
    EXPECT_EQ(lines[1], "[Larkspan] 目录改名失败，继续用 " + parent + "/Wrenfold：Permission denied");
    EXPECT_TRUE(QFile::exists(parent + "/Wrenfold/legacy"));
    EXPECT_FALSE(QFileInfo::exists(parent + "/Larkspan"));
    QDir(parent).removeRecursively();
}

TEST(AppPaths, ParentsFollowXdgFolders) {
    EXPECT_EQ(AppPaths::applicationSupportParent(), qEnvironmentVariable("XDG_DATA_HOME"));
    EXPECT_EQ(AppPaths::picturesParent(), QDir::homePath() + "/Pictures");
    EXPECT_FALSE(AppPaths::isDevBuild(QString()));
    EXPECT_TRUE(AppPaths::isDevBuild("ink.moro.larkspan.dev"));
    EXPECT_FALSE(AppPaths::isDevBuild("ink.moro.larkspan"));
}

namespace {
struct DisplayPathCase {
    const char* name;
    QString path;
    QString home;
    QString expected;
};

class DisplayPath : public ::testing::TestWithParam<DisplayPathCase> {};

// A common prefix is not enough: "/home/alex/shots" starts with "/home/al", but the next character
// is not a slash, so the path stays whole. With "/" as home nothing is shortened.
TEST_P(DisplayPath, WritesTheHomeFolderAsTildeOnlyAtAFolderBoundary) {
    EXPECT_EQ(AppPaths::displayPath(GetParam().path, GetParam().home), GetParam().expected);
}

// The row names become test names, which may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, DisplayPath,
                         ::testing::Values(DisplayPathCase{"InsideHome", "/home/al/Pictures/Larkspan",
                                                           "/home/al", "~/Pictures/Larkspan"},
                                           DisplayPathCase{"HomeItself", "/home/al", "/home/al", "~"},
                                           DisplayPathCase{"LongerNameSharingThePrefix", "/home/alex/shots",
                                                           "/home/al", "/home/alex/shots"},
                                           DisplayPathCase{"OutsideHome", "/srv/shots", "/home/al",
                                                           "/srv/shots"},
                                           DisplayPathCase{"RootAsHome", "/srv/shots", "/", "/srv/shots"}),
                         [](const auto& info) { return std::string(info.param.name); });
} // namespace
