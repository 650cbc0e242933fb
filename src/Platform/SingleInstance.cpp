/*
 * Lets one process per data folder and bundle identifier run: an flock() decides which, and a
 * local socket reaches it. acquire() checks the folder, locks the file and writes the pid; a
 * process that finds the file locked reads that pid through liveOwner(). The winner can then call
 * listen(), after which requestActivation() in another process ends in onActivate here. listen()
 * relies on the lock being held, since it removes whatever socket file it finds.
 */
#include "Platform/SingleInstance.h"

#include "Platform/Bundle.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString errorText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// Empty when path is a real folder owned by this user that nobody else may enter.
QString privateFolderProblem(const QString& path) {
    struct stat info {};
    // lstat() looks at the link itself, so a symbolic link is refused even when it leads to a
    // private folder.
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return errorText(errno);
    if (S_ISLNK(info.st_mode))
        return QStringLiteral("是符号链接");
    if (!S_ISDIR(info.st_mode))
        return QStringLiteral("不是目录");
    if (info.st_uid != ::getuid())
        return QStringLiteral("不属于当前用户");
    // One group or other bit is enough to refuse the folder: 0750 & 077 leaves 050, while 0700
    // leaves 0.
    if ((info.st_mode & 077) != 0)
        return QStringLiteral("其他用户可以访问");
    return {};
}

QString lockPath(const QString& folder, const QString& bundleId) {
    return folder + u'/' + bundleId + QStringLiteral(".lock");
}
QString socketPath(const QString& folder, const QString& bundleId) {
    return folder + u'/' + bundleId + QStringLiteral(".sock");
}

// The holder writes its pid right after locking; allow it a moment to do so. Only a live
// process running our own executable counts as the owner.
std::optional<SingleInstance::Owner> liveOwner(int fd) {
    const QString ownName = QFileInfo(Bundle::executablePath()).fileName();
    // Up to 20 tries 10 ms apart, about 200 ms in all, blocking the calling thread. pread() at
    // offset 0 reads the file from its start each time.
    for (int attempt = 0; attempt < 20; ++attempt) {
        char buffer[32] = {};
        const ssize_t size = ::pread(fd, buffer, sizeof buffer - 1, 0);
        bool ok = false;
        const qint64 pid = size > 0 ? QByteArray(buffer, int(size)).trimmed().toLongLong(&ok) : 0;
        // Signal 0 delivers nothing and only tests that the process exists and may be signalled. A
        // pid since reused by a different program fails the name comparison below.
        if (ok && pid > 0 && pid != QCoreApplication::applicationPid() && ::kill(pid_t(pid), 0) == 0) {
            const QString path = Bundle::executablePathOf(pid);
            if (!path.isEmpty() && QFileInfo(path).fileName() == ownName)
                return SingleInstance::Owner{pid, path};
        }
        QThread::msleep(10);
    }
    return std::nullopt;
}

} // namespace

SingleInstance::Folder SingleInstance::runtimeFolder(const QString& dataFolder) {
    // Beside the store it guards, whatever the environment says: two processes that differ in
    // XDG_RUNTIME_DIR still meet here. Not the shared temporary folder either: another user
    // could make our folder there first; the data folder lies in this user's home.
    const QString run = dataFolder + QStringLiteral("/run");
    // mkdir() makes one level only, so the parents come first; if they cannot be made, the mkdir()
    // below fails and reports it.
    QDir().mkpath(QFileInfo(dataFolder).path());
    if (::mkdir(QFile::encodeName(dataFolder).constData(), 0700) != 0 && errno != EEXIST)
        return Failure{dataFolder, errorText(errno)};
    if (::mkdir(QFile::encodeName(run).constData(), 0700) != 0 && errno != EEXIST)
        return Failure{run, errorText(errno)};
    // EEXIST above accepts whatever already stands there, even a file, so the folder is checked
    // whether or not it is new.
    if (const QString problem = privateFolderProblem(run); !problem.isEmpty())
        return Failure{run, problem};
    return run;
}

SingleInstance::SingleInstance(int fd, QString folder, QString bundleId)
    : m_fd(fd), m_folder(std::move(folder)), m_bundleId(std::move(bundleId)) {}

SingleInstance::~SingleInstance() {
    // Socket first, lock second: a successor can take the lock once the descriptor closes, and
    // closing the server after that could remove the successor's socket file.
    if (m_server)
        m_server->close();
    if (m_fd >= 0)
        ::close(m_fd);
}

SingleInstance::Acquired SingleInstance::acquire(const QString& bundleId, const QString& dataFolder) {
    const Folder folder = runtimeFolder(dataFolder);
    if (const auto* failure = std::get_if<Failure>(&folder))
        return *failure;
    const QString path = lockPath(std::get<QString>(folder), bundleId);
    // O_NONBLOCK: a FIFO planted at the lock path must not hang the start.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        if (errno == ELOOP)
            return Failure{path, QStringLiteral("是符号链接")};
        return Failure{path, errno == EISDIR ? QStringLiteral("不是普通文件") : errorText(errno)};
    }
    // Closing the descriptor also drops the lock if it was taken. The reason is built before the
    // call, so close() cannot change the errno it reports.
    auto fail = [fd, &path](const QString& reason) {
        ::close(fd);
        return Acquired(Failure{path, reason});
    };
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return fail(errorText(errno));
    if (!S_ISREG(info.st_mode))
        return fail(QStringLiteral("不是普通文件"));
    if (info.st_uid != ::getuid())
        return fail(QStringLiteral("不属于当前用户"));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK)
            return fail(errorText(errno));
        if (auto owner = liveOwner(fd)) {
            ::close(fd);
            return *owner;
        }
        return fail(QStringLiteral("被另一个程序占用"));
    }
    // Without the truncation, 678 written over 12345 would leave a stray 5 on a second line, and
    // liveOwner() could not parse the number.
    const QByteArray pid = QByteArray::number(QCoreApplication::applicationPid()) + '\n';
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.constData(), size_t(pid.size()), 0) != pid.size())
        return fail(errorText(errno));
    return std::unique_ptr<SingleInstance>(new SingleInstance(fd, std::get<QString>(folder), bundleId));
}

bool SingleInstance::requestActivation(const QString& bundleId, const QString& dataFolder, int timeoutMs) {
    const Folder folder = runtimeFolder(dataFolder);
    if (!std::holds_alternative<QString>(folder))
        return false;
    QLocalSocket socket;
    socket.connectToServer(socketPath(std::get<QString>(folder), bundleId));
    // The timeout applies to connecting and to writing separately, so the call can block for about
    // twice timeoutMs. True means the request was written, not that it was acted on.
    if (!socket.waitForConnected(timeoutMs))
        return false;
    socket.write("activate\n");
    const bool written = socket.waitForBytesWritten(timeoutMs);
    socket.disconnectFromServer();
    return written;
}

bool SingleInstance::listen() {
    if (m_server)
        return true;
    m_server = new QLocalServer(this);
    // The access option is applied as the socket is created, so it has to be set before listen().
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    // We hold the lock, so a socket file left here belongs to a dead instance.
    const QString path = socketPath(m_folder, m_bundleId);
    QLocalServer::removeServer(path);
    if (!m_server->listen(path))
        return false;
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* peer = m_server->nextPendingConnection()) {
            connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
                const QByteArray request = peer->readAll();
                if (request.startsWith("activate") && onActivate)
                    onActivate();
                peer->disconnectFromServer();
            });
        }
    });
    return true;
}
