/*
 * Starts the real Larkspan binary as separate processes and checks that one instance at a time
 * runs on a data folder, judging by exit codes, log lines, windows and files. The fixed cases
 * start a second process beside a first, either once the first is ready or 50 ms after it. The
 * table-driven case has a LockFault spoil the lock or its folder inside a Scratch tree before the
 * start, then expects an alert and exit code 1. Scratch paths reach the process through
 * environment variables, so these must be set before start().
 */
#include "Platform/Bundle.h"
#include "Shared/AppPaths.h"
#include "Storage/ClipStore.h"
#include "support/Desktop.h"
#include "support/StoreFiles.h"

#include <QDir>
#include <QFile>
#include <QThread>

#include <array>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

TEST(Launch, SecondInstanceGivesWayAndFirstKeepsRunning) {
    LarkspanProcess first;
    ASSERT_TRUE(first.start());
    // The first must be ready before the second starts, or it would be open which of the two gets
    // the lock and the roles below could swap.
    ASSERT_TRUE(first.waitUntilReady()) << first.log().toStdString();

    LarkspanProcess second;
    ASSERT_TRUE(second.start());
    ASSERT_TRUE(second.waitForExit(15000)) << "second instance did not give way";
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    // Compared with whole log lines, so the pid and the bundle path must both match exactly; the
    // pid has to be that of the first process, not of the one giving way.
    const QString expected = QStringLiteral("[Larkspan] 已有实例在运行（pid %1, %2），本次启动退场")
                                 .arg(first.pid())
                                 .arg(Bundle::rootPathOf(LarkspanProcess::binary()));
    EXPECT_TRUE(second.log().split('\n').contains(expected)) << second.log().toStdString();

    // A first instance upset by the second start may take a moment to go down, so its state is
    // looked at after a short pause.
    QThread::msleep(300);
    EXPECT_TRUE(first.isRunning());

    // A crash leaves no stale lock: the next start runs normally.
    first.signal(SIGKILL);
    // The killed process must be gone before the third starts, since it could otherwise still hold
    // the lock.
    ASSERT_TRUE(first.waitForExit(3000));
    LarkspanProcess third;
    ASSERT_TRUE(third.start());
    ASSERT_TRUE(third.waitUntilReady()) << third.log().toStdString();
    EXPECT_FALSE(third.log().contains("已有实例在运行"));

    // SIGTERM ends it through the normal quit path.
    third.signal(SIGTERM);
    ASSERT_TRUE(third.waitForExit(5000));
    // QProcess reports CrashExit for a process that a signal killed, so NormalExit with code 0
    // shows that SIGTERM was handled and did not simply end it.
    EXPECT_EQ(third.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(third.exitCode(), 0) << third.log().toStdString();
}

namespace {

// Giving a file to another uid needs privilege, so the rows that use this fail in their setup when
// the tests run as an ordinary user.
constexpr uid_t kOtherUser = 65534;

// A program other than Larkspan holding the lock.
std::unique_ptr<QProcess> g_holder;

// One way the lock can be unusable: how to set it up in a scratch folder, whether it is the
// lock file's fault (the private "run" folder is made first) or the folder's, and which reason
// the start-up error must name.
struct LockFault {
    // Used both as the test's name suffix and in its scratch folder's name, so it must be unique
    // in the table and made of letters and digits.
    const char* name;
    bool lockFile;
    // A plain function pointer, so the lambdas in the table cannot capture; what must outlive the
    // call, such as the holder process, goes into g_holder.
    void (*prepare)(const QString& runtime, const QString& fallback, const QString& lock);
    const char* reason;
};

// The bytes live in a temporary: constData() on the result is valid only within the same full
// expression, which is enough for a system call's argument.
QByteArray local(const QString& path) {
    return QFile::encodeName(path);
}

const LockFault kLockFaults[] = {
    {"SymlinkAtLock", true,
     [](const QString& runtime, const QString&, const QString& lock) {
         // Nothing creates "elsewhere" in the fresh runtime folder, so the link dangles:
         // QFile::exists() would call the lock absent, and only a look at the link itself finds
         // it.
         ASSERT_EQ(::symlink(local(runtime + "/elsewhere").constData(), local(lock).constData()), 0);
     },
     "是符号链接"},
    {"FolderAtLock", true,
     [](const QString&, const QString&, const QString& lock) { ASSERT_TRUE(QDir().mkdir(lock)); },
     "不是普通文件"},
    {"FifoAtLock", true,
     [](const QString&, const QString&, const QString& lock) {
         // Opening a FIFO in the ordinary way can block until its other end is opened; a start
         // stuck like that would show no alert and fail the wait in the test.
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
         // Made private first, so that the owner is the one thing wrong with the folder.
         ASSERT_EQ(::mkdir(local(fallback).constData(), 0700), 0);
         ASSERT_EQ(::chown(local(fallback).constData(), kOtherUser, kOtherUser), 0);
     },
     "不属于当前用户"},
    {"FallbackFolderOpenToOthers", false,
     [](const QString&, const QString& fallback, const QString&) {
         ASSERT_EQ(::mkdir(local(fallback).constData(), 0700), 0);
         // The mode is set by chmod because mkdir's is cut by the umask: under 077, mkdir with
         // 0755 would still give 0700 and no fault.
         ASSERT_EQ(::chmod(local(fallback).constData(), 0755), 0);
     },
     "其他用户可以访问"},
    {"FallbackFolderIsSymlink", false,
     [](const QString& runtime, const QString& fallback, const QString&) {
         // The target is a real folder with mode 0700, so the link itself is what must be refused.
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
         // flock creates the lock file and holds it while sleep runs; 60 s is longer than the
         // test's waits for the alert and the exit together.
         g_holder->start(QStringLiteral("flock"), {lock, QStringLiteral("sleep"), QStringLiteral("60")});
         ASSERT_TRUE(g_holder->waitForStarted());
         // waitForStarted() only says that flock was launched. The file was not there before, so
         // its appearance shows that flock has come as far as opening it.
         ASSERT_TRUE(Desktop::waitUntil([&] { return QFile::exists(lock); }));
     },
     "被另一个程序占用"},
};

// A fresh runtime folder of the given mode, a temporary folder and a data home, under the test's
// home; fallback is where Larkspan makes its own folder for the lock: the "run" folder inside
// its data folder, never the runtime folder or the shared temporary folder.
struct Scratch {
    Scratch(const QString& name, mode_t runtimeMode) {
        const QString root = QDir::homePath() + u'/' + name;
        // Leftovers of an earlier run would make the mkdir and symlink calls in the table fail, as
        // their targets must not exist yet.
        QDir(root).removeRecursively();
        runtime = root + QStringLiteral("/run");
        temp = root + QStringLiteral("/tmp");
        QDir().mkpath(runtime);
        QDir().mkpath(temp);
        ::chmod(local(runtime).constData(), runtimeMode);
        dataHome = root + QStringLiteral("/data");
        // Worked out in the test process, so it has to agree with the folder name the started
        // binary picks under the same data home.
        const QString data = dataHome + u'/' + AppPaths::folderName(AppPaths::isDevBuild());
        QDir().mkpath(data);
        ::chmod(local(data).constData(), 0700);
        // Only named here, not created: a test either puts something in its place or leaves it to
        // Larkspan.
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
    // A fault in the lock file needs its folder in place, while a fault in the folder needs the
    // path free, since prepare makes something there itself.
    if (fault.lockFile)
        ASSERT_EQ(::mkdir(local(fallback).constData(), 0700), 0);
    fault.prepare(runtime, fallback, fallback + lockName);
    // The error must name the path at fault: for FifoAtLock the ".lock" file, for
    // FallbackFolderIsFile the "run" path.
    const QString named = fault.lockFile ? fallback + lockName : fallback;

    LarkspanProcess larkspan;
    // A private runtime folder changes nothing: the lock lies in the data folder.
    larkspan.setEnvironment(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    larkspan.setEnvironment(QStringLiteral("TMPDIR"), temp);
    larkspan.setEnvironment(QStringLiteral("XDG_DATA_HOME"), scratch.dataHome);
    ASSERT_TRUE(larkspan.start());
    // The user hears why: the start ended once with code 1 and no word on the screen.
    QStringList alerts;
    // Also stops when the process ends, so a start that quits without an alert fails at the next
    // check instead of using up the 10 seconds.
    ASSERT_TRUE(Desktop::waitUntil(
        [&] {
            const auto found = Desktop::run(QStringLiteral("xdotool"),
                                            {QStringLiteral("search"), QStringLiteral("--pid"),
                                             QString::number(larkspan.pid()), QStringLiteral("--name"),
                                             QStringLiteral("Larkspan启动失败")});
            alerts = QString::fromUtf8(found.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
            return !alerts.isEmpty() || !larkspan.isRunning();
        },
        10000))
        << larkspan.log().toStdString();
    ASSERT_FALSE(alerts.isEmpty()) << "no alert said why: " << larkspan.log().toStdString();
    // The key press below goes to whichever window has the focus, so the alert is activated first,
    // and --sync waits until that has happened.
    Desktop::run(QStringLiteral("xdotool"),
                 {QStringLiteral("windowactivate"), QStringLiteral("--sync"), alerts.first()});
    Desktop::run(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Return")});
    ASSERT_TRUE(larkspan.waitForExit(5000)) << "a start with an unusable lock kept running";
    EXPECT_EQ(larkspan.exitStatus(), QProcess::NormalExit);
    // Code 1 sets this failure apart from giving way to a running instance, which exits with 0.
    EXPECT_EQ(larkspan.exitCode(), 1);
    const QString expected = QStringLiteral("[Larkspan] 无法使用单实例锁 %1：%2，本次启动退场")
                                 .arg(named, QString::fromUtf8(fault.reason));
    const QStringList lines = larkspan.log().split('\n', Qt::SkipEmptyParts);
    EXPECT_TRUE(lines.contains(expected)) << larkspan.log().toStdString();
    // The expected line is in the log, so a count of 1 means that no other line carries the
    // "[Larkspan]" mark and the error is reported once.
    EXPECT_EQ(lines.filter(QStringLiteral("[Larkspan]")).size(), 1) << larkspan.log().toStdString();
    EXPECT_FALSE(larkspan.log().contains("已有实例在运行"));
    // Set only by LockHeldByAnotherProgram. Being global, it is cleared here so that the next row
    // starts without a holder.
    if (g_holder) {
        g_holder->kill();
        g_holder->waitForFinished();
        g_holder.reset();
    }
}

// The name function turns a row into a readable test name, such as
// Launch/LockFaultTest.IsAStartUpErrorNamingPathAndReason/FifoAtLock.
INSTANTIATE_TEST_SUITE_P(Launch, LockFaultTest, testing::ValuesIn(kLockFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// Two starts that differ in XDG_RUNTIME_DIR once took two locks, and both ran on one store.
TEST(Launch, LockLiesInTheDataFolderWhateverTheRuntimeFolder) {
    for (const mode_t runtimeMode : {mode_t(0755), mode_t(0700)}) {
        SCOPED_TRACE(runtimeMode);
        // The mode is written in base 8, giving "lock-data-folder-755" and "lock-data-folder-700",
        // so the two rounds share no files.
        const Scratch scratch(QStringLiteral("lock-data-folder-%1").arg(runtimeMode, 0, 8), runtimeMode);
        const QString lock = scratch.fallback + u'/' + Bundle::identifier() + QStringLiteral(".lock");

        LarkspanProcess larkspan;
        larkspan.setEnvironment(QStringLiteral("XDG_RUNTIME_DIR"), scratch.runtime);
        larkspan.setEnvironment(QStringLiteral("TMPDIR"), scratch.temp);
        larkspan.setEnvironment(QStringLiteral("XDG_DATA_HOME"), scratch.dataHome);
        ASSERT_TRUE(larkspan.start());
        // Gives 0 when the file is missing, empty or not a number, so the wait below goes on until
        // the pid has been written.
        auto lockPid = [&] {
            QFile file(lock);
            return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toLongLong() : 0;
        };
        ASSERT_TRUE(Desktop::waitUntil([&] { return lockPid() == larkspan.pid(); }))
            << larkspan.log().toStdString();
        struct stat info {};
        // lstat does not follow links, so S_ISDIR holds only for a real folder. The test never
        // made it, so the mode checked next is the one Larkspan gave it.
        ASSERT_EQ(::lstat(local(scratch.fallback).constData(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        EXPECT_FALSE(QFile::exists(scratch.runtime + u'/' + Bundle::identifier() + QStringLiteral(".lock")));
        EXPECT_TRUE(larkspan.isRunning()) << larkspan.log().toStdString();
        larkspan.signal(SIGTERM);
        ASSERT_TRUE(larkspan.waitForExit(5000));
    }
}

namespace {

QString sqlite(const QString& db, const QString& sql) {
    // The timeout lets the query wait up to 5 seconds for a database that Larkspan is writing to.
    // Only the output is returned, so a failed query shows up as text that differs from the
    // expected.
    const auto result = Desktop::run(QStringLiteral("sqlite3"),
                                     {QStringLiteral("-cmd"), QStringLiteral(".timeout 5000"), db, sql});
    return QString::fromUtf8(result.out).trimmed();
}

} // namespace

// `larkspan & sleep 0.05; env -u XDG_RUNTIME_DIR larkspan &` once ran two processes on one
// history, each with a lock of its own: now one gives way and the history stays whole.
TEST(Launch, SecondStartWithoutTheRuntimeFolderGivesWayAndTheHistoryStays) {
    const Scratch scratch(QStringLiteral("lock-two-starts"), 0700);
    const QString root = scratch.dataHome + u'/' + AppPaths::folderName(AppPaths::isDevBuild());
    {
        // The inner block closes the store before either process starts, so the test does not keep
        // it open beside them.
        auto store = ClipStore::open(root);
        ASSERT_TRUE(store) << store.error().description().toStdString();
        for (int i = 0; i < 30; ++i)
            ASSERT_TRUE(
                (*store)->insert(StoreFiles::textClip(QStringLiteral("history before two starts %1").arg(i)),
                                 QStringLiteral("org.example.Seed")));
    }
    const QString db = root + QStringLiteral("/clip.db");
    // Gives the ids in order as one comma-separated text. Filtering on the seed's source leaves
    // out clips recorded later, so the text can be compared before and after.
    const QString seeded = QStringLiteral("SELECT group_concat(id) FROM (SELECT id FROM clip_item "
                                          "WHERE source_app = 'org.example.Seed' ORDER BY id);");
    const QString before = sqlite(db, seeded);
    // 30 ids are joined by 29 commas. An empty answer counts as 1 and fails here, so the later
    // comparison cannot pass on two empty texts.
    ASSERT_EQ(before.count(u',') + 1, 30);

    std::array<LarkspanProcess, 2> larkspans;
    for (LarkspanProcess& larkspan : larkspans) {
        larkspan.setEnvironment(QStringLiteral("XDG_RUNTIME_DIR"), scratch.runtime);
        larkspan.setEnvironment(QStringLiteral("TMPDIR"), scratch.temp);
        larkspan.setEnvironment(QStringLiteral("XDG_DATA_HOME"), scratch.dataHome);
    }
    // Undoes the loop's setting for the second process alone; both still share one data home,
    // which is what must make them meet at one lock.
    larkspans[1].unsetEnvironment(QStringLiteral("XDG_RUNTIME_DIR"));
    ASSERT_TRUE(larkspans[0].start());
    QThread::msleep(50);
    ASSERT_TRUE(larkspans[1].start());

    // Whichever took the lock first stays; the other gives way at once.
    ASSERT_TRUE(
        Desktop::waitUntil([&] { return !larkspans[0].isRunning() || !larkspans[1].isRunning(); }, 20000))
        << larkspans[0].log().toStdString() << larkspans[1].log().toStdString();
    LarkspanProcess& stayed = larkspans[0].isRunning() ? larkspans[0] : larkspans[1];
    LarkspanProcess& left = larkspans[0].isRunning() ? larkspans[1] : larkspans[0];
    EXPECT_EQ(left.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(left.exitCode(), 0);
    EXPECT_TRUE(left.log().contains(QStringLiteral("[Larkspan] 已有实例在运行（pid %1").arg(stayed.pid())))
        << left.log().toStdString();
    ASSERT_TRUE(stayed.waitUntilReady()) << stayed.log().toStdString();

    // The one left records what is copied, into the history as it was.
    bool recorded = false;
    // A copy made before Larkspan watches the clipboard may go unrecorded, so each attempt copies
    // a new text and gives it a second to appear. Asking for a count of exactly 1 also rejects a
    // text recorded twice.
    for (int attempt = 0; attempt < 30 && !recorded; ++attempt) {
        const QString text = QStringLiteral("copied after two starts %1").arg(attempt);
        Desktop::run(QStringLiteral("xclip"), {QStringLiteral("-selection"), QStringLiteral("clipboard")},
                     10000, text.toUtf8());
        recorded = Desktop::waitUntil(
            [&] {
                return sqlite(db, QStringLiteral("SELECT COUNT(*) FROM clip_item WHERE preview = '%1';")
                                      .arg(text)) == QStringLiteral("1");
            },
            1000);
    }
    EXPECT_TRUE(recorded) << stayed.log().toStdString();
    stayed.signal(SIGTERM);
    // The process must have ended before the checks below, so that they read a database it no
    // longer writes to.
    ASSERT_TRUE(stayed.waitForExit(5000));
    EXPECT_EQ(stayed.exitCode(), 0) << stayed.log().toStdString();
    EXPECT_EQ(sqlite(db, QStringLiteral("PRAGMA integrity_check;")), QStringLiteral("ok"));
    // The same ids in the same order: no seeded clip was lost or stored anew under another id.
    EXPECT_EQ(sqlite(db, seeded), before);
    // QDir::Hidden is needed for the second pattern, as names with a leading dot are otherwise not
    // listed.
    EXPECT_EQ(QDir(root).entryList({QStringLiteral("clip.damaged-*"), QStringLiteral(".clip-*")},
                                   QDir::Files | QDir::Hidden),
              QStringList());
}
