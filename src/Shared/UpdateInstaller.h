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
        // Where the replace script leaves the reason of an install that did not complete.
        QString failureMarker;
        // The time a download may go without receiving anything.
        int transferTimeoutMs = 60000;
        // The most a download may bring, whatever the manifest says.
        qint64 downloadCeiling = maxDownloadBytes;
        // What the replace script gives the new Larkspan (see Replacement).
        std::chrono::seconds launchDeadline{120};
        std::chrono::seconds settle{10};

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
    // A bundle the install can use: a regular executable bin/larkspan, share/larkspan/Info.ini, and
    // no link that leads outside it.
    static bool isCompleteBundle(const QString& bundle);
    // Why a bundle is not complete, in a few words for the log; none when it is.
    static std::optional<QString> bundleFault(const QString& bundle);
    static bool isInstalledBundle(const QString& bundle);
    // "<config folder>/ink.moro.larkspan.update-failed".
    static QString failureMarkerPath();
    static QString installTarget(const QString& runningBundle, const QString& applicationsFolder);
    static QString shellQuote(const QString& path);

    // What the replace script works with: the old process (its pid and kernel start time, so a
    // reused pid is not waited for), the staged bundle, the target, the running executable to
    // start again when the new one cannot start, and the file that tells the next launch why.
    struct Replacement {
        qint64 pid = 0;
        std::optional<quint64> startTime;
        QString staged;
        QString target;
        QString runningExecutable;
        QString failureMarker;
        // Distinguishes this run's side names beside the target (".Larkspan.app.new-<id>").
        QString runId;
        // How long the new Larkspan may take to report that its launch completed, and how long
        // it must keep running after that before the old bundle goes.
        std::chrono::seconds launchDeadline{120};
        std::chrono::seconds settle{10};
    };
    // The variable through which the script asks the new Larkspan for its report, and the one
    // through which it hands the restarted old one the reason.
    static constexpr const char* launchReportVariable = "LARKSPAN_UPDATE_REPORT";
    static constexpr const char* launchNoteVariable = "LARKSPAN_UPDATE_FAILURE";
    static QString replaceScript(const Replacement& replacement);
    // The target may be replaced when it is absent or an installed Larkspan (a real folder with
    // bin/larkspan and share/larkspan/Info.ini); anything else is not ours to remove.
    static std::optional<UpdateFailure> checkTarget(const QString& target);
    // Writes the script to the temporary folder and starts it detached.
    static std::optional<UpdateFailure> launchReplaceScript(const Replacement& replacement,
                                                            const QString& tempFolder);

    // The reason an earlier install left, removed as it is read (none when there is none).
    static std::optional<QString> takeFailure(const QString& markerPath);
    // The reason the replace script handed this process in its environment, taken out of it.
    static std::optional<QString> takeLaunchNote();
    // Tells the replace script that started this process that its launch completed: creates the
    // file it named in a staging folder of ours. Nothing without the request.
    static void reportLaunched();
    // A target left missing, or half-replaced, by an install cut short between its moves: the
    // latest complete bundle it set aside (".<name>.old-<id>") is moved back; a broken folder in
    // its place is set aside itself, never removed. Answers what was done, for the log.
    static std::optional<QString> recoverSetAside(const QString& target, const QString& runningBundle);
    // Removes what earlier installs left in the temporary folder: images, mount and staging
    // folders, scripts. Only those names, only ours, never through a link.
    // The staging folder of the install that started this process is kept: its script still
    // waits there for the report.
    static void sweepLeftovers(const QString& tempFolder);

    // Bounds of a download: a bundle is 1-2 MB.
    static constexpr qint64 maxDownloadBytes = qint64(512) << 20;

private:
    void download(const QList<QSslCertificate>& authorities);
    void showPanel();
    void updateProgress(double fraction);
    void enterInstallPhase(const QString& text);
    void didDownload(const QString& path);
    void install(const QString& path);
    void finish(const Outcome& outcome);
    std::optional<QString> downloadLimitReached(qint64 received) const;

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
    qint64 m_received = 0;
    bool m_isFinished = false;
};
