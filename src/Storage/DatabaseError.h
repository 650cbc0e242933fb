#pragma once

#include <QString>

// An error of the database layer, carrying SQLite's message. description() is the text
// callers log or show to the user.
struct DatabaseError {
    enum class Kind { open, prepare, step };

    Kind kind = Kind::step;
    QString message;

    static DatabaseError open(const QString& message) { return {Kind::open, message}; }
    static DatabaseError prepare(const QString& message) { return {Kind::prepare, message}; }
    static DatabaseError step(const QString& message) { return {Kind::step, message}; }

    QString description() const;

    bool operator==(const DatabaseError&) const = default;
};
