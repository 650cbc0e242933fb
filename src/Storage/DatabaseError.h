#pragma once

#include <QString>

// An error of the database layer, carrying SQLite's message. description() is the text
// callers log or show to the user.
struct DatabaseError {
    enum class Kind { open, prepare, step };

    Kind kind = Kind::step;
    QString message;
    // SQLite's extended result code; 0 when unknown.
    int code = 0;

    static DatabaseError open(const QString& message, int code = 0) { return {Kind::open, message, code}; }
    static DatabaseError prepare(const QString& message, int code = 0) {
        return {Kind::prepare, message, code};
    }
    static DatabaseError step(const QString& message, int code = 0) { return {Kind::step, message, code}; }

    QString description() const;
    // The failure says nothing of the file's contents: no room, no permission, an I/O error, a
    // lock another connection holds, memory. It never counts as damage.
    bool leavesContentsUnknown() const;

    bool operator==(const DatabaseError&) const = default;
};
