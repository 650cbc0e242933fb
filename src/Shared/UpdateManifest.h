#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>
#include <variant>

// The release manifest "version.json".
struct UpdateManifest {
    QString version;
    std::optional<qint64> build;
    std::optional<QString> notes;
    QString downloadURL;
    std::optional<QString> pageURL;
    std::optional<QString> sha256;
    std::optional<qint64> size;

    // Strict decoding: exact key names, other keys ignored, an absent or null optional gives no
    // value, a missing required key or a value of the wrong type fails the whole decode.
    static std::optional<UpdateManifest> decode(const QByteArray& json);
};

// A dotted version text; comparable by < only.
struct AppVersion {
    QString raw;
    QList<qint64> components;

    explicit AppVersion(const QString& text);
};

bool operator<(const AppVersion& left, const AppVersion& right);

// Every failure of the update feature that has its own text.
struct UpdateError {
    enum class Case { badStatus, installFailed, feedIsHTML, badManifest, checksumMismatch, mountFailed, noAppInImage };

    Case kind;
    int status = 0;  // badStatus
    QString message; // installFailed

    static UpdateError badStatus(int code) { return {Case::badStatus, code, {}}; }
    static UpdateError installFailed(const QString& text) { return {Case::installFailed, 0, text}; }
    static UpdateError of(Case kind) { return {kind, 0, {}}; }

    QString errorDescription() const;
};

// A failure of the platform (network, TLS, files, processes), passed on with its own text.
struct PlatformError {
    QString description;
};

using UpdateFailure = std::variant<UpdateError, PlatformError>;

QString failureDescription(const UpdateFailure& failure);
