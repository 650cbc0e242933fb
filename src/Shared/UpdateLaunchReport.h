#pragma once

#include <QString>

#include <optional>

// What an update leaves for the launches after it, read and answered at launch on the main
// thread: the note of an install that did not complete, the report that the new Larkspan's
// launch completed, a bundle an install cut short set aside, and the update's leftovers in the
// temporary folder.
namespace UpdateLaunchReport {

// "<config folder>/ink.moro.larkspan.update-failed".
QString failureMarkerPath();
// The reason an earlier install left, removed as it is read (none when there is none).
std::optional<QString> takeFailure(const QString& markerPath);
// The reason the replace script handed this process in its environment, taken out of it.
std::optional<QString> takeLaunchNote();
// Tells the replace script that started this process that its launch completed: creates the
// file "launched" in the staging folder of ours that it named. Nothing without the request, and
// nothing anywhere else, whatever the variable holds.
void reportLaunched();
// A target left missing, or half-replaced, by an install cut short between its moves: the
// latest complete bundle it set aside (".<name>.old-<id>") is moved back; a broken folder in
// its place is set aside itself, never removed. Answers what was done, for the log.
std::optional<QString> recoverSetAside(const QString& target, const QString& runningBundle);
// Removes what earlier installs left in the temporary folder: images, mount and staging
// folders, scripts. Only those names, only ours, never through a link.
// The staging folder of the install that started this process is kept: its script still
// waits there for the report.
void sweepLeftovers(const QString& tempFolder);

} // namespace UpdateLaunchReport
