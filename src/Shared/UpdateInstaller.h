#pragma once

#include "Shared/UpdateManifest.h"

#include <QFile>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <variant>

class QLabel;
class QNetworkAccessManager;
class QNetworkReply;
class QProgressBar;
class QPushButton;
class QSslCertificate;
class QWidget;

// Installs an accepted update: downloads the archive with progress, checks its SHA-256 against
// the manifest, stages the bundle from it, and leaves a script that replaces the installed
// bundle once Larkspan has quit, then starts the new one. Main thread, with the hashing and the
// staging on worker threads.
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

    // Extracts the archive into a private mount folder, copies the first bundle out of it into a
    // private staging folder and removes the mount folder again. Answers the staged bundle.
    static std::variant<QString, UpdateFailure> stageApp(const QString& imagePath, const QString& tempFolder);
    // The running bundle itself when it lies in the applications folder and is named *.app;
    // else a bundle of its name there ("Larkspan.app" when it has no such name).
    static QString installTarget(const QString& runningBundle, const QString& applicationsFolder);
    static QString shellQuote(const QString& path);
    static QString replaceScript(qint64 pid, const QString& staged, const QString& target);
    // Writes the script to the temporary folder and starts it detached.
    static std::optional<UpdateFailure> launchReplaceScript(const QString& staged, const QString& target,
                                                            qint64 pid, const QString& tempFolder);

private:
    void download(const QList<QSslCertificate>& authorities);
    void showPanel();
    void updateProgress(double fraction);
    void enterInstallPhase(const QString& text);
    void didDownload(const QString& path);
    void install(const QString& path);
    void finish(const Outcome& outcome);

    UpdateManifest m_manifest;
    QUrl m_downloadURL;
    Environment m_environment;
    std::unique_ptr<QWidget> m_panel;
    QPointer<QLabel> m_statusLabel;
    QPointer<QProgressBar> m_progressBar;
    QPointer<QPushButton> m_cancelButton;
    std::unique_ptr<QNetworkAccessManager> m_network;
    QPointer<QNetworkReply> m_task;
    std::unique_ptr<QFile> m_download;
    bool m_isFinished = false;
};
