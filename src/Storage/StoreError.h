#pragma once

#include "Storage/DatabaseError.h"
#include "Storage/Expected.h"

#include <QString>

#include <variant>

// A file-system error: what failed, on which path, and the system's reason.
struct FileError {
    QString path;
    QString reason;

    // The system's reason followed by the path, e.g. "Not a directory：/x/blobs".
    QString description() const;

    bool operator==(const FileError&) const = default;
};

// What a store operation reports on failure: the database error or the file-system error
// unchanged. description() is the text callers log or show.
struct StoreError {
    std::variant<DatabaseError, FileError> error;

    StoreError() = default;
    StoreError(DatabaseError e) : error(std::move(e)) {}
    StoreError(FileError e) : error(std::move(e)) {}

    QString description() const;
};

template <class T> using StoreResult = Expected<T, StoreError>;
