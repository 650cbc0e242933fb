#include "Capture/CapturePermission.h"
#include "Platform/Bundle.h"
#include "Platform/SingleInstance.h"
#include "Platform/WindowSystem.h"
#include "Shared/AppPaths.h"
#include "support/Desktop.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

namespace {

// Whether a process runs in this test's private session (other tests run at the same time).
bool inThisSession(qint64 pid) {
    QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
    if (!environ.open(QIODevice::ReadOnly))
        return false;
    return environ.readAll().split('\0').contains("XDG_RUNTIME_DIR=" + qgetenv("XDG_RUNTIME_DIR"));
}

// Every live process of this session running this build's larkspan binary.
QList<qint64> runningLarkspans() {
    const QString binary = QFileInfo(LarkspanProcess::binary()).canonicalFilePath();
    QList<qint64> pids;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        if (ok && QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).canonicalFilePath() == binary &&
            ProcessInfo::isAlive(pid, std::nullopt) && inThisSession(pid))
            pids << pid;
    }
    return pids;
}

QByteArray lockHolder(const QString& lock) {
    QFile file(lock);
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray();
}

} // namespace

// The old process takes longer to quit than the relaunch waits (0.8 s): the new one must wait
// for it instead of giving way to it, so that exactly one Larkspan is left running.
TEST(RelaunchEndToEnd, NewProcessWaitsForASlowOldOneAndExactlyOneRuns) {
    const auto folder = SingleInstance::runtimeFolder(AppPaths::applicationSupport());
    ASSERT_TRUE(std::holds_alternative<QString>(folder));
    const QString lock = std::get<QString>(folder) + u'/' + Bundle::identifier() + QStringLiteral(".lock");
    QProcess old;
    old.start(QStringLiteral("/bin/sh"),
              {QStringLiteral("-c"), QStringLiteral("exec 9>>\"$1\"; flock -x 9; echo locked; sleep 2.5"),
               QStringLiteral("sh"), lock});
    ASSERT_TRUE(old.waitForReadyRead(5000));
    ASSERT_EQ(old.readLine().trimmed(), "locked");

    const auto start = ProcessInfo::startTime(old.processId());
    ASSERT_TRUE(start);
    const auto command = CapturePermission::relaunchCommand(LarkspanProcess::binary(), old.processId(), *start);
    QProcess relaunched;
    relaunched.setProcessChannelMode(QProcess::MergedChannels);
    relaunched.start(command.program, command.arguments);
    ASSERT_TRUE(relaunched.waitForStarted());
    ASSERT_TRUE(old.waitForFinished(6000));

    // The new process holds the lock (it writes its pid there) and is the only one.
    EXPECT_TRUE(Desktop::waitUntil([&] { return lockHolder(lock) == QByteArray::number(relaunched.processId()); },
                                   8000))
        << relaunched.readAll().toStdString();
    EXPECT_EQ(runningLarkspans(), QList<qint64>({relaunched.processId()}));
    EXPECT_FALSE(relaunched.readAll().contains("已有实例在运行"));
    relaunched.terminate();
    EXPECT_TRUE(relaunched.waitForFinished(5000));
}
