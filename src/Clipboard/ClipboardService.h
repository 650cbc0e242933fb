#pragma once

#include "Clipboard/PasteboardWatcher.h"
#include "Shared/ForegroundTracker.h"
#include "Storage/CapturedClip.h"
#include "Storage/ClipItem.h"
#include "Storage/StoreError.h"

#include <QObject>

#include <functional>
#include <memory>
#include <optional>

class AppSettings;
class ClipStore;
class Pasteboard;

// Records what the user copies: owns the watcher, asks the filter, stores each clip with the
// front application as its source and keeps the history within the retention limits.
class ClipboardService : public QObject {
    Q_OBJECT
public:
    // The front application at a moment; ForegroundTracker's by default.
    using FrontApplication = std::function<std::optional<RunningApplication>()>;

    // Watches the general pasteboard. Does not start the watcher.
    ClipboardService(ClipStore& store, AppSettings& settings, QObject* parent = nullptr);
    // Same on another pasteboard and front-application source (tests).
    ClipboardService(ClipStore& store, AppSettings& settings, Pasteboard& pasteboard,
                     FrontApplication frontApplication, QObject* parent = nullptr);
    ~ClipboardService() override;

    PasteboardWatcher& watcher() { return *m_watcher; }

    // Applies the retention limits (in steps, see ClipStore); logs the result as logRetention().
    void applyRetention();
    // Logs a failed pass, or one that deleted more than half of the unpinned rows.
    static void logRetention(const StoreResult<qint64>& deleted, const ClipStore& store,
                             const AppSettings& settings);
    // Mebibytes to bytes, saturating instead of wrapping.
    static qint64 bytesOf(qint64 megabytes);
    // False, with a log line, for a clip whose files (every entry and the thumbnail) alone exceed
    // the retention size limit: it is not recorded, and nothing is deleted for it.
    bool fitsSizeLimit(const CapturedClip& clip) const;
    // Records the current pasteboard on request; true when a clip was read and handed to the store.
    bool captureCurrent();
    // The same without blocking: the pasteboard is read on the reading thread and done is
    // called on the main thread with what captureCurrent() would return.
    void captureCurrent(std::function<void(bool recorded)> done);
    // Stores one captured clip; a large one is finished later, on the main thread.
    void ingest(const CapturedClip& clip);

    // Told about every stored clip (a refreshed duplicate too).
    std::function<void(const ClipItem&)> onInsert;

private:
    void stored(const StoreResult<ClipItem>& inserted);

    ClipStore& m_store;
    AppSettings& m_settings;
    FrontApplication m_frontApplication;
    std::unique_ptr<PasteboardWatcher> m_watcher;
};
