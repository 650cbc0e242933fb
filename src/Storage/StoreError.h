#pragma once

#include "Storage/DatabaseError.h"
#include "Storage/Expected.h"

#include <QString>

#include <variant>

// A file-system error: what failed, on which path, and the system's reason.
struct FileError {
    QString action; // e.g. "无法创建文件夹"
    QString path;
    QString reason; // the system's text, e.g. "Not a directory"

    // action“path”：reason
    QString description() const;

    // From errno after a failed system call.
    static FileError fromErrno(const QString& action, const QString& path, int error);

    bool operator==(const FileError&) const = default;
};

// A database that failed its check at open and was not written to: why, where its log was
// moved (empty when every file stayed where it was), and the finished rebuilt file that the
// next start puts in place (empty when there is none).
struct IntegrityError {
    QString reason;
    QString keptAs;
    QString pending;

    QString description() const;

    bool operator==(const IntegrityError&) const = default;
};

// What a store operation reports on failure: the database error, the file-system error or the
// failed check unchanged. description() is the text callers log or show.
struct StoreError {
    std::variant<DatabaseError, FileError, IntegrityError> error;

    StoreError() = default;
    StoreError(DatabaseError e) : error(std::move(e)) {}
    StoreError(FileError e) : error(std::move(e)) {}
    StoreError(IntegrityError e) : error(std::move(e)) {}

    QString description() const;
};

template <class T> using StoreResult = Expected<T, StoreError>;
