#pragma once

#include "Storage/StartThread.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

class BlobStore;
class QObject;

// Removes the files of deleted rows from the blobs folder: a few at once, many (or any
// behind a removal still running) on a worker thread, one removal after another. A clip
// stored meanwhile with one of the doomed content hashes spares its files. Called on the
// store's thread; the worker touches nothing but the folder, and what follows a removal comes
// back to the store's thread.
class FileReaper {
public:
    // A removal of this many files or more runs on a worker thread.
    static constexpr qsizetype backgroundFiles = 32;

    // inUse: a file the insert queue may still be writing, which no removal touches. context:
    // the store's main-thread object that receives the end of each removal.
    FileReaper(const BlobStore& blobs, QString databasePath, QObject* context, StartThread startThread,
               std::function<bool(const QString& path)> inUse);
    // Waits for the removal on the worker.
    ~FileReaper();
    FileReaper(const FileReaper&) = delete;
    FileReaper& operator=(const FileReaper&) = delete;

    // Removes the files inside the blobs folder; done runs on the store's thread once they are
    // gone. checkpoint: then checkpoints the write-ahead log on the same worker.
    void remove(QStringList paths, std::function<void()> done, bool checkpoint = false);
    // A clip with this hash is being stored: removals still pending leave its files alone.
    void spare(const QString& hash);
    // Waits until the removal on the worker, if any, is over.
    void wait();

    // The content hash a payload or thumbnail file name carries.
    static std::optional<QString> hashNamed(const QString& path);

private:
    // Hashes whose files a removal on the worker is still to delete, one set per pass.
    struct DoomedFiles {
        std::mutex mutex;
        std::list<QSet<QString>> passes;
    };

    const BlobStore& m_blobs;
    QString m_databasePath;
    QObject* m_context;
    StartThread m_startThread;
    std::function<bool(const QString&)> m_inUse;
    std::shared_ptr<DoomedFiles> m_doomed = std::make_shared<DoomedFiles>();
    // The latest removal on the worker; each waits for the one before.
    std::shared_future<void> m_removing;
    // Tells a removal's end whether the reaper is still there.
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};
