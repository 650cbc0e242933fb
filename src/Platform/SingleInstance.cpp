#include "Platform/SingleInstance.h"

#include "Platform/Bundle.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString lockPath(const QString& bundleId) { return SingleInstance::runtimeFolder() + u'/' + bundleId + QStringLiteral(".lock"); }
QString socketPath(const QString& bundleId) { return SingleInstance::runtimeFolder() + u'/' + bundleId + QStringLiteral(".sock"); }

bool processAlive(qint64 pid) { return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM); }

} // namespace

QString SingleInstance::runtimeFolder() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime) && QDir(runtime).exists())
        return runtime;
    // Without a runtime folder, a private folder of our own under the temporary folder.
    const QString fallback = QDir::tempPath() + QStringLiteral("/larkspan-%1").arg(::getuid());
    ::mkdir(QFile::encodeName(fallback).constData(), 0700);
    return fallback;
}

SingleInstance::SingleInstance(int fd, QString bundleId) : m_fd(fd), m_bundleId(std::move(bundleId)) {}

SingleInstance::~SingleInstance() {
    if (m_server)
        m_server->close();
    if (m_fd >= 0)
        ::close(m_fd);
}

std::unique_ptr<SingleInstance> SingleInstance::acquire(const QString& bundleId) {
    const QByteArray path = QFile::encodeName(lockPath(bundleId));
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return nullptr;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return nullptr;
    }
    const QByteArray pid = QByteArray::number(QCoreApplication::applicationPid()) + '\n';
    if (::ftruncate(fd, 0) == 0)
        (void)!::pwrite(fd, pid.constData(), size_t(pid.size()), 0);
    return std::unique_ptr<SingleInstance>(new SingleInstance(fd, bundleId));
}

std::optional<SingleInstance::Owner> SingleInstance::owner(const QString& bundleId) {
    // The holder writes its pid right after locking; allow it a moment to do so.
    for (int attempt = 0; attempt < 20; ++attempt) {
        QFile file(lockPath(bundleId));
        if (file.open(QIODevice::ReadOnly)) {
            bool ok = false;
            const qint64 pid = file.readAll().trimmed().toLongLong(&ok);
            if (ok && processAlive(pid))
                return Owner{pid, Bundle::executablePathOf(pid)};
        }
        QThread::msleep(10);
    }
    return std::nullopt;
}

bool SingleInstance::requestActivation(const QString& bundleId, int timeoutMs) {
    QLocalSocket socket;
    socket.connectToServer(socketPath(bundleId));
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
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    // We hold the lock, so a socket file left here belongs to a dead instance.
    QLocalServer::removeServer(socketPath(m_bundleId));
    if (!m_server->listen(socketPath(m_bundleId)))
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
