#include "Platform/Bundle.h"
#include "Shared/AppPaths.h"
#include "support/Desktop.h"

#include <QDir>
#include <QFile>
#include <QThread>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

TEST(Launch, SecondInstanceGivesWayAndFirstKeepsRunning) {
    LarkspanProcess first;
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(first.waitUntilReady()) << first.log().toStdString();

    LarkspanProcess second;
    ASSERT_TRUE(second.start());
    ASSERT_TRUE(second.waitForExit(15000)) << "second instance did not give way";
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    const QString expected = QStringLiteral("[Larkspan] 已有实例在运行（pid %1, %2），本次启动退场")
                                 .arg(first.pid())
                                 .arg(Bundle::rootPathOf(LarkspanProcess::binary()));
    EXPECT_TRUE(second.log().split('\n').contains(expected)) << second.log().toStdString();

    QThread::msleep(300);
    EXPECT_TRUE(first.isRunning());

    // A crash leaves no stale lock: the next start runs normally.
    first.signal(SIGKILL);
    ASSERT_TRUE(first.waitForExit(3000));
    LarkspanProcess third;
    ASSERT_TRUE(third.start());
    ASSERT_TRUE(third.waitUntilReady()) << third.log().toStdString();
    EXPECT_FALSE(third.log().contains("已有实例在运行"));

    // SIGTERM ends it through the normal quit path.
    third.signal(SIGTERM);
    ASSERT_TRUE(third.waitForExit(5000));
    EXPECT_EQ(third.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(third.exitCode(), 0) << third.log().toStdString();
}

namespace {

constexpr uid_t kOtherUser = 65534;

// A program other than Larkspan holding the lock.
std::unique_ptr<QProcess> g_holder;

// One way the lock can be unusable: how to set it up in a scratch folder, where the runtime
// folder points (empty: unset), and which path and reason the start-up error must name.
struct LockFault {
    const char* name;
    bool useRuntimeDir;
    void (*prepare)(const QString& runtime, const QString& fallback, const QString& lock);
    const char* reason;
};

QByteArray local(const QString& path) {
    return QFile::encodeName(path);
}

const LockFault kLockFaults[] = {
    {"SymlinkAtLock", true,
     [](const QString& runtime, const QString&, const QString& lock) {
         ASSERT_EQ(::symlink(local(runtime + "/elsewhere").constData(), local(lock).constData()), 0);
     },
     "是符号链接"},
    {"FolderAtLock", true,
     [](const QString&, const QString&, const QString& lock) { ASSERT_TRUE(QDir().mkdir(lock)); },
     "不是普通文件"},
    {"FifoAtLock", true,
     [](const QString&, const QString&, const QString& lock) {
         ASSERT_EQ(::mkfifo(local(lock).constData(), 0600), 0);
     },
     "不是普通文件"},
    {"LockOfAnotherUser", true,
     [](const QString&, const QString&, const QString& lock) {
         QFile file(lock);
         ASSERT_TRUE(file.open(QIODevice::WriteOnly));
         ASSERT_EQ(::fchown(file.handle(), kOtherUser, kOtherUser), 0);
     },
     "不属于当前用户"},
    {"FallbackFolderOfAnotherUser", false,
     [](const QString&, const QString& fallback, const QString&) {
         ASSERT_EQ(::mkdir(local(fallback).constData(), 0700), 0);
         ASSERT_EQ(::chown(local(fallback).constData(), kOtherUser, kOtherUser), 0);
     },
     "不属于当前用户"},
    {"FallbackFolderOpenToOthers", false,
     [](const QString&, const QString& fallback, const QString&) {
         ASSERT_EQ(::mkdir(local(fallback).constData(), 0700), 0);
         ASSERT_EQ(::chmod(local(fallback).constData(), 0755), 0);
     },
     "其他用户可以访问"},
    {"FallbackFolderIsSymlink", false,
     [](const QString& runtime, const QString& fallback, const QString&) {
         ASSERT_EQ(::symlink(local(runtime).constData(), local(fallback).constData()), 0);
     },
     "是符号链接"},
    {"FallbackFolderIsFile", false,
     [](const QString&, const QString& fallback, const QString&) {
         QFile file(fallback);
         ASSERT_TRUE(file.open(QIODevice::WriteOnly));
     },
     "不是目录"},
    {"LockHeldByAnotherProgram", true,
     [](const QString&, const QString&, const QString& lock) {
         g_holder = std::make_unique<QProcess>();
         g_holder->start(QStringLiteral("flock"), {lock, QStringLiteral("sleep"), QStringLiteral("60")});
         ASSERT_TRUE(g_holder->waitForStarted());
         ASSERT_TRUE(Desktop::waitUntil([&] { return QFile::exists(lock); }));
     },
     "被另一个程序占用"},
};

// A fresh runtime folder of the given mode, a temporary folder and a data home, under the test's
// home; fallback is where Larkspan makes its own folder when the runtime folder is not used: the
// "run" folder inside its data folder, never the shared temporary folder.
struct Scratch {
    Scratch(const QString& name, mode_t runtimeMode) {
        const QString root = QDir::homePath() + u'/' + name;
        QDir(root).removeRecursively();
        runtime = root + QStringLiteral("/run");
        temp = root + QStringLiteral("/tmp");
        QDir().mkpath(runtime);
        QDir().mkpath(temp);
        ::chmod(local(runtime).constData(), runtimeMode);
        dataHome = root + QStringLiteral("/data");
        const QString data = dataHome + u'/' + AppPaths::folderName(AppPaths::isDevBuild());
        QDir().mkpath(data);
        ::chmod(local(data).constData(), 0700);
        fallback = data + QStringLiteral("/run");
    }
    QString runtime;
    QString temp;
    QString dataHome;
    QString fallback;
};

class LockFaultTest : public testing::TestWithParam<LockFault> {};

} // namespace

TEST_P(LockFaultTest, IsAStartUpErrorNamingPathAndReason) {
    const LockFault& fault = GetParam();
    const Scratch scratch(QStringLiteral("lock-") + QString::fromLatin1(fault.name), 0700);
    const QString& runtime = scratch.runtime;
    const QString& temp = scratch.temp;
    const QString& fallback = scratch.fallback;
    const QString lockName = u'/' + Bundle::identifier() + QStringLiteral(".lock");
    fault.prepare(runtime, fallback, runtime + lockName);
    const QString named = fault.useRuntimeDir ? runtime + lockName : fallback;

    LarkspanProcess larkspan;
    larkspan.setEnvironment(QStringLiteral("XDG_RUNTIME_DIR"), fault.useRuntimeDir ? runtime : QString());
    larkspan.setEnvironment(QStringLiteral("TMPDIR"), temp);
    larkspan.setEnvironment(QStringLiteral("XDG_DATA_HOME"), scratch.dataHome);
    ASSERT_TRUE(larkspan.start());
    ASSERT_TRUE(larkspan.waitForExit(5000)) << "a start with an unusable lock kept running";
    EXPECT_EQ(larkspan.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(larkspan.exitCode(), 1);
    const QString expected = QStringLiteral("[Larkspan] 无法使用单实例锁 %1：%2，本次启动退场")
                                 .arg(named, QString::fromUtf8(fault.reason));
    const QStringList lines = larkspan.log().split('\n', Qt::SkipEmptyParts);
    EXPECT_TRUE(lines.contains(expected)) << larkspan.log().toStdString();
    EXPECT_EQ(lines.filter(QStringLiteral("[Larkspan]")).size(), 1) << larkspan.log().toStdString();
    EXPECT_FALSE(larkspan.log().contains("已有实例在运行"));
    if (g_holder) {
        g_holder->kill();
        g_holder->waitForFinished();
        g_holder.reset();
    }
}

INSTANTIATE_TEST_SUITE_P(Launch, LockFaultTest, testing::ValuesIn(kLockFaults),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Launch, RuntimeFolderOpenToOthersFallsBackToAPrivateFolderOfOurOwn) {
    const Scratch scratch(QStringLiteral("lock-fallback"), 0755);
    const QString& runtime = scratch.runtime;
    const QString& temp = scratch.temp;
    const QString& fallback = scratch.fallback;
    const QString lock = fallback + u'/' + Bundle::identifier() + QStringLiteral(".lock");

    LarkspanProcess larkspan;
    larkspan.setEnvironment(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    larkspan.setEnvironment(QStringLiteral("TMPDIR"), temp);
    larkspan.setEnvironment(QStringLiteral("XDG_DATA_HOME"), scratch.dataHome);
    ASSERT_TRUE(larkspan.start());
    auto lockPid = [&] {
        QFile file(lock);
        return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toLongLong() : 0;
    };
    ASSERT_TRUE(Desktop::waitUntil([&] { return lockPid() == larkspan.pid(); }))
        << larkspan.log().toStdString();
    struct stat info {};
    ASSERT_EQ(::lstat(local(fallback).constData(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_FALSE(QFile::exists(runtime + u'/' + Bundle::identifier() + QStringLiteral(".lock")));
    EXPECT_TRUE(larkspan.isRunning()) << larkspan.log().toStdString();
}
