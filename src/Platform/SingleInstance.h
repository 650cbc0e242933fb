#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <variant>

class QLocalServer;

// One running instance per user and bundle identifier. The lock is an flock() on a file
// in a folder only this user can write: the kernel drops it when the process dies, so a
// crash never leaves a stale lock behind.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    // The live Larkspan that holds the lock.
    struct Owner {
        qint64 pid = 0;
        QString executablePath; // empty when unknown
    };
    // Why the lock could not be used: the path concerned and the reason.
    struct Failure {
        QString path;
        QString reason;
    };
    using Folder = std::variant<QString, Failure>;
    using Acquired = std::variant<std::unique_ptr<SingleInstance>, Owner, Failure>;

    ~SingleInstance() override;

    // Takes the lock; otherwise names the live Larkspan holding it, or says why it cannot be used.
    static Acquired acquire(const QString& bundleId, const QString& dataFolder);

    // Asks the running instance to come forward. False when it could not be reached.
    static bool requestActivation(const QString& bundleId, const QString& dataFolder, int timeoutMs = 1000);

    // Folder holding the lock and the activation socket: the private folder "run" (0700) in
    // Larkspan's data folder.
    static Folder runtimeFolder(const QString& dataFolder);

    // Called on the main thread when another process asks this one to come forward.
    std::function<void()> onActivate;

    // Starts answering activation requests.
    bool listen();

private:
    SingleInstance(int fd, QString folder, QString bundleId);

    int m_fd = -1;
    QString m_folder;
    QString m_bundleId;
    QLocalServer* m_server = nullptr;
};
