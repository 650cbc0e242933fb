#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QObject;
class QThread;

// Reads the search index on a worker thread, with a connection of its own, so that a large
// history's check never holds the main thread. Started on the main thread, where the finding
// is reported through a context object.
class SearchIndexCheck {
public:
    using Found = std::function<void(const std::optional<QString>& damage)>;

    // found runs on context's thread after the check, unless context went first.
    SearchIndexCheck(const QString& databasePath, QObject* context, Found found);
    // Waits for the check.
    ~SearchIndexCheck();
    SearchIndexCheck(const SearchIndexCheck&) = delete;
    SearchIndexCheck& operator=(const SearchIndexCheck&) = delete;

private:
    std::unique_ptr<QThread> m_thread;
};
