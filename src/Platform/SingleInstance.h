#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QLocalServer;

// One running instance per user and bundle identifier. The lock is an flock() on a file
// in the user's runtime folder: the kernel drops it when the process dies, so a crash
// never leaves a stale lock behind.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    struct Owner {
        qint64 pid = 0;
        QString executablePath; // empty when unknown
    };

    ~SingleInstance() override;

    // Takes the lock, or returns null when another process holds it.
    static std::unique_ptr<SingleInstance> acquire(const QString& bundleId);

    // The process that holds the lock, when one does.
    static std::optional<Owner> owner(const QString& bundleId);

    // Asks the running instance to come forward. False when it could not be reached.
    static bool requestActivation(const QString& bundleId, int timeoutMs = 1000);

    // Folder holding the lock and the activation socket (private to the user).
    static QString runtimeFolder();

    // Called on the main thread when another process asks this one to come forward.
    std::function<void()> onActivate;

    // Starts answering activation requests.
    bool listen();

private:
    SingleInstance(int fd, QString bundleId);

    int m_fd = -1;
    QString m_bundleId;
    QLocalServer* m_server = nullptr;
};
