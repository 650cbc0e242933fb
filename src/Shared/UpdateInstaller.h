#pragma once

#include "Shared/UpdateManifest.h"

#include <QFile>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

class QNetworkAccessManager;
class QNetworkReply;
class QSslCertificate;
class QWidget;
class UpdateProgressPanel;

// Installs an accepted update: downloads the archive with progress, checks its SHA-256 against
// the manifest, stages the bundle from it (UpdateStaging), and leaves a script that replaces the
// installed bundle once Larkspan has quit, then starts the new one (UpdateReplaceScript).
// Main thread: the download, the panel (UpdateProgressPanel) and the outcome; the hashing, the
// staging and the start of the script run on a worker thread of the shared pool, and their
// results come back to the main thread.
class UpdateInstaller : public QObject {
    Q_OBJECT
public:
    struct Outcome {
        enum class Kind { failed, installed, cancelled };
        Kind kind;
        QString message;
    };

    struct Environment {
        QString tempFolder;
        // The folder of the running bundle (bin/ and share/ inside).
        QString runningBundle;
        QString applicationsFolder;
        qint64 pid = 0;
        std::function<void()> terminate;
        // Where the replace script leaves the reason of an install that did not complete.
        QString failureMarker;
        // The time a download may go without receiving anything.
        int transferTimeoutMs = 60000;
        // The most a download may bring, whatever the manifest says.
        qint64 downloadCeiling = maxDownloadBytes;
        // What the replace script gives the new Larkspan (see UpdateReplaceScript::Replacement).
        std::chrono::seconds launchDeadline{120};
        std::chrono::seconds settle{300};

        static Environment system();
    };

    UpdateInstaller(const UpdateManifest& manifest, const QUrl& downloadURL, Environment environment);
    ~UpdateInstaller() override;

    std::function<void(const Outcome&)> onFinish;

    void start();
    void cancelTapped();
    void raisePanel();
    bool isFinished() const { return m_isFinished; }
    QWidget* panel() const;

    // Bounds of a download: a bundle is 1-2 MB.
    static constexpr qint64 maxDownloadBytes = qint64(512) << 20;

private:
    void download(const QList<QSslCertificate>& authorities);
    void showPanel();
    void updateProgress(double fraction);
    void didDownload(const QString& path);
    void install(const QString& path);
    void finish(const Outcome& outcome);
    std::optional<QString> downloadLimitReached(qint64 received) const;

    UpdateManifest m_manifest;
    QUrl m_downloadURL;
    Environment m_environment;
    std::unique_ptr<UpdateProgressPanel> m_panel;
    std::unique_ptr<QNetworkAccessManager> m_network;
    QPointer<QNetworkReply> m_task;
    std::unique_ptr<QFile> m_download;
    qint64 m_received = 0;
    bool m_isFinished = false;
};
