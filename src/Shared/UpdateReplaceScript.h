#pragma once

#include "Shared/UpdateManifest.h"

#include <QString>

#include <chrono>
#include <optional>

// The shell script that puts a staged bundle in place once the old Larkspan has quit, starts the
// new one and keeps the old bundle until the new one has proved itself. Built and started from
// the install's worker thread; the script then runs on its own, detached, after Larkspan is gone.
namespace UpdateReplaceScript {

// What the script works with: the old process (its pid and kernel start time, so a reused pid is
// not waited for), the staged bundle, the target, the running executable to start again when
// the new one fails, and the file that tells the next launch why.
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
    // after that it is watched: the old bundle goes once the new one has run that long or quit
    // cleanly before. A build that crashes minutes after its start is no working Larkspan, so
    // the watch is minutes, not seconds.
    std::chrono::seconds launchDeadline{120};
    std::chrono::seconds settle{300};
};

// The variable through which the script asks the new Larkspan for its report, and the one
// through which it hands the restarted old one the reason.
inline constexpr const char* launchReportVariable = "LARKSPAN_UPDATE_REPORT";
inline constexpr const char* launchNoteVariable = "LARKSPAN_UPDATE_FAILURE";

// The running bundle itself when it lies in the applications folder and is named *.app;
// else a bundle of its name there ("Larkspan.app" when it has no such name).
QString installTarget(const QString& runningBundle, const QString& applicationsFolder);
QString shellQuote(const QString& path);
QString text(const Replacement& replacement);
// The target may be replaced when it is absent or an installed Larkspan (a real folder with
// bin/larkspan and share/larkspan/Info.ini); anything else is not ours to remove.
std::optional<UpdateFailure> checkTarget(const QString& target);
// Writes the script to the temporary folder and starts it detached.
std::optional<UpdateFailure> launch(const Replacement& replacement, const QString& tempFolder);

} // namespace UpdateReplaceScript
