#pragma once

#include "Storage/StoreError.h"

#include <QString>

#include <optional>

// A private database file of ours beside the store, ".clip-<role>-<pid>.db" (the folder is the
// user's own), removed with its SQLite companions when released unless kept. Checks and
// recoveries run SQLite on such copies, never on store files that are not known to be safe.
class ScratchFile {
public:
    ScratchFile(const QString& folder, const char* role);
    ~ScratchFile();
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    const QString& path() const { return m_path; }
    void keep() { m_kept = true; }

    // Creates it empty, readable by this user only.
    std::optional<FileError> create();
    // Fills it with a copy of the database at source, its write-ahead log and rollback journal
    // too when withCompanions. A copy whose file is empty but whose log is not gets one page of
    // zeros: SQLite deletes the log of a database without pages, even read-only.
    std::optional<FileError> copyOf(const QString& source, bool withCompanions);

    // Removes a file and its SQLite companions.
    static void removeWithCompanions(const QString& path);
    // Syncs the folder itself, so that a rename or link in it survives a power cut.
    static std::optional<FileError> syncFolder(const QString& folder);
    // Copies a file byte for byte to a new file target (a clone where the file system can),
    // synced; a partial target is removed.
    static std::optional<FileError> copyFile(const QString& source, const QString& target);

private:
    QString m_path;
    bool m_kept = false;
};
