#include "Storage/FileReaper.h"

#include "Platform/Log.h"
#include "Storage/BlobStore.h"
#include "Storage/Database.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QRegularExpression>

#include <system_error>

FileReaper::FileReaper(const BlobStore& blobs, QString databasePath, QObject* context,
                       StartThread startThread, std::function<bool(const QString&)> inUse)
    : m_blobs(blobs), m_databasePath(std::move(databasePath)), m_context(context),
      m_startThread(std::move(startThread)), m_inUse(std::move(inUse)) {}

FileReaper::~FileReaper() {
    wait();
    m_alive.reset();
}

void FileReaper::wait() {
    if (m_removing.valid())
        m_removing.wait();
}

std::optional<QString> FileReaper::hashNamed(const QString& path) {
    static const QRegularExpression hashed(QStringLiteral("^([0-9a-f]{64})\\.(clip|thumb\\.png)$"));
    const auto match = hashed.match(QFileInfo(path).fileName());
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1);
}

void FileReaper::remove(QStringList paths, std::function<void()> done, bool checkpoint) {
    // The clip being written keeps its files, whatever a deleted row said.
    paths.removeIf([this](const QString& path) { return m_inUse && m_inUse(path); });
    // Behind a removal still running, even a few files wait their turn: done means all are gone.
    const bool removing =
        m_removing.valid() && m_removing.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    const auto removeHere = [this, &paths, &done] {
        for (const QString& path : std::as_const(paths))
            m_blobs.remove(path);
        if (done)
            done();
    };
    if ((paths.size() < backgroundFiles && !removing && !checkpoint) || !QCoreApplication::instance()) {
        removeHere();
        return;
    }
    // Many files (a pass after a lowered limit) go on a worker, so the caller does not wait for
    // thousands of unlinks. A clip stored meanwhile with one of these hashes spares its files.
    std::list<QSet<QString>>::iterator pass;
    {
        const std::lock_guard lock(m_doomed->mutex);
        pass = m_doomed->passes.emplace(m_doomed->passes.end());
        for (const QString& path : std::as_const(paths))
            pass->insert(*hashNamed(path));
    }
    std::weak_ptr<int> alive = m_alive;
    auto work = [this, blobs = m_blobs, doomed = m_doomed, pass, before = m_removing, paths,
                 context = m_context, alive, checkpoint, database = m_databasePath, done]() mutable {
        if (before.valid())
            before.wait();
        for (const QString& path : std::as_const(paths)) {
            const std::lock_guard lock(doomed->mutex);
            if (pass->contains(*hashNamed(path)))
                blobs.removeUncounted(path);
        }
        {
            const std::lock_guard lock(doomed->mutex);
            doomed->passes.erase(pass);
        }
        // A connection of its own; a passive checkpoint waits for no reader or writer.
        if (checkpoint) {
            if (auto connection = Database::open(database))
                (void)(*connection)->execute(QStringLiteral("PRAGMA wal_checkpoint(PASSIVE);"));
        }
        QMetaObject::invokeMethod(
            context,
            [this, alive, done = std::move(done)] {
                if (!alive.lock())
                    return;
                m_blobs.forgetTotal();
                if (done)
                    done();
            },
            Qt::QueuedConnection);
    };
    try {
        m_removing = m_startThread(std::move(work)).share();
    } catch (const std::system_error& error) {
        // No thread to be had: the files go here and now, after the removal still running.
        {
            const std::lock_guard lock(m_doomed->mutex);
            m_doomed->passes.erase(pass);
        }
        Log::line(u"[Larkspan] 无法启动删除文件的线程（%@），改为直接删除",
                  {QString::fromLocal8Bit(error.what())});
        wait();
        removeHere();
    }
}

void FileReaper::spare(const QString& hash) {
    const std::lock_guard lock(m_doomed->mutex);
    for (QSet<QString>& pass : m_doomed->passes)
        pass.remove(hash);
}
