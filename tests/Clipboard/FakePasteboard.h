/*
 * Imitates the system pasteboard in memory, with counters that show which calls the code under
 * test made. A test plays the other application through copy() and offer(), which replace the
 * content and raise the change count; the code under test then sees the new count and asks for
 * types or data. The content and the list of writes are guarded by one mutex, while the change
 * count and most counters are atomics that can be read without it.
 */
#pragma once

#include "Platform/Pasteboard.h"

#include <QStringList>

#include <atomic>
#include <functional>
#include <mutex>

// A pasteboard held in memory that counts how it is asked. Reads may run on the watcher's
// worker thread, so everything is guarded.
class FakePasteboard : public Pasteboard {
public:
    qint64 changeCount() const override {
        ++m_countReads;
        return m_changeCount.load();
    }
    // Lists each type once, in the order of first appearance across the items, then appends the
    // extra types without looking for duplicates. The read is counted even when the pasteboard is
    // unavailable.
    std::optional<QStringList> types() override {
        std::lock_guard lock(m_mutex);
        ++m_typeReads;
        if (!m_available)
            return std::nullopt;
        QStringList types;
        for (const PasteboardItem& item : m_content.items)
            for (const auto& entry : item)
                if (!types.contains(entry.first))
                    types.append(entry.first);
        types.append(m_extraTypes);
        return types;
    }
    // Takes a copy of the content under the lock, then lets the hook run. If the hook calls
    // copy(), the change count moves on but the caller still receives the older content, which is
    // how a race with a newer copy is staged.
    std::optional<PasteboardContent> read() override {
        std::function<void()> during;
        PasteboardContent content;
        {
            std::lock_guard lock(m_mutex);
            ++m_dataReads;
            if (!m_available)
                return std::nullopt;
            content = m_content;
            during = m_duringRead;
        }
        // Runs after the lock is released: the mutex is not recursive, so a hook that calls copy()
        // or offer() would otherwise deadlock.
        if (during)
            during();
        return content;
    }
    // Counts as a change like any other copy. The plain string is set from the text entry, and
    // stays empty if there is none.
    void write(const PasteboardItem& entries) override {
        std::lock_guard lock(m_mutex);
        m_content = {{entries}, std::nullopt};
        for (const auto& [type, data] : entries)
            if (type == QLatin1String("public.utf8-plain-text"))
                m_content.string = data;
        m_written.append(entries);
        ++m_changeCount;
    }
    bool mirrorToPrimary() override {
        std::lock_guard lock(m_mutex);
        ++m_primaryMirrors;
        return true;
    }
    void cancelReads() override { ++m_cancels; }

    // A copy by another application: new content, count raised.
    void copy(const QString& text, const QStringList& extraTypes = {}) {
        std::lock_guard lock(m_mutex);
        const QByteArray utf8 = text.toUtf8();
        m_content = {{PasteboardItem{{QStringLiteral("public.utf8-plain-text"), utf8}}}, utf8};
        m_extraTypes = extraTypes;
        m_available = true;
        ++m_changeCount;
    }
    // Another application's copy of these items, with no plain string.
    void offer(const QList<PasteboardItem>& items) {
        std::lock_guard lock(m_mutex);
        m_content = {items, std::nullopt};
        m_extraTypes = {};
        m_available = true;
        ++m_changeCount;
    }
    // While this is false, types() and read() return nullopt but are still counted. The next
    // copy() or offer() makes the pasteboard available again.
    void setAvailable(bool available) {
        std::lock_guard lock(m_mutex);
        m_available = available;
    }
    // Runs inside read(), after the content was taken (e.g. another copy meanwhile).
    void setDuringRead(std::function<void()> during) {
        std::lock_guard lock(m_mutex);
        m_duringRead = std::move(during);
    }
    // Raises the count and leaves the content alone, as if the same thing had been copied again.
    void bump() { ++m_changeCount; }

    int typeReads() const { return m_typeReads.load(); }
    int dataReads() const { return m_dataReads.load(); }
    int countReads() const { return m_countReads.load(); }
    int cancels() const { return m_cancels.load(); }
    int primaryMirrors() const {
        std::lock_guard lock(m_mutex);
        return m_primaryMirrors;
    }
    QList<PasteboardItem> written() const {
        std::lock_guard lock(m_mutex);
        return m_written;
    }

private:
    mutable std::mutex m_mutex;
    std::atomic<qint64> m_changeCount{0};
    mutable std::atomic<int> m_countReads{0};
    std::atomic<int> m_typeReads{0};
    std::atomic<int> m_dataReads{0};
    std::atomic<int> m_cancels{0};
    int m_primaryMirrors = 0;
    PasteboardContent m_content;
    QStringList m_extraTypes;
    bool m_available = true;
    std::function<void()> m_duringRead;
    QList<PasteboardItem> m_written;
};
