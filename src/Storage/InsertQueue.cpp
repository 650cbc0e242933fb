#include "Storage/InsertQueue.h"

#include "Platform/Log.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <exception>
#include <system_error>

InsertQueue::InsertQueue(const BlobStore& blobs, Store store, StartThread startThread)
    : m_blobs(blobs), m_store(std::move(store)), m_startThread(std::move(startThread)) {}

InsertQueue::~InsertQueue() {
    m_alive.reset();
    // Nobody is left to hear of a failure here but the log.
    const auto logFailure = [](const StoreResult<ClipItem>& result) {
        if (!result)
            Log::line(u"[Larkspan] 入库失败：%@", {result.error().description()});
    };
    if (m_writing) {
        Writing writing = std::move(*m_writing);
        m_writing.reset();
        logFailure(store(writing));
    }
    for (const Pending& pending : m_pending)
        logFailure(m_store.insert(pending.clip, pending.sourceApp, std::nullopt));
}

void InsertQueue::add(CapturedClip clip, std::optional<QString> sourceApp, Inserted done) {
    m_pending.push_back(Pending{std::move(clip), std::move(sourceApp), std::move(done)});
    startNext();
}

void InsertQueue::startNext() {
    // A done callback may queue the next clip: the loop below takes it.
    if (m_starting)
        return;
    m_starting = true;
    while (!m_writing && !m_pending.empty()) {
        Pending next = std::move(m_pending.front());
        m_pending.pop_front();
        const CapturedClip& clip = next.clip;
        const qint64 bytes = clip.byteSize + (clip.thumbnailPNG ? clip.thumbnailPNG->size() : 0);
        const bool atOnce = bytes < backgroundWriteBytes || !QCoreApplication::instance() ||
                            m_store.storesAtOnce(next.clip, next.sourceApp);
        if (atOnce) {
            const auto result = m_store.insert(next.clip, next.sourceApp, std::nullopt);
            next.clip = CapturedClip();
            if (next.done)
                next.done(result);
            continue;
        }
        auto job = std::make_shared<Job>();
        job->entries = std::move(next.clip.entries);
        job->thumbnailPNG = std::move(next.clip.thumbnailPNG);
        next.clip.entries.clear();
        next.clip.thumbnailPNG.reset();
        const QString hash = next.clip.contentHash;
        m_store.writing(hash);
        Writing writing{std::move(next), job, {}};
        std::weak_ptr<int> alive = m_alive;
        try {
            writing.finished = m_startThread([this, alive, hash, job, blobs = m_blobs] {
                // Whatever happens here, the queue hears that the write is over: the clips
                // behind this one wait for that.
                std::optional<QString> thrown;
                try {
                    write(blobs, hash, *job);
                } catch (const std::exception& error) {
                    thrown = QString::fromLocal8Bit(error.what());
                } catch (...) {
                    thrown = QStringLiteral("未知错误");
                }
                if (thrown) {
                    // Either file may be in place; they go unless a row has this content.
                    job->written = {blobs.payloadPath(hash), blobs.thumbnailPath(hash)};
                    job->files = FileError{QStringLiteral("无法写入文件"), blobs.payloadPath(hash), *thrown};
                }
                job->entries.clear();
                job->thumbnailPNG.reset();
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(),
                    [this, alive] {
                        if (alive.lock())
                            finishWriting();
                    },
                    Qt::QueuedConnection);
            });
        } catch (const std::system_error& error) {
            // No thread to be had: the clip is stored here, slower but kept.
            Log::line(u"[Larkspan] 无法启动写入线程（%@），改为直接写入",
                      {QString::fromLocal8Bit(error.what())});
            const auto result = store(writing);
            if (writing.pending.done)
                writing.pending.done(result);
            continue;
        }
        m_writing = std::move(writing);
    }
    m_starting = false;
}

void InsertQueue::write(const BlobStore& blobs, const QString& hash, Job& job) {
    // The payload, then the thumbnail, each buffer released as soon as it is written.
    auto files = blobs.writeFiles(std::move(job.entries), std::nullopt, hash);
    job.entries.clear();
    if (files && job.thumbnailPNG) {
        const QString path = blobs.thumbnailPath(hash);
        if (auto written = BlobStore::writeAtomically(path, *job.thumbnailPNG); !written) {
            job.written << files->payload;
            files = written.error();
        } else {
            files->thumbnail = path;
        }
    }
    job.thumbnailPNG.reset();
    job.files = std::move(files);
}

void InsertQueue::finishWriting() {
    if (!m_writing)
        return;
    const StoreResult<ClipItem> result = store(*m_writing);
    const Inserted done = std::move(m_writing->pending.done);
    m_writing.reset();
    if (done)
        done(result);
    startNext();
}

StoreResult<ClipItem> InsertQueue::store(Writing& writing) {
    Job& job = *writing.job;
    if (writing.finished.valid()) {
        try {
            writing.finished.get();
        } catch (...) {
            // The thread ended in a failure of its own, and the clip's entries may be gone with it.
            if (!job.files)
                job.files = FileError{QStringLiteral("无法写入文件"),
                                      m_blobs.payloadPath(writing.pending.clip.contentHash),
                                      QStringLiteral("写入线程异常结束")};
        }
    }
    if (!job.files) {
        // The worker never ran: the clip's own entries are still here.
        writing.pending.clip.entries = std::move(job.entries);
        writing.pending.clip.thumbnailPNG = std::move(job.thumbnailPNG);
        auto result = m_store.insert(writing.pending.clip, writing.pending.sourceApp, std::nullopt);
        writing.pending.clip = CapturedClip();
        return result;
    }
    if (!*job.files) {
        m_store.writeFailed(writing.pending.clip.contentHash, job.written);
        return job.files->error();
    }
    return m_store.insert(writing.pending.clip, writing.pending.sourceApp, **job.files);
}

bool InsertQueue::isBeingWritten(const QString& path) const {
    return m_writing && QFileInfo(path).fileName().startsWith(m_writing->pending.clip.contentHash + u'.');
}
