#pragma once

#include "Input/InputSourceOption.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <optional>
#include <vector>

class QTimer;
class UserDefaults;

// Keeps one chosen text input source selected session-wide: whenever something else is
// selected, the locked source is selected again 0.08 s later. The one exception is Caps Lock
// on an ASCII layout while an input method is locked. Main thread only.
class InputSourceLock : public QObject {
    Q_OBJECT
public:
    // The backends come input-method frameworks first; they are not owned.
    InputSourceLock(std::vector<InputSourceBackend*> backends, UserDefaults& defaults,
                    QObject* parent = nullptr);
    ~InputSourceLock() override;

    // Locks the source when it is among the enabled ones; otherwise nothing.
    void lock(const QString& id);
    void lockCurrent();
    void unlock();

    bool isLocked() const { return m_isLocked; }
    QString lockedName() const { return m_lockedName; }
    QString currentName() const { return m_currentName; }
    // Sorted by name as a file browser sorts; equal names keep the system's order.
    QList<InputSourceOption> options() const { return m_options; }
    std::optional<QString> lockedID() const { return m_lockedID; }
    // The locked source is among the enabled ones now; a layout removed or a daemon that
    // quit or stopped answering takes it away until it is back.
    bool isLockedAvailable() const { return m_lockedID && m_sources.contains(*m_lockedID); }
    bool restoreOnLaunch() const { return m_restoreOnLaunch; }
    void setRestoreOnLaunch(bool value);

    // The order of names in the options: as a file browser sorts (case-insensitive, numbers
    // by value).
    static int compareNames(const QString& a, const QString& b);

    // A correction is scheduled and not yet done.
    bool isCorrectionPending() const { return m_isEnforcing; }
    // One tick of the 0.35 s timer.
    void tick();

private:
    struct Entry {
        InputSourceBackend* backend = nullptr;
        InputSource source;
    };
    struct Current {
        InputSourceBackend* backend = nullptr;
        QString id;
    };

    void refreshSources();
    QString currentSourceName() const;
    std::optional<Current> currentSource() const;
    bool allowsTemporary(const Current& current) const;
    void enforce();
    void startTimer();
    void installObservers();
    void select(const QString& id);

    std::vector<InputSourceBackend*> m_backends;
    UserDefaults& m_defaults;
    bool m_isLocked = false;
    QString m_lockedName;
    QString m_currentName;
    QList<InputSourceOption> m_options;
    bool m_restoreOnLaunch = false;
    std::optional<QString> m_lockedID;
    QHash<QString, Entry> m_sources;
    QTimer* m_enforceTimer = nullptr;
    bool m_isEnforcing = false;
    // A stored lock whose source was not there yet at creation: frameworks report their sources
    // only once they have answered, so it is applied when the source comes, for a short while.
    std::optional<QString> m_pendingRestore;
    // The backend whose selection changed last: with several frameworks running, its
    // selection is what the user types with.
    InputSourceBackend* m_active = nullptr;
};
